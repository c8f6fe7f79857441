// keldra-local's zip reader on hostile archives (a run's code snapshot comes
// from the client). Limits are small so a lying size shows as an error, not
// as memory; an archive that reads must, written again with the program's
// own zip writer, read back to the same entries.
#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/zip/zip_writer.h"
#include "local/runner/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  keldra::local::ZipLimits limits{64, size_t{1} << 20, size_t{4} << 20};
  auto entries = keldra::local::readZip(archive, limits);
  if (!entries) return 0;
  size_t total = 0;
  for (const auto& e : *entries) total += e.content.size();
  if (entries->size() > limits.maxEntries || total > limits.maxTotalBytes) std::abort();
  lib::zip::Writer w;
  for (const auto& e : *entries) {
    lib::zip::Entry z;
    z.name = e.name;
    z.method = lib::zip::kStored;
    z.data = e.content;
    z.size = e.content.size();
    z.crc = static_cast<uint32_t>(libdeflate_crc32(0, e.content.data(), e.content.size()));
    if (w.add(z)) return 0;
  }
  auto again = w.finish();
  if (!again) return 0;
  auto back = keldra::local::readZip(*again, limits);
  if (!back || back->size() != entries->size()) std::abort();
  for (size_t i = 0; i < back->size(); ++i)
    if ((*back)[i].name != (*entries)[i].name || (*back)[i].content != (*entries)[i].content) std::abort();
  return 0;
}
