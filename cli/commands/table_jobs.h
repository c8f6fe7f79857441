// What the table-import commands (create-plan, create-plan-apply, create,
// import, create-external) share besides the job event stream: the --arg
// pairs, the log processors of their four jobs, and the rules of plan files
// (where one may be saved, how one is read and written). Nothing here talks to
// a service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/frame/event_stream.h"
#include "cli/frame/output.h"
#include "cli/frame/terminal.h"
#include "kldr_proto/commander/service/v2/runner_events.pb.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"

namespace keldra {

// ---------------------------------------------------------------- --arg

// Each value split at "=" into exactly two parts (else "invalid argument
// format for --arg flag: %q"), key and value trimmed, a later key replacing an
// earlier one.
lib::Result<std::map<std::string, std::string>> getArgPairVals(const std::vector<std::string>& values);
// The command's --arg values as getArgPairVals reads them (the profile's
// stored job arguments are not used by these commands).
lib::Result<std::map<std::string, std::string>> addInlineArgsToConfig(const lib::cli::Command& cmd);

// ---------------------------------------------------------------- processors

// The planning job: the plan it reported, whether it can be applied as it is,
// and the files it would import. A job that ends any other way than with a
// plan is an error.
class TableCreatePlanState final : public LogProcessor {
 public:
  TableCreatePlanState(Outputter& out, Terminal& term, std::string searchString)
      : LogProcessor(out), term_(term), searchString_(std::move(searchString)) {}

  lib::Result<bool> ProcessLog(const lib::Context& ctx,
                               const kldr_proto::commander::service::v2::RunnerEvent& event) override;

  std::string PlanYAML;
  bool CanAutoApply = false;
  std::vector<std::string> FilesToBeImported;
  // True once the done event brought a plan.
  bool planned = false;

 private:
  Terminal& term_;
  std::string searchString_;
};

// The apply job: done with its apply-done event or its completion.
class ApplyImportPlanState final : public LogProcessor {
 public:
  ApplyImportPlanState(Outputter& out, Terminal& term) : LogProcessor(out), term_(term) {}
  lib::Result<bool> ProcessLog(const lib::Context& ctx,
                               const kldr_proto::commander::service::v2::RunnerEvent& event) override;

 private:
  Terminal& term_;
};

// The data-import job: only its completion counts.
class TableDataImportState final : public LogProcessor {
 public:
  TableDataImportState(Outputter& out, Terminal& term) : LogProcessor(out), term_(term) {}
  lib::Result<bool> ProcessLog(const lib::Context& ctx,
                               const kldr_proto::commander::service::v2::RunnerEvent& event) override;

 private:
  Terminal& term_;
};

// The external-table job: only its completion counts.
class ExternalTableCreateState final : public LogProcessor {
 public:
  ExternalTableCreateState(Outputter& out, Terminal& term) : LogProcessor(out), term_(term) {}
  lib::Result<bool> ProcessLog(const lib::Context& ctx,
                               const kldr_proto::commander::service::v2::RunnerEvent& event) override;

 private:
  Terminal& term_;
};

// ---------------------------------------------------------------- plan files

// The most a plan file may hold. The planning job's reply is bounded by the
// connection's receive limit (12 MiB); an edited plan gets room to grow.
inline constexpr size_t kMaxPlanBytes = size_t{64} << 20;

// The checks of a --save-plan path before any job is submitted: not empty;
// its folder exists and is a folder; and the file itself can be written
// there (not a folder, not read-only, the folder writable), so a planning
// job is never run for a plan that could not be saved.
lib::Error checkSavePlan(const std::string& path);

// Replaces the plan file atomically with owner-only permissions (0600, also
// for a file that existed with others), so no half-written plan is ever left.
lib::Error writePlanFile(const std::string& path, std::string_view plan);

// The plan file's whole content: a regular file of at most kMaxPlanBytes that
// holds text (UTF-8 without NUL bytes); an empty file is returned as such.
lib::Result<std::string> readPlanFile(const std::string& path);

// What a plan says about its table, read best-effort from its top-level
// lines `table_name: ...`, `namespace: ...` and `branch_name: ...` (empty when
// absent or not text). Used for display only.
struct PlanTable {
  std::string name;
  std::string ns;
  std::string branch;
};
PlanTable planTable(std::string_view planYAML);

}  // namespace keldra
