/*
 * Prints the planner's messages through the command's outputter. printPlannerLogs works out one
 * display directory for the whole batch, then handles the logs in order: the file context becomes
 * a `filename` attribute, and the level picks the outputter method. The working directory is read
 * from the process, so the shown paths depend on where the command was started.
 */
#include "cli/frame/planner_log.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "lib/fs/path.h"

namespace keldra {

namespace pb = kldr_proto::commander::service::v2;

std::string getPrettyProjectDir(std::string_view workingDir, std::string_view projectDir) {
  auto rel = lib::fs::relPath(workingDir, projectDir);
  // From /home/u/proj, the directory /home/u relates as "..", so it is shown as given, not as a
  // climbing path.
  if (!rel || rel->starts_with("..")) return std::string(projectDir);
  if (*rel == ".") return ".";
  return "./" + *rel;
}

namespace {

std::string displayDir(std::string_view projectDir) {
  // With a null buffer, getcwd allocates the result with malloc, so it must be released with free.
  // A null result means the directory can't be read, and the project directory is then shown
  // unchanged.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::string(projectDir);
  return getPrettyProjectDir(cwd.get(), projectDir);
}

// Peer text (message, path) reaches the log here.
void printPlannerLog(Outputter& out, const pb::PlannerLog& log, const lib::log::Attrs& attrs) {
  switch (log.level()) {
    case pb::PlannerLog::LOG_LEVEL_ERROR:
      out.ErrorLine(log.message(), attrs);
      return;
    case pb::PlannerLog::LOG_LEVEL_WARNING:
      out.Warn(log.message(), attrs);
      return;
    case pb::PlannerLog::LOG_LEVEL_DEBUG:
    case pb::PlannerLog::LOG_LEVEL_TRACE:
      out.Debug(log.message(), attrs);
      return;
    case pb::PlannerLog::LOG_LEVEL_INFO:
      out.Info(log.message(), attrs);
      return;
    default: {
      // The message moves into an attribute, ahead of the file's, so text with an unknown level
      // still reaches the debug log.
      lib::log::Attrs all = {{"message", log.message()}};
      all.insert(all.end(), attrs.begin(), attrs.end());
      out.Debug("Got an unexpected log type", all);
      return;
    }
  }
}

// The `filename` attribute of a log with a file context and a path.
lib::log::Attrs printPlannerFileLog(const pb::PlannerLog& log, const std::string& dir) {
  if (!log.has_file() || log.file().path().empty()) return {};
  // Joined as text, without a separator: the planner's paths start with one.
  std::string name = dir + log.file().path();
  if (log.file().has_line() && log.file().line() > 0) name += ":" + std::to_string(log.file().line());
  return {{"filename", name}};
}

}  // namespace

void printPlannerLogs(Outputter& out, const google::protobuf::RepeatedPtrField<pb::PlannerLog>& logs,
                      std::string_view projectDir) {
  if (logs.empty()) return;
  const std::string dir = displayDir(projectDir);
  for (const pb::PlannerLog& log : logs) printPlannerLog(out, log, printPlannerFileLog(log, dir));
}

}  // namespace keldra
