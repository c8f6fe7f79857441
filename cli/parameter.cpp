/*
 * Returns not_available(cmd) for the parameter list, rm and set actions; only validateParameterSet
 * makes a check of its own.
 */
#include "cli/commands.h"

namespace keldra {

Error parameterListAction(const Context&, Command& cmd) { return not_available(cmd); }
Error parameterRmAction(const Context&, Command& cmd) { return not_available(cmd); }
Error parameterSetAction(const Context&, Command& cmd) { return not_available(cmd); }

}  // namespace keldra

namespace keldra {

Error validateParameterSet(const Context&, Command& cmd) {
  // Only the combination is refused; giving one flag or neither passes.
  if (cmd.flag("required") && cmd.flag("optional")) {
    return Error("cannot set a parameter as both required and optional");
  }
  return {};
}

}  // namespace keldra
