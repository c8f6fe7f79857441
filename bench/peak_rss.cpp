// Runs a command N times with its standard output discarded and prints the
// largest peak resident set size of those runs, in KiB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_rss N command [args...]\n");
    return 2;
  }
  int n = std::atoi(argv[1]);
  long peak = 0;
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
  }
  std::printf("%ld\n", peak);
  return 0;
}
