#include "cli/commands.h"

namespace keldra {

Error cmdTag(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdTagCreate(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdTagRm(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdTagRename(const Context&, Command& cmd) { return not_available(cmd); }

}  // namespace keldra
