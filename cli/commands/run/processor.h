// The run's log processor: records every event in the run state and shows the
// run's progress (spinner, task outcomes, log lines, previews, job outcome)
// through the outputter, so the JSON form prints none of it. Peer text reaches
// the terminal only through the few printers marked "peer text".
#pragma once

#include <string>

#include "cli/commands/run/run_state.h"
#include "cli/frame/event_stream.h"
#include "cli/frame/output.h"
#include "cli/frame/seams.h"
#include "cli/frame/terminal.h"
#include "lib/base/context.h"

namespace keldra::run {

// Preview rows and columns shown per table; what is beyond is counted in a
// closing line instead of being laid out (the aligner holds every cell until
// it flushes).
inline constexpr size_t kPreviewRowLimit = 1000;
inline constexpr size_t kPreviewColumnLimit = 100;
// Longest task name a spinner shows (in bytes); longer ones end in "...".
inline constexpr size_t kSpinnerLabelLimit = 200;

// "%s.%s @ %s%s": kind ("model", "expectation" or ""), model name, file name
// and ":<line>" when the line is present and not 0.
std::string logPrefix(const kldr_proto::commander::service::v2::TaskMetadata& md);

// A task name as its spinner shows it (redrawn every 150 ms): at most
// kSpinnerLabelLimit bytes, cut at a character boundary, then "...".
std::string spinnerLabel(const std::string& name);

struct RunLogProcessorOptions {
  std::string jobID;
  std::string reRunJobID;
  // The command's "running" (or "re-running") spinner, stopped at the first
  // task start, log line or task completion.
  lib::Context spinnerCtx;
  bool showPreviews = true;
};

class RunLogProcessor final : public LogProcessor {
 public:
  // `term` is standard output (line erase, previews' aligner), `stderrW`
  // standard error (the users' error stream).
  RunLogProcessor(Outputter& out, Terminal& term, Writer& stderrW, const Clock& clock, RunState& state,
                  RunLogProcessorOptions opts);

  lib::Result<bool> ProcessLog(const lib::Context& ctx,
                               const kldr_proto::commander::service::v2::RunnerEvent& event) override;
  lib::Error OnJobComplete(const std::string& jobID,
                           const kldr_proto::commander::service::v2::RunnerEvent& event) override;

  // True until a successful job completion was seen.
  bool runFailed() const { return runFailed_; }
  // Stops the current spinner (with the line erase) and makes a fresh
  // context, from the background rather than the command, for the next.
  void cancelLogProcessorSpinner();

 private:
  void processTaskStartEvent(const kldr_proto::commander::service::v2::TaskStartEvent& e);
  void processTaskCompletionEvent(const kldr_proto::commander::service::v2::TaskCompleteEvent& e);
  void logTaskSuccess(const std::string& name);
  void outputPreviewTable(const kldr_proto::commander::service::v2::TaskSuccess& success);
  void printTableRows(AlignedStdout& w, const kldr_proto::commander::service::v2::RuntimeTablePreview& preview,
                      size_t columns);
  void processRuntimeUserLog(const kldr_proto::commander::service::v2::RuntimeLogEvent& log);
  void printUserLog(const kldr_proto::commander::service::v2::RuntimeLogEvent& log);
  void printSystemLog(const kldr_proto::commander::service::v2::RuntimeLogEvent& log);
  // Records `value` under the task's name when the run state admits the task.
  bool admit(const std::string& name);

  Terminal& term_;
  Writer& stderr_;
  const Clock& clock_;
  RunState& state_;
  std::string jobID_;
  std::string reRunJobID_;
  lib::Context spinnerCtx_;
  bool runFailed_ = true;
  bool showPreviews_;
  bool warnedOverflow_ = false;
};

}  // namespace keldra::run
