// Small text helpers shared by the commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldra {

// Removes surrounding white space as Go's strings.TrimSpace does (ASCII and
// Unicode spaces).
std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool contains(std::string_view s, std::string_view part);
// Splits at every occurrence of sep (Go's strings.Split).
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits at the first occurrence of sep; false when sep is absent.
bool cut(std::string_view s, std::string_view sep, std::string* before, std::string* after);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Environment variable value, or nullopt-like empty + found flag.
bool getenv_str(const char* name, std::string* out);

}  // namespace keldra
