#include "cli/commands/commands.h"

namespace keldra {

using lib::Context;
using lib::Error;
using lib::cli::Command;

Error cmdTableCreateV2(const Seams&, const Context&, Command& cmd) { return not_available(cmd); }
Error cmdTableCreatePlanV2(const Seams&, const Context&, Command& cmd) { return not_available(cmd); }
Error cmdTableCreatePlanApplyV2(const Seams&, const Context&, Command& cmd) { return not_available(cmd); }
Error cmdTableDataImportV2(const Seams&, const Context&, Command& cmd) { return not_available(cmd); }
Error cmdTableCreateExternal(const Seams&, const Context&, Command& cmd) { return not_available(cmd); }

}  // namespace keldra

namespace keldra {

Error validateCreateExternal(const Seams&, const Context&, Command& cmd) {
  const bool has_metadata = !cmd.str("metadata-json-uri").empty();
  const bool has_patterns = !cmd.list("search-pattern").empty();
  if (has_metadata && has_patterns) return Error("cannot specify both --metadata-json-uri and --search-pattern");
  if (!has_metadata && !has_patterns) return Error("must specify either --metadata-json-uri or --search-pattern");
  return {};
}

}  // namespace keldra
