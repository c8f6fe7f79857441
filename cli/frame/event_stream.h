// Following a job to its end, shared by every command that starts one: the
// log-processor contract, the receive loop with its wait for the first
// message, and the verbose echo of events. It never interprets an event (the
// processors do) and never retries.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "cli/frame/commander.h"
#include "cli/frame/config.h"
#include "cli/frame/output.h"
#include "cli/frame/terminal.h"
#include "kldr_proto/commander/service/v2/runner_events.pb.h"
#include "kldr_proto/commander/service/v2/subscribe_logs.pb.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"

namespace keldra {

// How long the receive loop waits for the first message of the stream.
inline constexpr std::chrono::seconds kSubscribeTimeout{30};

// The base record command states embed: the command (for its options), the
// effective profile, the project directory and when the state was made.
struct CommonCmdState {
  const lib::cli::Command* command = nullptr;
  ConfigProfile profile;
  std::string ProjectDir;
  std::chrono::system_clock::time_point StartTime;

  // The default handling of the job-completion event: nothing.
  lib::Error OnJobComplete(const std::string& /*jobID*/,
                           const kldr_proto::commander::service::v2::RunnerEvent& /*event*/) {
    return {};
  }
};

// What a job-starting command does with its events. The processor is itself
// the outputter its lines go through: every Outputter operation is forwarded
// to the command's outputter.
class LogProcessor : public Outputter {
 public:
  explicit LogProcessor(Outputter& out) : out_(out) {}

  // The processor's handling of the job-completion event; the receive loop
  // never calls it, the processor's own ProcessLog does. By default nothing,
  // as the common state's.
  virtual lib::Error OnJobComplete(const std::string& jobID,
                                   const kldr_proto::commander::service::v2::RunnerEvent& event);
  // Called for each received event in arrival order, on the loop's task:
  // true ends the loop normally, an error ends it with that error.
  virtual lib::Result<bool> ProcessLog(const lib::Context& ctx,
                                       const kldr_proto::commander::service::v2::RunnerEvent& event) = 0;

  void Print(std::string_view text) override { out_.Print(text); }
  void Fprint(Writer& w, std::string_view text) override { out_.Fprint(w, text); }
  void Spinner(const lib::Context& ctx, std::string message) override { out_.Spinner(ctx, std::move(message)); }
  bool silent() const override { return out_.silent(); }

 protected:
  void log(lib::log::Level level, std::string_view msg, const lib::log::Attrs& attrs,
           std::source_location loc) override;

  Outputter& out_;
};

// A job's event stream as the receive loop reads it.
class RunnerEventStream {
 public:
  virtual ~RunnerEventStream() = default;
  // Blocks for the next message: true with `out` filled; false once the
  // stream is over, with `err` empty for its normal end.
  virtual bool Recv(kldr_proto::commander::service::v2::SubscribeLogsResponse* out, lib::Error* err) = 0;
};

// The commander's SubscribeLogs stream as a RunnerEventStream.
class SubscribedEvents final : public RunnerEventStream {
 public:
  explicit SubscribedEvents(LogStream& stream) : stream_(stream) {}
  bool Recv(kldr_proto::commander::service::v2::SubscribeLogsResponse* out, lib::Error* err) override;

 private:
  LogStream& stream_;
};

// The subscribe time-out: a watcher task that, unless disarmed first, writes
// the error line "Timed out waiting for logs from server" through the
// outputter and calls the cancel-command action once the time is up (or the
// command context's own deadline passes). Disarming (also by destruction)
// ends the task; a cancelled command context ends it silently.
class SubscribeTimeout {
 public:
  SubscribeTimeout(const lib::Context& cmdCtx, std::function<void()> cancelCommand, Outputter& out,
                   std::chrono::milliseconds timeout);
  ~SubscribeTimeout();
  SubscribeTimeout(const SubscribeTimeout&) = delete;
  SubscribeTimeout& operator=(const SubscribeTimeout&) = delete;
  // Later calls do nothing.
  void disarm() { timeout_.cancel(); }

 private:
  lib::Context timeout_;
  std::jthread task_;
};

std::unique_ptr<SubscribeTimeout> logSubscribeTimeout(const lib::Context& cmdCtx, std::function<void()> cancelCommand,
                                                      Outputter& out,
                                                      std::chrono::milliseconds timeout = kSubscribeTimeout);

// One step of the receive loop: what to do with a received message (or the
// receive error). `event` is null when the message carried none.
std::pair<bool, lib::Error> handleRunnerRecv(const lib::Context& cmdCtx, const lib::Error& recvErr,
                                             const kldr_proto::commander::service::v2::RunnerEvent* event,
                                             LogProcessor& processor);

// Feeds each event of the stream to the processor until it reports the job
// done, the stream ends (no error, whether or not the job completed), the
// command context ends, or an error occurs. Without a stream: "could not get
// job event stream". The first message must come within `firstMessage`.
lib::Error recvRunnerEvents(const lib::Context& cmdCtx, const std::function<void()>& cancelCommand,
                            RunnerEventStream* stream, LogProcessor& processor,
                            std::chrono::milliseconds firstMessage = kSubscribeTimeout);

// The event echo of every processor: with KLDR_VERBOSE non-empty, the
// event's payload as indented, colour-highlighted JSON (keys sorted) and a
// newline on standard output, whatever the output form ("null" for an event
// without one).
void printVerboseLogRunnerEvent(Terminal& term, const kldr_proto::commander::service::v2::RunnerEvent& event);

}  // namespace keldra
