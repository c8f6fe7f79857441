// Ctrl-C for the job-starting commands: once armed, an interrupt no longer
// ends the process; a watcher task acts on the first one by cancelling the job
// and the command, so everything unwinds. The signal handler only writes a
// byte to a pipe; nothing here exits the process.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "cli/frame/commander.h"
#include "cli/frame/output.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace keldra {

// Time allowed for the cancel request sent on an interrupt.
inline constexpr std::chrono::seconds kCancelJobTimeout{5};

// Installs the process-wide interrupt latch (once; later calls do nothing).
// From then on SIGINT no longer ends the process: the first interrupt sets
// the latch for good and later ones are absorbed.
lib::Error armInterrupts();
// True once an interrupt arrived after arming.
bool interrupted();

// A task waiting for the first interrupt of the process; it runs its action
// at most once (at once when an interrupt already arrived). Destroying the
// watcher stops the wait and joins the task, waiting for a running action.
class InterruptWatcher {
 public:
  InterruptWatcher() = default;
  // Arms the latch and starts the task; a failure to arm leaves the watcher
  // idle (interrupts then end the process as usual).
  explicit InterruptWatcher(std::function<void()> onInterrupt);
  ~InterruptWatcher();
  InterruptWatcher(InterruptWatcher&& other) noexcept;
  InterruptWatcher& operator=(InterruptWatcher&& other) noexcept;
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Stops waiting (joins the task); an action already running completes.
  void stop();

 private:
  int wake_ = -1;  // eventfd that ends the wait
  std::thread task_;
};

// The watcher of run, rerun and the table-import commands. On the first
// interrupt: the spinner stop action, "\n" through the console outputter,
// the info log line "Received interrupt, cancelling job" (jobID) in every
// output mode, CancelJob for the job within 5 seconds (its failure logged as
// "Could not cancel job" with msg and jobID), then the cancel-command action.
// The cancel request keeps the command context's metadata and trace but not
// its cancellation, so it goes out even when the command context has ended.
InterruptWatcher setupInterruptHandlerLegacy(const lib::Context& cmdCtx, Outputter& console,
                                             std::function<void()> cancelCommand, std::function<void()> stopSpinner,
                                             CommanderConn& client, std::string jobID);

// The watcher of the query command: the spinner stop action, "\n", the info
// log line "Received interrupt, cancelling job", then the cancel-job action.
InterruptWatcher setupInterruptHandler(Outputter& console, std::function<void()> cancelJob,
                                       std::function<void()> stopSpinner);

}  // namespace keldra
