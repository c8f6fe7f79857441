#include "cli/commands.h"

namespace keldra {

Error cmdTable(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdTableGet(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdTableRm(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdTableRevert(const Context&, Command& cmd) { return not_available(cmd); }

}  // namespace keldra
