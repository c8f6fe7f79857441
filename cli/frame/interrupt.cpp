/*
 * Turns SIGINT into a readable descriptor, so that a command's reaction runs on an ordinary thread
 * and not inside the signal handler. A watcher's thread polls the shared pipe beside its own
 * eventfd: the pipe triggers the callback, at most once, and the eventfd ends the thread. As the
 * pipe is never drained, a watcher made after an interrupt fires straight away. The two setup
 * functions supply callbacks that cancel a job, one through the client and one through a function
 * it is given.
 */
#include "cli/frame/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "lib/base/format.h"
#include "lib/log/log.h"

namespace keldra {

namespace pb = kldr_proto::commander::service::v2;

namespace {

// The self-pipe: the handler writes, nobody reads, so "readable" is the
// latch and stays set for good. Both ends are non-blocking: a full pipe
// (after thousands of interrupts) just drops the byte.
int g_pipe[2] = {-1, -1};
std::mutex g_armMu;
bool g_armed = false;

extern "C" void onInterrupt(int) {
  // The handler can run between a failed call and its errno check, and write() may change errno,
  // so the old value is put back.
  const int saved = errno;
  const char b = 1;
  ssize_t n = ::write(g_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

int signalFd() {
  std::lock_guard lock(g_armMu);
  return g_armed ? g_pipe[0] : -1;
}

}  // namespace

lib::Error armInterrupts() {
  std::lock_guard lock(g_armMu);
  if (g_armed) return {};
  // The pipe is made before the handler is installed, so the handler never writes to descriptor
  // -1. Once armed, SIGINT no longer ends the process by itself.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return lib::errorf("cannot watch for interrupts: %s", std::strerror(errno));
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) {
    const int err = errno;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    return lib::errorf("cannot watch for interrupts: %s", std::strerror(err));
  }
  g_armed = true;
  return {};
}

bool interrupted() {
  const int fd = signalFd();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

InterruptWatcher::InterruptWatcher(std::function<void()> onInterrupt) {
  // If arming or the eventfd fails, no thread starts: the callback never runs and stop() has
  // nothing to join.
  if (armInterrupts()) return;
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) return;
  const int sig = signalFd();
  // Captured by value, so the thread does not refer to this object and the watcher can be moved
  // while it runs.
  const int wake = wake_;
  task_ = std::thread([fn = std::move(onInterrupt), sig, wake] {
    pollfd fds[2] = {{sig, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A stop wins over an interrupt seen at the same moment: the command
      // that owned this watcher is past the point where it could act on it.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        if (fn) fn();
        return;
      }
    }
  });
}

InterruptWatcher::~InterruptWatcher() { stop(); }

InterruptWatcher::InterruptWatcher(InterruptWatcher&& other) noexcept
    : wake_(std::exchange(other.wake_, -1)), task_(std::move(other.task_)) {}

InterruptWatcher& InterruptWatcher::operator=(InterruptWatcher&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would terminate the process, so the old task ends
    // first.
    stop();
    wake_ = std::exchange(other.wake_, -1);
    task_ = std::move(other.task_);
  }
  return *this;
}

// Wakes the thread, joins it, and only then closes the eventfd, which the thread may still be
// polling. A callback already running is waited for, so it must not stop its own watcher. A
// repeated call finds -1 and no thread, and does nothing.
void InterruptWatcher::stop() {
  if (wake_ >= 0) {
    const uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }
  if (task_.joinable()) task_.join();
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

InterruptWatcher setupInterruptHandlerLegacy(const lib::Context& cmdCtx, Outputter& console,
                                             std::function<void()> cancelCommand, std::function<void()> stopSpinner,
                                             CommanderConn& client, std::string jobID) {
  return InterruptWatcher([cmdCtx, &console, cancel = std::move(cancelCommand), stop = std::move(stopSpinner), &client,
                           id = std::move(jobID)] {
    if (stop) stop();
    console.Print("\n");
    lib::log::info("Received interrupt, cancelling job", {{"jobID", id}});
    pb::CancelJobRequest req;
    req.mutable_job_id()->set_id(id);
    // The request must go out even if the command's context has already ended, so it is detached
    // from it and bounded by its own time limit.
    const lib::Context callCtx = cmdCtx.withoutCancel().withTimeout(kCancelJobTimeout);
    auto resp = client.CancelJob(callCtx, req);
    if (!resp) lib::log::error("Could not cancel job", {{"msg", resp.error()}, {"jobID", id}});
    if (cancel) cancel();
    callCtx.cancel();
  });
}

InterruptWatcher setupInterruptHandler(Outputter& console, std::function<void()> cancelJob,
                                       std::function<void()> stopSpinner) {
  // The outputter is held by reference and must outlive the watcher.
  return InterruptWatcher([&console, cancel = std::move(cancelJob), stop = std::move(stopSpinner)] {
    if (stop) stop();
    console.Print("\n");
    lib::log::info("Received interrupt, cancelling job", {});
    if (cancel) cancel();
  });
}

}  // namespace keldra
