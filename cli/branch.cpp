/*
 * Answers the branch commands and the top-level checkout alike: a handler passes its command to
 * not_available and returns the resulting error. The context parameter is left unnamed because
 * none of the handlers reads it.
 */
#include "cli/commands.h"

namespace keldra {

Error cmdBranch(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdBranchGet(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdBranchCreate(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdBranchRm(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdBranchCheckout(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdBranchDiff(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdBranchMerge(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdBranchRename(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdCheckout(const Context&, Command& cmd) { return not_available(cmd); }

}  // namespace keldra
