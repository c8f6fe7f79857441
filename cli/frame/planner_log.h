// The planner's messages that come back with every job submission, printed
// through the command's outputter at their own levels with the file they
// point at (shown relative to the working directory). Shared by run, rerun,
// query and the table-import commands; nothing here talks to a service.
#pragma once

#include <string>
#include <string_view>

#include "cli/frame/output.h"
#include "kldr_proto/commander/service/v2/common.pb.h"

namespace keldra {

// How the project directory is shown before a planner log's path: relative
// to the working directory as "./sub" (or "." for the directory itself);
// the directory as given when it cannot be related (a relative directory
// such as the default ".") or lies outside ("..").
std::string getPrettyProjectDir(std::string_view workingDir, std::string_view projectDir);

// Prints each planner log at its level (error, warning, debug for debug and
// trace, info), with `filename` = display directory + path (+ ":" + line
// when above 0) for a file context with a path. `projectDir` is "" for the
// commands that have no project.
void printPlannerLogs(Outputter& out,
                      const google::protobuf::RepeatedPtrField<kldr_proto::commander::service::v2::PlannerLog>& logs,
                      std::string_view projectDir);

}  // namespace keldra
