// Identifiers and clock texts of the local service: random hashes and job
// ids from the kernel's random source, and the timestamps records carry.
#pragma once

#include <cstdint>
#include <string>

namespace keldra::local {

// `bytes` random bytes as lower-case hexadecimal.
std::string randomHex(size_t bytes);
// A random (version 4) UUID: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string newUuid();
// Now as "2024-01-15T10:30:00Z".
std::string nowRfc3339();
int64_t nowMs();
int64_t nowNs();

}  // namespace keldra::local
