// A zip archive written into memory from entries whose data is already
// compressed (raw Deflate, method 8) or stored (method 0): local headers, the
// data, the central directory and the end record, readable by any unzip. It
// knows nothing of files or compression, never writes Zip64 records (an
// archive needing them is refused) and never writes directory entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace lib::zip {

inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflated = 8;

// The DOS date of 1980-01-01, the earliest the format holds; with a time of
// 0 it is what readers assume for an entry without a time of its own.
inline constexpr uint16_t kDosEpochDate = (1 << 5) | 1;

struct Entry {
  std::string name;  // as stored; UTF-8 names are flagged as such
  uint16_t method = kDeflated;
  std::string_view data;  // the entry's bytes as stored (compressed for kDeflated)
  uint64_t size = 0;      // uncompressed size
  uint32_t crc = 0;       // CRC-32 of the uncompressed bytes
  uint16_t dosTime = 0;
  uint16_t dosDate = kDosEpochDate;
};

class Writer {
 public:
  // Appends the entry (its local header and data). Fails, leaving the
  // archive as it was, when a size or offset would need Zip64 or the name
  // is longer than 65535 bytes.
  lib::Error add(const Entry& e);
  // The central directory and end record; the archive's bytes. The writer is
  // empty afterwards.
  lib::Result<std::string> finish();

 private:
  struct Central {
    std::string name;
    uint16_t flags, method, dosTime, dosDate;
    uint32_t crc, compressed, size, offset;
  };
  std::string out_;
  std::vector<Central> entries_;
};

}  // namespace lib::zip
