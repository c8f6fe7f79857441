/*
 * Sends standard output through a pager command run by sh. Setup starts the child on the reading
 * end of a pipe, then puts the writing end on descriptor 1. The returned cleanup must run after
 * the last output: it ends the pipe and waits until the pager exits.
 */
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
  // Close-on-exec keeps the writing end out of the pager, which would otherwise hold its own input
  // open and never see end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return lib::fail(lib::errorf("error creating pipe: %s", std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  std::string pager = cfg->pager;
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), pager.data(), nullptr};
  // The pager starts as a shell would start it: this process ignores SIGPIPE
  // and SIGXFSZ, and ignored signals would stay ignored across exec.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attrs, &defaults);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // The result is an error number, not errno. A mistyped pager command still gives 0 here, because
  // sh itself starts.
  int rc = posix_spawnp(&pid, "sh", &actions, &attrs, argv, environ);
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return lib::fail(lib::errorf("error starting pager: %s", std::strerror(rc)));
  }

  // Text buffered so far belongs to the old standard output, so it leaves before descriptor 1
  // changes.
  std::fflush(stdout);
  if (dup2(fds[1], STDOUT_FILENO) < 0) {
    int err = errno;
    close(fds[1]);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return lib::fail(lib::errorf("error replacing standard output with the pager pipe: %s", std::strerror(err)));
  }
  close(fds[1]);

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
    // A signal can interrupt the wait; only EINTR retries.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace keldra
