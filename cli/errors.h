// The already-handled error: returned by a command that has reported its own
// failure; the exit handler prints nothing more for it.
#pragma once

#include "lib/base/error.h"

namespace keldra {

const lib::Error& already_handled();

}  // namespace keldra
