// OpenSSL opened on first use (see ssl_shim.cpp). Programs call OpenSSL as
// usual; these are for tests.
#pragma once

namespace lib::ssl_shim {

// The shared library the entry points open.
inline constexpr const char* kLibrary = "libssl.so.3";

// Opens `name` instead; only before the first OpenSSL call.
void useLibraryForTesting(const char* name);

// Whether an OpenSSL function has been called (and the library opened).
bool loaded();

}  // namespace lib::ssl_shim
