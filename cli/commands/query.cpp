#include "cli/commands/commands.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

Error cmdQueryV2(const Seams&, const Context&, Command& cmd) { return not_available(cmd); }

// ---------------------------------------------------------------- definition

CommandPtr queryCommand(const Seams& s) {
  return command(
      "query", {}, "Run an SQL query", {{"SQL", "[SQL]"}},
      {
          switchFlag("no-trunc", {}, "Do not truncate output"),
          textFlag("cache", {}, "Set the cache mode. [on, off]"),
          textFlag("file", {"f"}, "read query from file"),
          jobArgsFlag(),
          textFlag("ref", {"r"}, "Ref or branch name to run query against."),
          intFlag(lib::cli::FlagKind::Int, "max-rows", {},
                  "Limit number of returned rows. (use --all-rows to disable this)", "10"),
          textFlag("namespace", {"n"},
                   "Namespace to run the query in. If not set, the query will be run in the default namespace "
                   "for your account."),
          switchFlag("all-rows", {}, "Do not limit returned rows. Supercedes --max-rows"),
          priorityFlag(),
      },
      bind(s, cmdQueryV2));
}

}  // namespace keldra
