/*
 * Supplies the two errors: one shared static object returned by reference, and one built per call
 * from the command's full name.
 */
#include "cli/frame/errors.h"

#include "lib/base/format.h"

namespace keldra {

const lib::Error& alreadyHandled() {
  static const lib::Error e("already handled", "AlreadyHandled");
  return e;
}

lib::Error notAvailable(const lib::cli::Command& cmd) {
  return lib::errorf("%q is not available yet in this version of keldra", cmd.full_name());
}

}  // namespace keldra
