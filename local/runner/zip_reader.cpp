/*
 * Reads a zip archive back to front: it finds the end record, follows it to the central directory,
 * and from each directory entry jumps to the local header and the packed bytes. Sizes, method and
 * CRC come from the central directory; the local header serves to find where the data starts. The
 * first fault ends the whole read with an error, so a caller gets either every file or none.
 */
#include "local/runner/zip_reader.h"

#include <libdeflate.h>

#include <cstdint>
#include <memory>

#include "lib/base/format.h"

namespace keldra::local {

namespace {

// Zip numbers are little-endian: bytes 0x34 0x12 give 0x1234. The casts through unsigned char keep
// bytes above 0x7F from being sign-extended. Callers must have checked that the bytes are in
// range.
uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(u16(b, at)) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}

lib::Error bad(std::string_view what) {
  return lib::Error("the snapshot is not a readable zip archive: " + std::string(what));
}

}  // namespace

lib::Result<std::vector<ZipEntry>> readZip(std::string_view z, ZipLimits limits) {
  constexpr size_t kEocd = 22;
  if (z.size() < kEocd) return lib::fail(bad("too short"));
  // The end record sits in the last 64 KiB + 22 bytes (its comment is at most 64 KiB).
  size_t from = z.size() >= kEocd + 0xFFFF ? z.size() - kEocd - 0xFFFF : 0;
  size_t eocd = std::string_view::npos;
  // Searches backwards so that the last signature wins; the first position tried is 22 bytes
  // before the end, where a record without a comment sits.
  for (size_t i = z.size() - kEocd + 1; i-- > from;) {
    if (u32(z, i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return lib::fail(bad("no end of central directory"));
  size_t count = u16(z, eocd + 10);
  size_t cdSize = u32(z, eocd + 12);
  size_t cdOffset = u32(z, eocd + 16);
  if (count == 0xFFFF || cdOffset == 0xFFFFFFFF) return lib::fail(bad("zip64 archives are not supported"));
  if (count > limits.maxEntries) return lib::fail(bad("too many entries"));
  // Written as a subtraction because cdOffset is already known to be at most eocd, so nothing can
  // wrap.
  if (cdOffset > eocd || cdSize > eocd - cdOffset) return lib::fail(bad("central directory out of bounds"));

  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!inflater) return lib::fail(lib::Error("out of memory"));
  std::vector<ZipEntry> out;
  size_t total = 0;
  size_t p = cdOffset;
  const size_t cdEnd = cdOffset + cdSize;
  for (size_t n = 0; n < count; ++n) {
    if (p + 46 > cdEnd || u32(z, p) != 0x02014b50) return lib::fail(bad("malformed central directory"));
    uint16_t flags = u16(z, p + 8);
    uint16_t method = u16(z, p + 10);
    uint32_t crc = u32(z, p + 16);
    size_t csize = u32(z, p + 20);
    size_t usize = u32(z, p + 24);
    size_t nameLen = u16(z, p + 28);
    size_t extraLen = u16(z, p + 30);
    size_t commentLen = u16(z, p + 32);
    size_t local = u32(z, p + 42);
    if (p + 46 + nameLen + extraLen + commentLen > cdEnd) return lib::fail(bad("malformed central directory"));
    std::string name(z.substr(p + 46, nameLen));
    p += 46 + nameLen + extraLen + commentLen;
    if (flags & 1) return lib::fail(bad("encrypted entries are not supported"));
    if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF) return lib::fail(bad("zip64 entries are not supported"));
    // Both size limits are tested on the stated size, before the resize below allocates it.
    if (usize > limits.maxEntryBytes) {
      return lib::fail(lib::errorf("the snapshot file %q is too large (at most %d bytes)", name,
                                   static_cast<int64_t>(limits.maxEntryBytes)));
    }
    total += usize;
    if (total > limits.maxTotalBytes) return lib::fail(bad("the files are too large together"));
    if (local + 30 > z.size() || u32(z, local) != 0x04034b50) return lib::fail(bad("malformed local header"));
    // The local header has its own name and extra lengths, which may differ from those in the
    // directory, so the data offset must be worked out from these.
    size_t data = local + 30 + u16(z, local + 26) + u16(z, local + 28);
    if (data > z.size() || csize > z.size() - data) return lib::fail(bad("entry data out of bounds"));
    std::string_view packed = z.substr(data, csize);
    ZipEntry e{std::move(name), {}};
    if (method == 0) {
      if (csize != usize) return lib::fail(bad("stored entry with two sizes"));
      e.content.assign(packed);
    } else if (method == 8) {
      e.content.resize(usize);
      size_t got = 0;
      auto rc =
          libdeflate_deflate_decompress(inflater.get(), packed.data(), packed.size(), e.content.data(), usize, &got);
      // The output must fill the stated size exactly; a shorter result is refused as well.
      if (rc != LIBDEFLATE_SUCCESS || got != usize) return lib::fail(bad("corrupt Deflate data in " + e.name));
    } else {
      return lib::fail(bad(lib::format("compression method %d is not supported", static_cast<int64_t>(method))));
    }
    if (libdeflate_crc32(0, e.content.data(), e.content.size()) != crc) {
      return lib::fail(bad("checksum mismatch in " + e.name));
    }
    // Folders are dropped after the checks, so a malformed folder entry still fails the archive.
    if (!e.name.empty() && e.name.back() == '/') continue;  // a folder
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace keldra::local
