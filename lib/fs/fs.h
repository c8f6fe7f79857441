// Files and folders the program keeps its own state in (profiles, project
// files): whole-file reads, crash-safe replacement, mkdir -p, and errors worded
// like Go's os package. Never logs or throws, and never leaves a temporary
// file behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace lib::fs {

// The kind of every error made by osError; its code() is the errno.
inline constexpr std::string_view kOsErrorKind = "OSError";

// How the reason of an operating-system error reads.
enum class Wording {
  kGo,    // Go's lower-case texts: "no such file or directory"
  kLibc,  // the C library's: "No such file or directory"
};

// "<op> <path>: <reason>", or "<op>: <reason>" without a path, with kind
// kOsErrorKind and the errno as code().
lib::Error osError(std::string_view op, std::string_view path, int err, Wording wording = Wording::kGo);
// True when the error, or one it wraps, is an operating-system ENOENT.
bool isNotExist(const lib::Error& e);

// True when the path can be queried for status (stat, following links).
bool pathExists(const std::string& path);

struct ReadOptions {
  // A file longer than this many bytes fails to read; 0 means no limit.
  size_t maxBytes = 0;
  Wording wording = Wording::kGo;
  // Refuse anything but a regular file ("<path> is not a regular file"): a
  // FIFO would block the read and a device might never end it.
  bool regularOnly = false;
};
// The whole content of a file ("open <path>: ...", "read <path>: ..." on failure).
lib::Result<std::string> readFile(const std::string& path, ReadOptions opts = {});

struct WriteOptions {
  // The mode of a file that did not exist, set exactly (the umask does not apply).
  mode_t mode = 0600;
  // An existing file keeps its mode and, where allowed, its owner. False gives
  // it `mode` too, for files that must never be readable by others.
  bool keepMode = true;
  Wording wording = Wording::kGo;
};
// Replaces the file's content atomically: a temporary file in the same folder
// is written, flushed to disk and renamed over the target, so a crash or a
// full disk leaves the old content or the new, never a mix. A symbolic link
// is written through (the link stays, its target gets the content). The
// temporary file never survives a failure.
lib::Error writeFileAtomic(const std::string& path, std::string_view data, WriteOptions opts = {});

// mkdir -p: creates the folder and any missing parents with `mode` (less the
// umask); an existing folder is fine, an existing non-folder is an error.
lib::Error mkdirAll(const std::string& path, mode_t mode, Wording wording = Wording::kGo);

}  // namespace lib::fs
