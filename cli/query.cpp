/*
 * Returns not_available(cmd) for the query command, ignoring the context.
 */
#include "cli/commands.h"

namespace keldra {

Error cmdQueryV2(const Context&, Command& cmd) { return not_available(cmd); }

}  // namespace keldra
