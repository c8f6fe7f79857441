// POSIX path arithmetic as Go's path/filepath does it: purely textual (no
// file system access), so results are the same whatever exists on disk.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace lib::filepath {

// Shortest equivalent path: "." elements and repeated slashes dropped, ".."
// resolved against the element before it; "" becomes ".".
std::string clean(std::string_view p);
// The non-empty elements joined with "/" and cleaned; "" when both are empty.
std::string join(std::string_view a, std::string_view b);
// `target` relative to `base`, both cleaned first. Fails with Go's text
// ("Rel: can't make <target> relative to <base>") when one is absolute and
// the other not, or when `base` climbs above where `target` can follow.
Result<std::string> rel(std::string_view base, std::string_view target);

}  // namespace lib::filepath
