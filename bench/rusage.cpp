// Runs a command once with its standard output discarded and prints its CPU
// time (user + system, seconds), peak resident set size (KiB) and wall-clock
// time (seconds): "<cpu> <maxrss> <wall>". Exits with the command's status.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rusage command [args...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  wait4(pid, &st, 0, &ru);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  std::printf("%.3f %ld %.3f\n", cpu, ru.ru_maxrss, wall);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
