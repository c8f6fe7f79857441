// Reads a zip archive held in memory (a run's code snapshot): stored and
// Deflate entries, checked against their CRC. Every size the archive states
// is checked against the bytes at hand and against fixed limits before
// anything is allocated, so a hostile archive yields an error, not a crash
// or a memory blow-up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace keldra::local {

struct ZipEntry {
  std::string name;
  std::string content;
};

struct ZipLimits {
  size_t maxEntries = 10000;
  size_t maxEntryBytes = size_t{64} << 20;
  size_t maxTotalBytes = size_t{256} << 20;
};

lib::Result<std::vector<ZipEntry>> readZip(std::string_view archive, ZipLimits limits = {});

}  // namespace keldra::local
