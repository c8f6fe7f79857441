// Errors every command may return: the already-handled error (a command that
// has reported its own failure; the exit handler prints nothing more for it)
// and the error of a command that is not built yet.
#pragma once

#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"

namespace keldra {

const lib::Error& alreadyHandled();
lib::Error notAvailable(const lib::cli::Command& cmd);

}  // namespace keldra
