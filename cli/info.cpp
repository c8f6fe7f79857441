/*
 * Answers the info command with whatever not_available returns for it.
 */
#include "cli/commands.h"

namespace keldra {

Error cmdInfo(const Context&, Command& cmd) { return not_available(cmd); }

}  // namespace keldra
