// `version`: the version text alone on standard output.
#include "cli/frame/version.h"

#include "cli/commands/commands.h"

namespace keldra {

lib::Error cmdVersion(const Seams& s, const lib::Context&, lib::cli::Command&) {
  s.terminal.write(versionText() + "\n");
  return {};
}

CommandPtr versionCommand(const Seams& s) {
  return command("version", {}, "Show the version of the Keldra CLI", {}, {}, bind(s, cmdVersion));
}

}  // namespace keldra
