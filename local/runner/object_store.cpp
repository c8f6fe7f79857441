/*
 * Turns an S3-style search into a sorted list of regular files under a local root. The text of the
 * search is checked before the disk is touched, then each candidate is resolved through its links
 * and kept only if it still lies under the root. A malformed search is an error, whereas a missing
 * file or folder is an empty list. File kinds are told from the extension alone, without opening
 * the file.
 */
#include "local/runner/object_store.h"

#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace keldra::local {

namespace {

bool hasGlob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

std::string lowerExt(const std::string& uri) {
  std::string base = uri.substr(uri.rfind('/') + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = base.substr(dot);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

FileKind fileKind(const std::string& uri) {
  std::string ext = lowerExt(uri);
  if (ext == ".csv" || ext == ".txt") return FileKind::Csv;
  if (ext == ".tsv") return FileKind::Tsv;
  if (ext == ".parquet" || ext == ".pq") return FileKind::Parquet;
  return FileKind::Other;
}

lib::Result<std::vector<StoredFile>> findFiles(const std::string& root, const std::string& search, size_t maxFiles) {
  const std::string s = lib::trim(search);
  if (!s.starts_with("s3://")) return lib::fail(lib::errorf("search string must be an S3 path: %q", s));
  std::vector<std::string> parts = lib::split(s.substr(5), "/");
  // A trailing slash leaves an empty last part: "b/sales/" splits into "b", "sales" and "". It is
  // removed here, before the loop that refuses empty parts.
  bool folder = !parts.empty() && parts.back().empty();
  if (folder) parts.pop_back();
  if (parts.empty() || parts[0].empty()) return lib::fail(lib::errorf("%q names no bucket", s));
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string::npos) {
      return lib::fail(lib::errorf("%q is not a plain object path (empty, \".\" or \"..\" parts)", s));
    }
    if (hasGlob(p) && i + 1 != parts.size()) {
      return lib::fail(lib::errorf("%q: wildcards work only in the last part of the path", s));
    }
  }
  char realRoot[PATH_MAX];
  if (realpath(root.c_str(), realRoot) == nullptr) return lib::fail(lib::errorf("cannot read %s", root));
  // The slash at the end matters: without it a root /data/s3 would also accept /data/s3x/file.
  const std::string rootPrefix = std::string(realRoot) + "/";

  std::string pattern;
  if (hasGlob(parts.back())) {
    pattern = parts.back();
    parts.pop_back();
    folder = true;
  }
  std::string rel = lib::join(parts, "/");
  std::string base = std::string(realRoot) + "/" + rel;
  std::vector<StoredFile> out;
  // Adds one candidate, or passes over it without an error if it is unresolvable, outside the root
  // or not a regular file. The URI keeps the name that was searched, while the path is the
  // resolved one. Exceeding maxFiles is an error, so a caller does not mistake a cut list for a
  // full one.
  auto add = [&](const std::string& path, const std::string& relPath) -> lib::Error {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) return {};
    std::string r = real;
    if (!r.starts_with(rootPrefix)) return {};  // a link leading outside
    struct stat st {};
    if (stat(real, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (out.size() >= maxFiles) return lib::errorf("%q matches more than %d files", s, static_cast<int64_t>(maxFiles));
    out.push_back(StoredFile{"s3://" + relPath, r, static_cast<int64_t>(st.st_size)});
    return {};
  };
  struct stat st {};
  if (!folder && stat(base.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (lib::Error e = add(base, rel)) return lib::fail(e);
    return out;
  }
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(opendir(base.c_str()));
  if (!dir) return out;  // nothing there: no files match
  std::vector<std::string> names;
  while (dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // FNM_PERIOD keeps "*" from matching names that begin with a dot; a plain folder search has no
    // pattern and does include them.
    if (!pattern.empty() && fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    names.push_back(std::move(name));
  }
  // readdir promises no order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (lib::Error e = add(base + "/" + name, rel + "/" + name)) return lib::fail(e);
  }
  return out;
}

}  // namespace keldra::local
