// Pipeline runs: `run` submits the project's snapshot and follows the job;
// `rerun` runs a previous job's snapshot again.
#include "cli/commands/commands.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

namespace {

const char* const kTransactionUsage =
    "Run the dag as a transaction. Will create a temporary branch where models are materialized. Once all models "
    "succeed, it will be merged to branch in which this run is happenning in";
const char* const kRunnerNodeUsage =
    "Node to run the job on. If not set, the job will be run on the default node for the project.";
const char* const kRunNamespaceUsage =
    "Namespace to run the job in. If not set, the job will be run in the default namespace for the project.";

}  // namespace

Error cmdCodeSnapshotRunV2(const Seams&, const Context&, Command& cmd) { return not_available(cmd); }
Error cmdCodeSnapshotReRunV2(const Seams&, const Context&, Command& cmd) { return not_available(cmd); }

// ---------------------------------------------------------------- definition

CommandPtr runCommand(const Seams& s) {
  return command(
      "run", {}, "Execute a keldra run", {},
      {
          jobArgsFlag(),
          textFlag("project-dir", {"p"}, kProjectDirUsage, "."),
          textFlag("cache", {}, "Set the cache mode. [on, off]"),
          switchFlag("summary-no-trunc", {}, "Do not truncate summary output"),
          textFlag("preview", {}, "Set the preview mode. [on, off, head, tail]"),
          textFlag("strict", {}, "Exit upon encountering runtime warnings (e.g., invalid column output)"),
          textFlag("runner-node", {}, kRunnerNodeUsage, "keldra-runner"),
          listFlag("param", {}, "Set a parameter for the job. Format: key=value. Can be used multiple times."),
          textFlag("namespace", {"n"}, kRunNamespaceUsage),
          textFlag("ref", {"r"}, "Ref or branch name from which to run the job."),
          switchFlag("dry-run", {}, "Dry run the job without materializing any models."),
          textFlag("transaction", {"t"}, kTransactionUsage),
          switchFlag("detach", {"d"}, "Run the job in the background instead of streaming logs"),
          priorityFlag(),
      },
      bind(s, cmdCodeSnapshotRunV2));
}

CommandPtr rerunCommand(const Seams& s) {
  return command("rerun", {}, "Re-execute a previous keldra run", {},
                 {
                     required(textFlag("job-id", {"id"}, "Run ID to re-run")),
                     jobArgsFlag(),
                     switchFlag("summary-no-trunc", {}, "Do not truncate summary output"),
                     textFlag("preview", {}, "Set the preview mode. [on, off, head, tail]"),
                     textFlag("strict", {"s"}, "Exit upon encountering runtime warnings (e.g., invalid column output)"),
                     textFlag("runner-node", {}, kRunnerNodeUsage, "keldra-runner"),
                     textFlag("namespace", {"n"}, kRunNamespaceUsage),
                     textFlag("ref", {"r"}, "Ref or branch name from which to run the job."),
                     textFlag("cache", {}, "Set the cache mode. [on, off]"),
                     switchFlag("dry-run", {}, "Dry run the job without materializing any models."),
                     textFlag("transaction", {"t"}, kTransactionUsage),
                 },
                 bind(s, cmdCodeSnapshotReRunV2));
}

}  // namespace keldra
