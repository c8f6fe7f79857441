/*
 * Turns the events of a run into terminal output and into entries of the shared run state.
 * ProcessLog takes one event at a time, records it and passes it on by kind: a task start draws a
 * spinner, logs and task completions stop it before they print, and a job completion ends the
 * processing. The time stored at a task's start is read back at its completion to give the
 * duration. Entries in the per-task maps are made only for names that admit() accepts, which
 * bounds them however many tasks arrive.
 */
#include "cli/commands/run/processor.h"

#include <algorithm>

#include "cli/frame/endpoints.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/term/color.h"
#include "lib/term/visible.h"

namespace keldra::run {

namespace pb = kldr_proto::commander::service::v2;
using lib::term::sprint;

namespace {

// Tasks of this type stay quiet: their logs and their success line are skipped. Their failures are
// still reported.
constexpr std::string_view kPipInstall = "PIP_INSTALL";

std::string faint(std::string_view s) { return sprint({lib::term::Faint}, s); }
std::string bold(std::string_view s) { return sprint({lib::term::Bold}, s); }
std::string red(std::string_view s) { return sprint({lib::term::FgRed}, s); }
std::string yellow(std::string_view s) { return sprint({lib::term::FgYellow}, s); }

// Converts to fractional seconds before formatting, so 1500 ms prints as "1.50s".
std::string seconds(std::chrono::system_clock::duration d) {
  return lib::format("%.2fs", std::chrono::duration<double>(d).count());
}

// Column names are shown in capitals (ASCII letters only).
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Job outcomes reported with a fixed error line.
struct OutcomeLine {
  pb::JobCompleteEvent::OutcomeCase outcome;
  const char* message;
};
// OnJobComplete searches this table for outcomes without a case of their own. One that is missing
// here too is reported as an unrecognized failure.
constexpr OutcomeLine kOutcomeLines[] = {
    {pb::JobCompleteEvent::kTimeout,
     "Run timed out: The job exceeded its maximum allowed runtime and was stopped automatically"},
    {pb::JobCompleteEvent::kCancellation, "Run cancelled"},
    {pb::JobCompleteEvent::kHeartbeatFailure,
     "Run failed due to unresponsive runner: no heartbeat received, indicating a possible crash or connection "
     "loss. Please retry"},
};

}  // namespace

// The limit counts bytes, and the cut steps back over UTF-8 continuation bytes so that no
// character is split. If the limit falls on the second byte of a two-byte character, the whole
// character is dropped. The dots come on top, so a label can be three bytes longer than the limit.
std::string spinnerLabel(const std::string& name) {
  if (name.size() <= kSpinnerLabelLimit) return name;
  size_t cut = kSpinnerLabelLimit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut) + "...";
}

// Gives, for example, "model.orders @ a.py:12". Any other task type leaves the kind empty, so the
// text starts with the dot, and a line number that is unset or 0 is left out with its colon.
std::string logPrefix(const pb::TaskMetadata& md) {
  const char* kind = md.task_type() == "USER_CODE_MODEL"         ? "model"
                     : md.task_type() == "USER_CODE_EXPECTATION" ? "expectation"
                                                                 : "";
  std::string line;
  if (md.has_line_number() && md.line_number() != 0) line = ":" + std::to_string(md.line_number());
  return lib::format("%s.%s @ %s%s", kind, md.model_name(), md.file_name(), line);
}

RunLogProcessor::RunLogProcessor(Outputter& out, Terminal& term, Writer& stderrW, const Clock& clock, RunState& state,
                                 RunLogProcessorOptions opts)
    : LogProcessor(out),
      term_(term),
      stderr_(stderrW),
      clock_(clock),
      state_(state),
      jobID_(std::move(opts.jobID)),
      reRunJobID_(std::move(opts.reRunJobID)),
      spinnerCtx_(std::move(opts.spinnerCtx)),
      showPreviews_(opts.showPreviews) {}

// The result is true once the job completion has been handled and false while more events are
// expected. A failed run also gives true, since OnJobComplete reports the failure as output and
// returns no error.
lib::Result<bool> RunLogProcessor::ProcessLog(const lib::Context&, const pb::RunnerEvent& event) {
  printVerboseLogRunnerEvent(term_, event);
  // Admission is settled before the event is stored, because append() is told whether this start
  // belongs to a followed task. Events of other kinds pass false.
  const bool keepStart = event.has_task_start() && admit(event.task_start().task_name());
  state_.RunnerEvents.append(event, keepStart);
  switch (event.event_case()) {
    case pb::RunnerEvent::kTaskStart:
      processTaskStartEvent(event.task_start());
      break;
    case pb::RunnerEvent::kRuntimeUserLog:
      cancelLogProcessorSpinner();
      processRuntimeUserLog(event.runtime_user_log());
      break;
    case pb::RunnerEvent::kTaskCompletion:
      processTaskCompletionEvent(event.task_completion());
      break;
    case pb::RunnerEvent::kJobCompletion: {
      lib::Error e = OnJobComplete(state_.JobID, event);
      if (e) return lib::fail(e);
      return true;
    }
    default:
      break;  // recorded, nothing more
  }
  return false;
}

