/*
 * Returns not_available(cmd) for both run and re-run, ignoring the context.
 */
#include "cli/commands.h"

namespace keldra {

Error cmdCodeSnapshotRunV2(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdCodeSnapshotReRunV2(const Context&, Command& cmd) { return not_available(cmd); }

}  // namespace keldra
