/*
 * Turns command-line input and runner events into results for table jobs, and keeps plans on disk.
 * Each ProcessLog method takes one event and answers false while the job is still open, true once
 * it has succeeded, or an error once it has failed. Three of them hand the final completion event
 * to one shared verdict; external table creation words its own. Planning also stores the plan text
 * in its state, while the helpers at the end check a save path, write or read a plan, and pick the
 * table's names out of it.
 */
#include "cli/commands/table_jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/fs/fs.h"
#include "lib/fs/path.h"
#include "lib/yaml/reader.h"

namespace keldra {

namespace pb = kldr_proto::commander::service::v2;

// ---------------------------------------------------------------- --arg

lib::Result<std::map<std::string, std::string>> getArgPairVals(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const std::string& v : values) {
    // Exactly one "=" is allowed: "a=1" gives two parts, while "a" gives one and "a=b=c" gives
    // three, and both of those are refused. One bad value fails the whole list.
    std::vector<std::string> parts = lib::split(v, "=");
    if (parts.size() != 2) return lib::fail(lib::errorf("invalid argument format for --arg flag: %q", v));
    // Keys are trimmed before they are stored, so "a=1" followed by " a =2" is a duplicate and the
    // later value, 2, stays.
    out[lib::trim(parts[0])] = lib::trim(parts[1]);
  }
  return out;
}

// Nothing is merged here; the caller gets a new map, empty when the flag was not given.
lib::Result<std::map<std::string, std::string>> addInlineArgsToConfig(const lib::cli::Command& cmd) {
  return getArgPairVals(cmd.list("arg"));
}

// ---------------------------------------------------------------- processors

namespace {

// The job's own failure text; a failure without one still reads as a failure.
lib::Error failureText(const std::string& message) {
  return lib::Error(message.empty() ? std::string("the job failed without an error message") : message);
}

// "<what> <verb>", with the service's reason after a colon when it gave one.
lib::Error withReason(const std::string& what, const std::string& reason) {
  return lib::Error(reason.empty() ? what : what + ": " + reason);
}

constexpr const char* kHeartbeatFailure =
    "job failed due to unresponsive runner: no heartbeat received, indicating a possible crash or connection loss";
constexpr const char* kRuntimeExceeded = "the job exceeded its maximum allowed runtime and was stopped automatically";

// The verdict on a completion event of the table jobs whose own Part leaves
// some outcomes open: every outcome ends the job, and every outcome but
// success is an error with a text naming `what` ("table creation", ...).
lib::Result<bool> completionVerdict(const pb::JobCompleteEvent& c, const std::string& what) {
  switch (c.outcome_case()) {
    case pb::JobCompleteEvent::kSuccess:
      return true;
    case pb::JobCompleteEvent::kFailure:
      return lib::fail(failureText(c.failure().error_message()));
    case pb::JobCompleteEvent::kTimeout:
      return lib::fail(lib::Error(what + " timed out: " + kRuntimeExceeded));
    case pb::JobCompleteEvent::kHeartbeatFailure:
      return lib::fail(lib::Error(kHeartbeatFailure));
    case pb::JobCompleteEvent::kRejected:
      return lib::fail(withReason(what + " rejected", c.rejected().reason()));
    case pb::JobCompleteEvent::kCancellation:
      return lib::fail(withReason(what + " cancelled", c.cancellation().reason()));
    // Protobuf also reports this case for an outcome this build does not know, so such an event
    // leaves the job open instead of ending it. With no default label, the compiler can warn when
    // a new outcome is added to the enum.
    case pb::JobCompleteEvent::OUTCOME_NOT_SET:
      break;
  }
  return false;
}

}  // namespace

// The plan arrives in its own event, and that event ends planning without waiting for job
// completion. A successful completion also returns true but fills in nothing, so read planned, not
// just the result, before using PlanYAML.
lib::Result<bool> TableCreatePlanState::ProcessLog(const lib::Context&, const pb::RunnerEvent& event) {
  printVerboseLogRunnerEvent(term_, event);
  if (event.has_table_create_plan_done_event()) {
    const pb::TableCreatePlanDoneEvent& done = event.table_create_plan_done_event();
    // Checked before any field is set, so a failed plan leaves the state as it was.
    if (!done.error_message().empty()) return lib::fail(lib::Error(done.error_message()));
    PlanYAML = done.plan_as_yaml();
    CanAutoApply = done.can_auto_apply();
    FilesToBeImported.assign(done.files_to_be_imported().begin(), done.files_to_be_imported().end());
    planned = true;
    return true;
  }
  if (event.has_job_completion()) return completionVerdict(event.job_completion(), "table planning");
  return false;
}

// A done event without error text counts as success at once. The completion branch covers jobs
// that end without one, such as a timeout or a lost runner.
lib::Result<bool> ApplyImportPlanState::ProcessLog(const lib::Context&, const pb::RunnerEvent& event) {
  printVerboseLogRunnerEvent(term_, event);
  if (event.has_apply_plan_done()) {
    const pb::ApplyPlanDoneEvent& done = event.apply_plan_done();
    if (!done.error_message().empty()) return lib::fail(lib::Error(done.error_message()));
    return true;
  }
  if (event.has_job_completion()) return completionVerdict(event.job_completion(), "table creation");
  return false;
}

lib::Result<bool> TableDataImportState::ProcessLog(const lib::Context&, const pb::RunnerEvent& event) {
  printVerboseLogRunnerEvent(term_, event);
  if (event.has_job_completion()) return completionVerdict(event.job_completion(), "data import");
  return false;
}

