#include "cli/frame/event_stream.h"

#include <cstdlib>

#include "lib/json/json.h"
#include "lib/pbjson/pbjson.h"
#include "lib/term/color.h"

namespace keldra {

namespace pb = kldr_proto::commander::service::v2;

lib::Error LogProcessor::OnJobComplete(const std::string&, const pb::RunnerEvent&) { return {}; }

void LogProcessor::log(lib::log::Level level, std::string_view msg, const lib::log::Attrs& attrs,
                       std::source_location loc) {
  switch (level) {
    case lib::log::Level::Debug:
      out_.Debug(msg, attrs, loc);
      break;
    case lib::log::Level::Info:
      out_.Info(msg, attrs, loc);
      break;
    case lib::log::Level::Warn:
      out_.Warn(msg, attrs, loc);
      break;
    case lib::log::Level::Error:
      out_.ErrorLine(msg, attrs, loc);
      break;
  }
}

bool SubscribedEvents::Recv(pb::SubscribeLogsResponse* out, lib::Error* err) {
  if (stream_.next(out)) return true;
  *err = stream_.finish();
  return false;
}

SubscribeTimeout::SubscribeTimeout(const lib::Context& cmdCtx, std::function<void()> cancelCommand, Outputter& out,
                                   std::chrono::milliseconds timeout)
    : timeout_(cmdCtx.withTimeout(timeout)) {
  task_ = std::jthread([t = timeout_, cancel = std::move(cancelCommand), &out] {
    t.wait();
    // Its own time, or an earlier deadline of the command: the wait is over.
    // Disarmed, or the command cancelled: nothing to say.
    if (!lib::Context::isDeadlineExceeded(t.err())) return;
    out.ErrorLine("Timed out waiting for logs from server");
    if (cancel) cancel();
  });
}

SubscribeTimeout::~SubscribeTimeout() {
  disarm();
  // The jthread joins here, so the outputter outlives every use.
}

std::unique_ptr<SubscribeTimeout> logSubscribeTimeout(const lib::Context& cmdCtx, std::function<void()> cancelCommand,
                                                      Outputter& out, std::chrono::milliseconds timeout) {
  return std::make_unique<SubscribeTimeout>(cmdCtx, std::move(cancelCommand), out, timeout);
}

std::pair<bool, lib::Error> handleRunnerRecv(const lib::Context& cmdCtx, const lib::Error& recvErr,
                                             const pb::RunnerEvent* event, LogProcessor& processor) {
  if (recvErr) return {true, recvErr};
  if (event == nullptr) {
    return {true, lib::Error("Connection interrupted. Check your internet connection or contact the support team.")};
  }
  // An event that arrives after the command was cancelled is not processed.
  if (cmdCtx.done()) return {true, {}};
  auto done = processor.ProcessLog(cmdCtx, *event);
  if (!done) return {true, done.error()};
  return {*done, {}};
}

lib::Error recvRunnerEvents(const lib::Context& cmdCtx, const std::function<void()>& cancelCommand,
                            RunnerEventStream* stream, LogProcessor& processor,
                            std::chrono::milliseconds firstMessage) {
  if (stream == nullptr) return lib::Error("could not get job event stream");
  auto timeout = logSubscribeTimeout(cmdCtx, cancelCommand, processor, firstMessage);
  // One message at a time: nothing of a message outlives its processing
  // unless the processor keeps it.
  pb::SubscribeLogsResponse msg;
  for (;;) {
    msg.Clear();
    lib::Error recvErr;
    const bool got = stream->Recv(&msg, &recvErr);
    if (!got && !recvErr) return {};
    timeout->disarm();
    const pb::RunnerEvent* event = got && msg.has_runner_event() ? &msg.runner_event() : nullptr;
    auto [done, err] = handleRunnerRecv(cmdCtx, got ? lib::Error() : recvErr, event, processor);
    if (err) return err;
    if (done) return {};
  }
}

void printVerboseLogRunnerEvent(Terminal& term, const pb::RunnerEvent& event) {
  const char* verbose = std::getenv("KLDR_VERBOSE");
  if (verbose == nullptr || *verbose == '\0') return;
  // The payload is the one member of the event choice: {"TaskStart": {...}}.
  const lib::json::Json doc = lib::pbjson::encodeGoJSON(event);
  const lib::json::Json payload = doc.contains("Event") ? doc["Event"] : lib::json::Json(nullptr);
  lib::json::Palette palette;
  palette.key = [](std::string_view t) { return lib::term::sprint({lib::term::FgBlue, lib::term::Bold}, t); };
  palette.string = [](std::string_view t) { return lib::term::sprint({lib::term::FgGreen, lib::term::Bold}, t); };
  palette.boolean = [](std::string_view t) { return lib::term::sprint({lib::term::FgYellow, lib::term::Bold}, t); };
  palette.number = [](std::string_view t) { return lib::term::sprint({lib::term::FgCyan, lib::term::Bold}, t); };
  palette.null = [](std::string_view t) { return lib::term::sprint({lib::term::FgBlack, lib::term::Bold}, t); };
  auto text = lib::json::colorIndent(payload, palette);
  if (!text) return;  // events hold no floating-point fields, so this cannot fail
  // Peer text reaches the terminal here (string values of the event).
  term.write(*text + "\n");
  term.flush();
}

}  // namespace keldra
