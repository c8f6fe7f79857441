#include "cli/app/pager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/base/format.h"

extern char** environ;

namespace keldra {

lib::Result<CleanupFn> setupPager(const std::optional<Config>& cfg) {
  if (!cfg || cfg->pager.empty()) return CleanupFn([] {});
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return lib::fail(lib::errorf("error creating pipe: %s", std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  std::string pager = cfg->pager;
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), pager.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return lib::fail(lib::errorf("error starting pager: %s", std::strerror(rc)));
  }

  std::fflush(stdout);
  if (dup2(fds[1], STDOUT_FILENO) < 0) {
    int err = errno;
    close(fds[1]);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return lib::fail(lib::errorf("error replacing standard output with the pager pipe: %s", std::strerror(err)));
  }
  close(fds[1]);
  // A pager that quits early must not kill us with SIGPIPE; writes then just fail.
  signal(SIGPIPE, SIG_IGN);

  return CleanupFn([pid] {
    std::fflush(stdout);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);  // closes our last writing end of the pipe
      close(devnull);
    } else {
      close(STDOUT_FILENO);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace keldra
