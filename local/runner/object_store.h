// The local stand-in for object storage: s3://bucket/path names the file
// <root>/bucket/path. A search may end in a file, a folder (its files) or a
// pattern with "*", "?" or "[...]" in its last part. Nothing outside the root
// is ever read: "." and ".." are refused and links are followed only when
// they stay inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace keldra::local {

struct StoredFile {
  std::string uri;   // s3://bucket/path
  std::string path;  // on disk
  int64_t size = 0;
};

lib::Result<std::vector<StoredFile>> findFiles(const std::string& root, const std::string& search,
                                               size_t maxFiles = 10000);

// The file kinds a search can meet.
enum class FileKind { Csv, Tsv, Parquet, Other };
FileKind fileKind(const std::string& uri);

}  // namespace keldra::local
