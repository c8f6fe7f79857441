/*
 * Answers the three namespace commands with the result of not_available(cmd); the context goes
 * unused.
 */
#include "cli/commands.h"

namespace keldra {

Error cmdNamespace(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdNamespaceCreate(const Context&, Command& cmd) { return not_available(cmd); }
Error cmdNamespaceRm(const Context&, Command& cmd) { return not_available(cmd); }

}  // namespace keldra
