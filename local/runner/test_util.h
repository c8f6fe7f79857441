// Test helpers for the local runner: zip archives of named files (Deflate or
// stored), made the way the run command makes its snapshots.
#pragma once

#include <libdeflate.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/zip/zip_writer.h"

namespace keldra::local::testing {

inline std::string makeZip(const std::vector<std::pair<std::string, std::string>>& files, bool deflate = true) {
  lib::zip::Writer w;
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<std::string> keep;
  for (const auto& [name, content] : files) {
    lib::zip::Entry e;
    e.name = name;
    e.size = content.size();
    e.crc = libdeflate_crc32(0, content.data(), content.size());
    if (deflate) {
      std::string out(libdeflate_deflate_compress_bound(c, content.size()), '\0');
      out.resize(libdeflate_deflate_compress(c, content.data(), content.size(), out.data(), out.size()));
      keep.push_back(std::move(out));
      e.method = lib::zip::kDeflated;
    } else {
      keep.push_back(content);
      e.method = lib::zip::kStored;
    }
    e.data = keep.back();
    w.add(e);
  }
  libdeflate_free_compressor(c);
  auto z = w.finish();
  return z ? *z : std::string();
}

}  // namespace keldra::local::testing
