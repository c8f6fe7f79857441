/*
 * Answers the commits command with the result of not_available alone.
 */
#include "cli/commands.h"

namespace keldra {

Error cmdCommits(const Context&, Command& cmd) { return not_available(cmd); }

}  // namespace keldra
