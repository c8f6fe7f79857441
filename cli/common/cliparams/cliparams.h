// Parameters shared by several commands that are plain data: the commit log's
// layout names, in their fixed order, and the strict check of a name.
// Nothing here prints or talks to a service.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace keldra::cliparams {

// The commit log's layouts, in the order of kCommitPrettyNames.
enum class CommitPretty { Oneline, Short, Medium, Full, Fuller };

inline constexpr std::array<std::string_view, 5> kCommitPrettyNames = {"oneline", "short", "medium", "full", "fuller"};

// The names joined by ", " (as the --pretty help text lists them).
std::string CommitPrettyList();

// The layout of a name; the match is exact and case-sensitive. Anything else
// fails with "unsupported pretty type: %q".
lib::Result<CommitPretty> GetCommitPretty(std::string_view name);

}  // namespace keldra::cliparams
