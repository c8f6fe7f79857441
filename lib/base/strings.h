// Go-style text helpers (strings.TrimSpace, Split, Cut, Join) and environment
// look-up, shared by every layer. Pure functions; nothing here allocates more
// than its result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lib {

// Removes surrounding white space as Go's strings.TrimSpace does (ASCII and
// Unicode spaces).
std::string trim(std::string_view s);
std::string toLower(std::string_view s);
// Go's strings.ToUpper: every rune to its upper case (Unicode's simple
// mapping); in non-ASCII text each invalid UTF-8 byte becomes U+FFFD.
std::string toUpper(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool contains(std::string_view s, std::string_view part);
// Splits at every occurrence of sep (Go's strings.Split).
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits at the first occurrence of sep; false when sep is absent.
bool cut(std::string_view s, std::string_view sep, std::string* before, std::string* after);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The variable's value in *out; false when it is not set (set but empty is true).
bool lookupEnv(const char* name, std::string* out);

}  // namespace lib
