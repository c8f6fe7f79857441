// Tables from files in the local stand-in for object storage: s3://bucket/path
// is <data-dir>/s3/bucket/path, and a "*" or "?" in the last part of the path
// matches file names. A plan reads the CSV files, infers the columns (whole
// numbers, decimals, true/false, else text) and lists conflicts when the files
// disagree on their columns; applying a plan loads the files into a new table
// in one commit; an import appends the rows of more files to a table in one
// commit. Parquet files are refused: they are not supported locally.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "local/runner/runner.h"

namespace keldra::local {

struct TablePlanInput {
  std::string branch;  // resolved: the request's branch, else "main"
  std::string ns;
  std::string table;
  std::string search;
  bool replace = false;
  std::optional<std::string> partitionedBy;
};

// A plan as applied: what the plan text says.
struct ApplyPlan {
  std::string branch;
  std::string ns;
  std::string table;
  bool replace = false;
  std::vector<std::string> files;  // s3:// addresses
  std::vector<Column> columns;
  std::vector<std::string> conflicts;
};

struct ImportInput {
  std::string branch;
  std::string ns;
  std::string table;
  std::string search;
  bool importDuplicates = false;
  bool bestEffort = false;
  bool continueOnError = false;
};

struct ExternalInput {
  std::string branch;
  std::string ns;
  std::string table;
  std::vector<std::string> uris;
  bool overwrite = false;
};

std::expected<TablePlanInput, PlanError> checkTablePlan(const std::optional<std::string>& branch,
                                                        const std::optional<std::string>& ns, const std::string& table,
                                                        const std::string& search, bool replace,
                                                        const std::optional<std::string>& partitionedBy,
                                                        CatalogStore& catalog);
JobOutcome runTableCreatePlan(const TablePlanInput& in, RunnerDeps& deps, JobContext& job);

// Reads a plan's text; an unreadable plan is refused before any job runs.
std::expected<ApplyPlan, PlanError> parsePlan(const std::string& yaml);
std::string planYaml(const ApplyPlan& plan);
JobOutcome runTableCreatePlanApply(const ApplyPlan& plan, RunnerDeps& deps, JobContext& job);

std::expected<ImportInput, PlanError> checkImport(const std::optional<std::string>& branch,
                                                  const std::optional<std::string>& ns, const std::string& table,
                                                  const std::string& search, CatalogStore& catalog);
JobOutcome runTableDataImport(const ImportInput& in, RunnerDeps& deps, JobContext& job);

std::expected<ExternalInput, PlanError> checkExternal(const std::optional<std::string>& branch,
                                                      const std::optional<std::string>& ns, const std::string& table,
                                                      const std::vector<std::string>& uris, CatalogStore& catalog);
JobOutcome runExternalTableCreate(const ExternalInput& in, RunnerDeps& deps, JobContext& job);

}  // namespace keldra::local
