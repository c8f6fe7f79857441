// The code snapshot a run sends: the project's top-level model files, copied
// into a private staging directory and zipped in memory. Nothing here prints
// (debug lines go to the caller's callback) or leaves a staging directory behind.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/zip/zip_writer.h"

namespace keldra::run {

// Receives one debug line per archive entry: the message "Adding file to zip"
// and the entry's name (the attribute `filename`).
using SnapshotDebugFunc = std::function<void(std::string_view msg, std::string_view filename)>;

// Entry name -> whole content, as one archive will hold them.
using SnapshotFiles = std::map<std::string, std::string>;

// True for a top-level project entry that belongs in the snapshot: a name
// ending in ".py" or ".sql", or exactly "requirements.txt",
// "keldra_project.yml" or "keldra_project.yaml". Case-sensitive; the entry's
// kind is not looked at.
bool isSnapshotFile(std::string_view name);

struct snapshotPackager {
  SnapshotDebugFunc debug;  // may be empty

  // Copies every selected entry of `entries` (names in `projectDir`, in the
  // given order) into `stagingDir` and returns the staged paths. The first
  // copy failure is returned as it is; copies made before it stay staged.
  lib::Result<std::vector<std::string>> PackageSnapshot(const std::vector<std::string>& entries,
                                                        std::string_view projectDir, std::string_view stagingDir) const;

  // The zip archive of the staged files, each entry named by its path's base
  // name (a later path with the same base name replaces an earlier one),
  // Deflate-compressed at level 6, dated at the DOS epoch 1980-01-01 00:00:00
  // (the zip form of "no time"), without directory entries. No selected
  // files give the empty archive.
  lib::Result<std::string> PackageZip(const std::vector<std::string>& stagedPaths) const;

  // Adds every file to the archive with the properties above. The contents
  // are compressed here, on all processors when there is enough of them; the
  // archive keeps its own copy of the result, so `files` may go as soon as
  // this returns.
  lib::Error addFilesToZip(lib::zip::Writer& zw, const SnapshotFiles& files) const;
};

// Copies the bytes of `src` to `dst`, creating or truncating it (mode 0666
// before the umask). Open, read and write failures name the operation and
// path, e.g. "read /p/x.py: is a directory".
lib::Error copyFile(const std::string& src, const std::string& dst);

// The names in a directory, "." and ".." left out, sorted byte-wise.
lib::Result<std::vector<std::string>> readDirNames(const std::string& dir);

// A fresh directory "keldra-snapshot-XXXXXX" in $TMPDIR (or /tmp when unset),
// mode 0700, removed with everything in it by remove() or the destructor.
class StagingDir {
 public:
  static lib::Result<StagingDir> create();

  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&& other) noexcept;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();

  // Empty once removed. An interrupt handler may keep path().c_str() and
  // remove the directory itself, as long as this object is not moved.
  const std::string& path() const { return path_; }

  // Removes the directory tree; a second call does nothing.
  lib::Error remove();

 private:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace keldra::run
