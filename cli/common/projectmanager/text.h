// Small text and file-system helpers for the project file: Go-style white-space
// trimming, POSIX path cleaning, Go-style operating-system error texts and an
// atomic file replacement. Internal to this module; nothing here logs or throws.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace keldra::projectmanager::detail {

// Go's unicode.IsSpace for one code point.
bool isSpaceRune(char32_t r);
// Go's strings.TrimSpace: trims Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// filepath.Clean, Join, Dir and Base on POSIX paths.
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);
std::string dirPath(std::string_view p);
std::string basePath(std::string_view p);
// filepath.Abs: joins a relative path to the working directory and cleans it.
lib::Result<std::string> absPath(std::string_view p);

// "<op> <path>: <reason>" with Go's lower-case errno texts ("is a directory").
lib::Error osError(std::string_view op, std::string_view path, int err);

// True when the path can be queried for status (stat, following links).
bool pathExists(const std::string& path);
// The whole content of a file.
lib::Result<std::string> readFile(const std::string& path);
// Replaces the file's content atomically: a temporary file in the same
// directory is written, flushed to disk and renamed over the target. An
// existing file keeps its mode; a new one gets `new_mode`. The temporary file
// never survives a failure.
lib::Error writeFileAtomic(const std::string& path, std::string_view data, mode_t new_mode);

}  // namespace keldra::projectmanager::detail
