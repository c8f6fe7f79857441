/*
 * Builds the archive in one growing string. add() appends a local header and the entry's bytes and
 * remembers what the central directory must repeat; finish() writes that directory and the end
 * record behind them and hands the string over. Sizes are checked before anything is appended, so
 * a refused entry leaves no trace. Numbers go out byte by byte, low byte first, whatever the
 * host's own order.
 */
#include "lib/zip/zip_writer.h"

#include <utility>

#include "lib/base/format.h"
#include "lib/base/utf8.h"

namespace lib::zip {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kVersion20 = 20;  // 2.0: Deflate; "made by" MS-DOS, so no Unix modes are implied
constexpr uint16_t kFlagUTF8 = 1 << 11;
// 0xFFFF and 0xFFFFFFFF announce Zip64 records, which this writer never makes.
constexpr uint64_t kMax32 = 0xFFFFFFFEu;
constexpr size_t kMaxEntries = 0xFFFE;

void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// Readers take names as code page 437 unless told they are UTF-8.
bool needsUTF8Flag(std::string_view name) {
  bool ascii = true;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = decodeRune(name.substr(i));
    // The whole name is decoded before answering, because one bad byte after a valid accent must
    // still withdraw the flag.
    if (r == 0xFFFD && n == 1) return false;  // not UTF-8: left to the reader's guess
    if (r >= 0x80) ascii = false;
    i += n;
  }
  return !ascii;
}

}  // namespace

lib::Error Writer::add(const Entry& e) {
  if (e.name.size() > 0xFFFF) return lib::errorf("zip: name too long: %.40s...", e.name);
  if (entries_.size() >= kMaxEntries) return lib::Error("zip: too many entries");
  const uint64_t offset = out_.size();
  // Each part is bounded before the sum is taken, so the 64-bit sum cannot wrap. 30 is the length
  // of a local header without its name.
  if (e.size > kMax32 || e.data.size() > kMax32 || offset > kMax32 ||
      offset + 30 + e.name.size() + e.data.size() > kMax32) {
    return lib::errorf("zip: %s: archive too large (4 GiB or more)", e.name);
  }
  Central c{e.name,
            static_cast<uint16_t>(needsUTF8Flag(e.name) ? kFlagUTF8 : 0),
            e.method,
            e.dosTime,
            e.dosDate,
            e.crc,
            static_cast<uint32_t>(e.data.size()),
            static_cast<uint32_t>(e.size),
            static_cast<uint32_t>(offset)};
  out_.reserve(out_.size() + 30 + e.name.size() + e.data.size());
  put32(out_, kLocalSig);
  put16(out_, kVersion20);
  put16(out_, c.flags);
  put16(out_, c.method);
  put16(out_, c.dosTime);
  put16(out_, c.dosDate);
  put32(out_, c.crc);
  put32(out_, c.compressed);
  put32(out_, c.size);
  put16(out_, static_cast<uint16_t>(c.name.size()));
  put16(out_, 0);  // no extra field
  out_ += c.name;
  // The bytes are copied here, so the caller's view need only last for this call.
  out_ += e.data;
  entries_.push_back(std::move(c));
  return {};
}

lib::Result<std::string> Writer::finish() {
  const uint64_t cdOffset = out_.size();
  for (const Central& c : entries_) {
    put32(out_, kCentralSig);
    put16(out_, kVersion20);  // made by
    put16(out_, kVersion20);  // needed
    put16(out_, c.flags);
    put16(out_, c.method);
    put16(out_, c.dosTime);
    put16(out_, c.dosDate);
    put32(out_, c.crc);
    put32(out_, c.compressed);
    put32(out_, c.size);
    put16(out_, static_cast<uint16_t>(c.name.size()));
    put16(out_, 0);  // extra
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk
    put16(out_, 0);  // internal attributes
    put32(out_, 0);  // external attributes
    put32(out_, c.offset);
    out_ += c.name;
  }
  // Measured before the end record is appended, since that record is not part of the directory.
  const uint64_t cdSize = out_.size() - cdOffset;
  if (cdOffset > kMax32 || cdSize > kMax32) {
    // A failure here empties the writer as success does, so the entries added so far are gone.
    out_.clear();
    entries_.clear();
    return lib::fail(lib::Error("zip: archive too large (4 GiB or more)"));
  }
  put32(out_, kEndSig);
  put16(out_, 0);
  put16(out_, 0);
  // The count for this disk, then the total; they are equal because the archive is a single disk.
  put16(out_, static_cast<uint16_t>(entries_.size()));
  put16(out_, static_cast<uint16_t>(entries_.size()));
  put32(out_, static_cast<uint32_t>(cdSize));
  put32(out_, static_cast<uint32_t>(cdOffset));
  put16(out_, 0);  // comment
  entries_.clear();
  return std::exchange(out_, {});
}

}  // namespace lib::zip
