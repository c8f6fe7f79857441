// libcurl, opened on its first use rather than at every start of the program.
// The shim defines the libcurl functions listed in curl_functions.h and
// forwards each call to the system's library. It never makes a missing
// library or function fatal: such a call fails the way libcurl reports a
// failed initialisation, and the caller's error path takes over.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace lib::curlshim {

// The shared libraries tried, in order, when libcurl is first needed.
inline constexpr std::array<const char*, 3> kLibraries = {"libcurl.so.4", "libcurl.so", "libcurl-gnutls.so.4"};

// The listed functions the opened library lacks (every one of them when no
// library could be opened). Opens the library if nothing has yet.
std::vector<std::string_view> missingFunctions();

// Opens the first of `libraries` that loads and forwards every later call to
// it; for tests only. A table replaced here stays valid for calls already in
// flight.
void reopenForTesting(std::span<const char* const> libraries);

}  // namespace lib::curlshim