void RunLogProcessor::cancelLogProcessorSpinner() {
  // In the JSON form nothing is drawn, so there is no line to erase either.
  if (silent()) {
    spinnerCtx_.cancel();
  } else {
    cancelSpinner(term_, spinnerCtx_);
  }
  // A cancelled context stays cancelled, so the next spinner needs a new one or it would stop at
  // once.
  spinnerCtx_ = lib::Context::background().withCancel();
}

// The overflow warning is given once per processor, however many names are refused. A refused task
// is still printed; it only gets no entry in the per-task maps.
bool RunLogProcessor::admit(const std::string& name) {
  if (state_.admitTask(name)) return true;
  if (!warnedOverflow_) {
    warnedOverflow_ = true;
    Warn(lib::format("Too many tasks in this run: only the first %d are followed", kMaxTasks));
  }
  return false;
}

void RunLogProcessor::processTaskStartEvent(const pb::TaskStartEvent& e) {
  // A repeated start for the same name overwrites the time, so the duration counts from the latest
  // one.
  if (admit(e.task_name())) state_.TasksStarted[e.task_name()] = clock_.now();
  // The previous spinner ends first, so the label shown is that of the task started last, even
  // when several are running.
  cancelLogProcessorSpinner();
  Spinner(spinnerCtx_, spinnerLabel(e.task_name()));  // peer text: the spinner label
}

void RunLogProcessor::processTaskCompletionEvent(const pb::TaskCompleteEvent& e) {
  cancelLogProcessorSpinner();
  const std::string& name = e.task_name();
  const bool admitted = admit(name);
  // The stop time is stored whatever the outcome, so skipped, cancelled and timed-out tasks have
  // one too.
  if (admitted) state_.TasksStopped[name] = clock_.now();
  switch (e.outcome_case()) {
    case pb::TaskCompleteEvent::kSuccess:
      if (e.task_metadata().task_type() == kPipInstall) break;
      logTaskSuccess(name);
      if (showPreviews_ && e.success().runtime_table_preview_size() > 0) outputPreviewTable(e.success());
      break;
    case pb::TaskCompleteEvent::kSkipped:
      if (admitted) state_.TasksSkipped[name] = e.task_metadata().task_type();
      break;
    case pb::TaskCompleteEvent::kFailure:
      // Every failure is the most recent one, fatal or not.
      state_.FailedFatalTaskName = name;
      // A fatal failure prints a fixed line without its message. A nonfatal one prints the message
      // and is remembered by name, if the task is followed.
      if (e.failure().is_fatal()) {
        ErrorLine("Task failed");
      } else {
        Warn("Task failed:" + e.failure().error_message());  // peer text
        if (admitted) state_.FailedNonfatalTaskDescriptions[name] = true;
      }
      break;
    default:
      break;  // cancelled, timed out or no outcome: recorded only
  }
}

void RunLogProcessor::logTaskSuccess(const std::string& name) {
  // Both times are read from the local clock as the events are handled, not taken from the events.
  // A task that admit() refused has no start entry either and also shows "N/A".
  auto started = state_.TasksStarted.find(name);
  // A task whose start never arrived has no duration to show.
  const std::string took = started == state_.TasksStarted.end() ? "N/A" : seconds(clock_.now() - started->second);
  Info("Task success", {{"description", name}, {"took", took}});
}

void RunLogProcessor::outputPreviewTable(const pb::TaskSuccess& success) {
  if (silent()) return;
  for (const pb::RuntimeTablePreview& preview : success.runtime_table_preview()) {
    if (preview.columns_size() == 0) continue;
    // Peer text: table name, column names and values, in caret notation.
    Print(faint("=> ") + bold(lib::format("MODEL %s\n", shown(preview.table_name()))));
    // One writer per preview, so tables do not share column widths. The header is not flushed
    // here: printTableRows adds the rows to the same writer and flushes them together.
    AlignedStdout w(term_, 1);
    Print(faint(" => "));
    // The same count goes to printTableRows, which keeps the header and the rows at an equal
    // number of cells.
    const size_t columns = std::min<size_t>(preview.columns_size(), kPreviewColumnLimit);
    for (size_t c = 0; c < columns; ++c)
      Fprint(w, shown(upper(preview.columns(static_cast<int>(c)).column_name())) + "\t");
    Fprint(w, "\n");
    printTableRows(w, preview, columns);
  }
}

