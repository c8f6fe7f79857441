// Durations as text with the output of Go's time.Duration.String(), which is
// also what %v prints for a duration in messages and logs.
#pragma once

#include <chrono>
#include <string>

namespace lib {

// "1.5s", "150ms", "1.5µs", "2m0s", "1h0m0s", "0s"; negative with a "-".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace lib
