// Logging and tracing set-up for an invocation, the vendor key per
// environment, command spans and trace links.
#pragma once

#include <functional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace keldra {

using ShutdownFn = std::function<void()>;

// Installs the structured logger (thresholds from KLDR_DEBUG / KLDR_VERBOSE).
void setup_logger();

}  // namespace keldra
