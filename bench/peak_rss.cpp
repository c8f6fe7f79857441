// Runs a command N times with its standard output discarded and prints the
// largest peak resident set size of those runs, in KiB; with --faults, the
// median number of page faults (minor and major) of a run instead. Faults do
// not depend on the machine's load, and on virtual machines whose page faults
// are slow they are most of a short command's time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  const bool faults = argc > 1 && std::strcmp(argv[1], "--faults") == 0;
  if (faults) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_rss [--faults] N command [args...]\n");
    return 2;
  }
  int n = std::atoi(argv[1]);
  long peak = 0;
  std::vector<long> counts;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    if (ru.ru_maxrss > peak) peak = ru.ru_maxrss;
    counts.push_back(ru.ru_minflt + ru.ru_majflt);
  }
  if (faults) {
    if (counts.empty()) return 2;
    std::nth_element(counts.begin(), counts.begin() + static_cast<long>(counts.size() / 2), counts.end());
    std::printf("%ld\n", counts[counts.size() / 2]);
  } else {
    std::printf("%ld\n", peak);
  }
  return 0;
}
