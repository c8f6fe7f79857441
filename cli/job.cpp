#include "cli/commands.h"

namespace keldra {

Error cmdJobList(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdJobGet(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdJobLogs(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdJobStop(const Context&, Command& cmd) { return not_available(cmd); }

}  // namespace keldra
