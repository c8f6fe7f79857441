// The optional pager: `sh -c <core.pager>` fed through a pipe that replaces
// the process's standard output. Standard error is never paged.
#pragma once

#include <functional>
#include <optional>

#include "cli/frame/config_file.h"
#include "lib/base/error.h"

namespace keldra {

using CleanupFn = std::function<void()>;

// Starts the configured pager, if any; the returned action closes the pipe
// and waits for the pager to exit.
lib::Result<CleanupFn> setupPager(const std::optional<Config>& cfg);

}  // namespace keldra