void RunLogProcessor::printTableRows(AlignedStdout& w, const pb::RuntimeTablePreview& preview, size_t columns) {
  size_t rows = 0;
  // The longest column sets the row count, and columns past the display limit count too. With
  // columns of 2 and 5 values there are 5 rows, and the first column is blank in the last three.
  for (const auto& col : preview.columns()) rows = std::max<size_t>(rows, col.values_size());
  const size_t listed = std::min(rows, kPreviewRowLimit);
  for (size_t r = 0; r < listed; ++r) {
    std::string line = faint(" => ");
    for (size_t c = 0; c < columns; ++c) {
      const auto& col = preview.columns(static_cast<int>(c));
      // printRowColVal: the value, or an empty cell for a shorter column.
      if (r < static_cast<size_t>(col.values_size())) line += shown(col.values(static_cast<int>(r)));
      // The tab is added for an empty cell as well; without it the later values would move one
      // column to the left.
      line += '\t';
    }
    line += '\n';
    Fprint(w, line);
  }
  // The notes below bypass the aligned writer, so the table has to be written out first or they
  // could appear ahead of it.
  w.flush();
  if (listed < rows) Print(faint(lib::format(" => %d more rows not shown\n", rows - listed)));
  if (columns < static_cast<size_t>(preview.columns_size())) {
    Print(faint(lib::format(" => %d more columns not shown\n", preview.columns_size() - static_cast<int>(columns))));
  }
  Print("\n");
}

// ProcessLog has already stopped the spinner by now, even for a log that is dropped here.
void RunLogProcessor::processRuntimeUserLog(const pb::RuntimeLogEvent& log) {
  if (log.task_metadata().task_type() == kPipInstall) return;
  if (log.type() == pb::RuntimeLogEvent::LOG_TYPE_USER) {
    printUserLog(log);
  } else {
    printSystemLog(log);
  }
}

void RunLogProcessor::printUserLog(const pb::RuntimeLogEvent& log) {
  // Peer text: names in caret notation; the user's own lines keep their
  // colours and lose every other control sequence.
  const std::string prefix = lib::format("%s | ", shown(logPrefix(log.task_metadata())));
  // The stream the user's code wrote to is kept: its standard error goes to the error writer with
  // a red prefix, its standard output to normal output with a faint one.
  switch (log.output_stream()) {
    case pb::RuntimeLogEvent::OUTPUT_STREAM_STDOUT:
      Print(lib::sprintln(faint(prefix), lib::term::keepColours(log.msg())));
      break;
    case pb::RuntimeLogEvent::OUTPUT_STREAM_STDERR:
      Fprint(stderr_, lib::sprintln(red(prefix), lib::term::keepColours(log.msg())));
      break;
    default:
      break;  // no stream named: recorded only
  }
}

// Errors and warnings go to the error writer and differ by prefix colour. Every other level shows
// only with debug logging on and outside the silent form.
void RunLogProcessor::printSystemLog(const pb::RuntimeLogEvent& log) {
  const std::string prefix = lib::format("%s | ", shown(logPrefix(log.task_metadata())));
  switch (log.level()) {
    case pb::RuntimeLogEvent::LOG_LEVEL_ERROR:
      Fprint(stderr_, lib::sprintln(red(prefix), lib::term::keepColours(log.msg())));  // peer text
      break;
    case pb::RuntimeLogEvent::LOG_LEVEL_WARNING:
      Fprint(stderr_, lib::sprintln(yellow(prefix), lib::term::keepColours(log.msg())));  // peer text
      break;
    default:
      if (!lib::log::enabled(lib::log::Level::Debug) || silent()) break;                        // nothing would show
      // Each line of the message becomes a debug record of its own, so every one carries the
      // prefix.
      for (const std::string& part : lib::split(log.msg(), "\n")) Debug(faint(prefix) + part);  // peer text
      break;
  }
}

// An event without a job completion is treated as having no outcome and ends at the unrecognized
// failure line. Every path returns an empty error, as the outcome itself is told through the
// output and runFailed_.
lib::Error RunLogProcessor::OnJobComplete(const std::string& jobID, const pb::RunnerEvent& event) {
  const lib::log::Attrs id = {{"jobID", jobID}};
  const auto outcome =
      event.has_job_completion() ? event.job_completion().outcome_case() : pb::JobCompleteEvent::OUTCOME_NOT_SET;
  switch (outcome) {
    case pb::JobCompleteEvent::kSuccess:
      Info("Run success, summary below", {{"took", seconds(clock_.now() - state_.StartTime)}, {"jobID", jobID}});
      Info("Access in Web UI", {{"url", webUIJobView(state_.profile.KeldraEnv, jobID)}, {"jobID", jobID}});
      // Only success clears the flag; the other outcomes leave it as it was.
      runFailed_ = false;
      return {};
    case pb::JobCompleteEvent::kFailure:
      ErrorLine(event.job_completion().failure().error_message(), id);  // peer text
      return {};
    case pb::JobCompleteEvent::kRejected:
      ErrorLine("Run request rejected", {{"jobID", jobID}, {"reason", event.job_completion().rejected().reason()}});
      return {};
    default:
      for (const OutcomeLine& line : kOutcomeLines) {
        if (line.outcome == outcome) {
          ErrorLine(line.message, id);
          return {};
        }
      }
      ErrorLine("Unrecognized run failure", id);
      return {};
  }
}

}  // namespace keldra::run