lib::Result<bool> ExternalTableCreateState::ProcessLog(const lib::Context&, const pb::RunnerEvent& event) {
  printVerboseLogRunnerEvent(term_, event);
  if (!event.has_job_completion()) return false;
  const pb::JobCompleteEvent& c = event.job_completion();
  switch (c.outcome_case()) {
    case pb::JobCompleteEvent::kSuccess:
      return true;
    case pb::JobCompleteEvent::kFailure:
      return lib::fail(lib::errorf("external table creation failed: %s", c.failure().error_message()));
    case pb::JobCompleteEvent::kTimeout:
      return lib::fail(lib::Error(std::string("external table creation timed out: ") + kRuntimeExceeded));
    case pb::JobCompleteEvent::kHeartbeatFailure:
      return lib::fail(lib::Error(kHeartbeatFailure));
    case pb::JobCompleteEvent::kRejected:
      return lib::fail(lib::Error("external table creation rejected"));
    case pb::JobCompleteEvent::kCancellation:
      return lib::fail(lib::Error("external table creation cancelled"));
    case pb::JobCompleteEvent::OUTCOME_NOT_SET:
      break;
  }
  return false;
}

// ---------------------------------------------------------------- plan files

namespace {

// The error number comes in as a value, so it is read from errno before building the message can
// change it.
lib::Error osFail(std::string_view op, const std::string& path, int err) { return lib::fs::osError(op, path, err); }

}  // namespace

// Returns an empty error when the path looks writable. It creates nothing, so writePlanFile can
// still fail later and its result must be checked too.
lib::Error checkSavePlan(const std::string& path) {
  if (path.empty()) return lib::errorf("--%s must be specified with non-empty string", "save-plan");
  const std::string dir = lib::fs::dirPath(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return lib::errorf("directory %s does not exist", dir);
    return osFail("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return lib::errorf("%s is not a directory", dir);
  // The file itself, as writing it would find it.
  if (::stat(path.c_str(), &st) == 0) {
    // The stat call succeeded, so errno says nothing here and EISDIR is passed by hand.
    if (S_ISDIR(st.st_mode)) return osFail("open", path, EISDIR);
    if (!S_ISREG(st.st_mode)) return lib::Error(path + " is not a regular file");
    if (::access(path.c_str(), W_OK) != 0) return osFail("open", path, errno);
  } else if (errno != ENOENT) {
    // ENOENT is let through because a plan file that does not exist yet is fine; other stat
    // failures are reported.
    return osFail("open", path, errno);
  }
  // The plan is written next to its place and renamed over it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return osFail("open", path, errno);
  return {};
}

// Mode 0600 lets only the owner read or write the plan.
lib::Error writePlanFile(const std::string& path, std::string_view plan) {
  return lib::fs::writeFileAtomic(path, plan, {.mode = 0600, .keepMode = false});
}

lib::Result<std::string> readPlanFile(const std::string& path) {
  auto data = lib::fs::readFile(path, {.maxBytes = kMaxPlanBytes, .regularOnly = true});
  if (!data) return data;
  // The plan travels as a protobuf text field, which must be UTF-8; a NUL
  // byte or broken sequence means this is not the plan file it should be.
  for (size_t i = 0; i < data->size();) {
    // A broken byte decodes to kRuneError with width 1, while a real U+FFFD in the text is three
    // bytes wide and passes. The width n then moves i to the next character, so "é" advances it by
    // 2. An empty file skips the loop and comes back as empty text.
    auto [r, n] = lib::decodeRune(std::string_view(*data).substr(i));
    if (r == 0 || (r == lib::kRuneError && n == 1)) {
      return lib::fail(lib::errorf("plan file %s holds binary data, not YAML text", path));
    }
    i += n;
  }
  return data;
}

// Names not found keep their PlanTable defaults, and if a key appears twice the later usable line
// wins.
PlanTable planTable(std::string_view planYAML) {
  PlanTable out;
  // Only the top-level lines naming these keys are read, each on its own: a
  // plan may be large, and its names are all the success lines need.
  const std::pair<std::string_view, std::string*> keys[] = {
      {"table_name", &out.name}, {"namespace", &out.ns}, {"branch_name", &out.branch}};
  size_t start = 0;
  while (start < planYAML.size()) {
    size_t end = planYAML.find('\n', start);
    // A last line without a newline ends at the text's end. For "namespace: a\nbranch_name: b", 27
    // bytes long, the lines span 0 to 12 and 13 to 27; start then becomes 28 and the loop stops.
    if (end == std::string_view::npos) end = planYAML.size();
    std::string_view line = planYAML.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (const auto& [key, value] : keys) {
      // The colon must follow the key directly, so "table_name_old: x" is passed over, and so is
      // an indented "  table_name: x", which belongs to a nested mapping.
      if (!line.starts_with(key) || line.substr(key.size()).find(':') != 0) continue;
      // Parsing the single line as YAML takes care of quotes and trailing comments, so `namespace:
      // "sales" # main` yields sales. A value that continues on later lines is not seen whole.
      auto doc = lib::yaml::parseYaml(line);
      // A mapping's children hold key and value side by side, so one pair makes two children and
      // the value is at index 1. A line that does not parse is skipped, not reported.
      if (!doc || !*doc || !(*doc)->isMapping() || (*doc)->children.size() != 2) continue;
      const auto& v = (*doc)->children[1];
      if (v->isScalar()) *value = v->value;
    }
  }
  return out;
}

}  // namespace keldra
