// POSIX path arithmetic as Go's path/filepath does it on Unix: Clean, Join,
// Dir, Base, Abs and Rel. Pure text work except absPath, which reads the working
// directory; nothing here touches the files the paths name.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace lib::fs {

// filepath.Clean: one slash between elements, no "." elements, ".." resolved
// lexically (and dropped at the root); "" becomes ".".
std::string cleanPath(std::string_view p);
// filepath.Join of two elements: empty elements are ignored, the result is
// cleaned; "" when both are empty.
std::string joinPath(std::string_view a, std::string_view b);
// filepath.Dir: everything but the last element, cleaned ("." without a slash).
std::string dirPath(std::string_view p);
// filepath.Base: the last element, trailing slashes ignored ("." for "", "/" for "/").
std::string basePath(std::string_view p);
// filepath.Abs: a relative path joined to the working directory, then cleaned.
lib::Result<std::string> absPath(std::string_view p);
// filepath.Rel: `target` relative to `base`, both cleaned first. Fails with
// Go's text ("Rel: can't make <target> relative to <base>") when one is
// absolute and the other not, or when `base` climbs above where `target` can follow.
lib::Result<std::string> relPath(std::string_view base, std::string_view target);

}  // namespace lib::fs
