/*
 * Turns the values section of a page into typed arrays, with one decoder per encoding behind a
 * single entry point. decodeValues first checks that the encoding fits the type and that n values
 * fit the byte budget, then hands over to a decoder, which checks counts and lengths against the
 * bytes it was given. The delta decoders all rest on decodeDeltaBinaryPacked, whose count of
 * consumed bytes tells the byte-array ones where their next section begins. The output must be
 * reset with its type and width beforehand, since both steer the checks and the decoding.
 */
#include "lib/parquet/encoding.h"

#include <algorithm>
#include <cstring>

#include "lib/base/format.h"
#include "lib/parquet/errors.h"
#include "lib/parquet/rle.h"

namespace lib::parquet {

namespace {

Error truncated(std::string_view what) { return malformed(lib::format("%s page values are truncated", what)); }

Error overBudget(size_t n) {
  return tooLarge(lib::format("page of %d values exceeds the memory limit of a row group", static_cast<int64_t>(n)));
}

// Copies through memcpy because a length can sit at any offset in the page, and reading it through
// a cast pointer would need alignment. The caller checks that 4 bytes are there.
uint32_t loadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

Error decodePlain(std::string_view data, size_t n, Values& out) {
  switch (out.type) {
    case PhysicalType::Boolean: {
      if ((n + 7) / 8 > data.size()) return truncated("PLAIN");
      out.bools.resize(n);
      const auto* p = reinterpret_cast<const uint8_t*>(data.data());
      // Values fill each byte from its lowest bit: value 9 is bit 1 of byte 1.
      for (size_t i = 0; i < n; ++i) out.bools[i] = (p[i >> 3] >> (i & 7)) & 1;
      return {};
    }
    case PhysicalType::ByteArray: {
      // Each value takes at least its 4-byte length, which bounds the views.
      if (n > data.size() / 4) return truncated("PLAIN");
      out.bytes.resize(n);
      size_t pos = 0;
      for (size_t i = 0; i < n; ++i) {
        // pos never passes data.size(), so these subtractions cannot wrap around.
        if (data.size() - pos < 4) return truncated("PLAIN");
        const uint32_t len = loadU32(data.data() + pos);
        pos += 4;
        if (len > data.size() - pos) return truncated("PLAIN");
        out.bytes[i] = data.substr(pos, len);
        pos += len;
      }
      return {};
    }
    default: {
      const size_t w = static_cast<size_t>(out.width);
      // Dividing the size rather than multiplying n by w keeps a huge n from overflowing past the
      // check.
      if (n > data.size() / w) return truncated("PLAIN");
      out.fixed.assign(data.data(), n * w);
      return {};
    }
  }
}

// The stream is a 4-byte length followed by that many bytes of runs at bit width 1. Bytes after
// that length are ignored.
Error decodeRleBooleans(std::string_view data, size_t n, Values& out) {
  if (data.size() < 4) return truncated("RLE");
  const uint32_t len = loadU32(data.data());
  if (len > data.size() - 4) return truncated("RLE");
  RleDecoder dec(data.substr(4, len), 1);
  std::vector<uint32_t> bits(n);
  const size_t got = dec.next(bits.data(), n);
  if (dec.error()) return malformed(lib::format("RLE boolean values: %s", dec.error()));
  if (got != n) return truncated("RLE");
  out.bools.assign(bits.begin(), bits.end());
  return {};
}

Error decodeDelta(std::string_view data, size_t n, Values& out) {
  std::vector<int64_t> v;
  size_t used;
  const bool is32 = out.type == PhysicalType::Int32;
  if (Error e = decodeDeltaBinaryPacked(data, is32, n, v, &used)) return e;
  // More than n values were already refused by the call, so a difference here means too few.
  if (v.size() != n) return truncated("DELTA_BINARY_PACKED");
  out.fixed.resize(n * out.width);
  if (is32) {
    for (size_t i = 0; i < n; ++i) {
      // Values of a 32-bit stream arrive already wrapped to 32 bits and sign-extended, so this
      // cast loses nothing.
      const int32_t x = static_cast<int32_t>(v[i]);
      std::memcpy(out.fixed.data() + 4 * i, &x, 4);
    }
  } else {
    std::memcpy(out.fixed.data(), v.data(), 8 * n);
  }
  return {};
}

// Lengths as DELTA_BINARY_PACKED, then the bytes; *used is set to the bytes taken.
Error decodeDeltaLengths(std::string_view data, size_t n, std::vector<std::string_view>& views, size_t* used) {
  std::vector<int64_t> lens;
  size_t pos;
  // pos comes back as the first byte after the packed lengths, which is where the values' own
  // bytes start.
  if (Error e = decodeDeltaBinaryPacked(data, true, n, lens, &pos)) return e;
  if (lens.size() != n) return truncated("DELTA_LENGTH_BYTE_ARRAY");
  views.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t len = lens[i];
    if (len < 0 || static_cast<uint64_t>(len) > data.size() - pos) return truncated("DELTA_LENGTH_BYTE_ARRAY");
    views[i] = data.substr(pos, static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
  }
  *used = pos;
  return {};
}

// Each value is a prefix of the one before plus a suffix of its own. Prefixes {0, 2} with suffixes
// {"abc", "d"} give "abc" and "abd", offsets {0, 3, 6} and a total of 6. Sizes are worked out in a
// first pass and the bytes are joined in a second.
Error decodeDeltaByteArray(std::string_view data, size_t n, int64_t budget, Values& out) {
  std::vector<int64_t> prefixes;
  size_t pos;
  if (Error e = decodeDeltaBinaryPacked(data, true, n, prefixes, &pos)) return e;
  if (prefixes.size() != n) return truncated("DELTA_BYTE_ARRAY");
  std::vector<std::string_view> suffixes;
  size_t used;
  if (Error e = decodeDeltaLengths(data.substr(pos), n, suffixes, &used)) return e;
  // Each value repeats part of the one before: the total is checked before
  // any is built, since a few bytes of prefixes can describe gigabytes.
  std::vector<size_t> offsets(n + 1, 0);
  uint64_t total = 0, prev = 0;
  for (size_t i = 0; i < n; ++i) {
    // prev starts at 0, so the first value has to have an empty prefix.
    if (prefixes[i] < 0 || static_cast<uint64_t>(prefixes[i]) > prev)
      return malformed("DELTA_BYTE_ARRAY prefix is longer than the value before it");
    prev = static_cast<uint64_t>(prefixes[i]) + suffixes[i].size();
    total += prev;
    // Checked at each value, so the sum stops growing soon after it passes the budget. A negative
    // budget counts as 0.
    if (total > static_cast<uint64_t>(std::max<int64_t>(budget, 0))) return overBudget(n);
    offsets[i + 1] = static_cast<size_t>(total);
  }
  std::string& o = out.owned;
  o.clear();
  o.reserve(total);
  for (size_t i = 0; i < n; ++i) {
    // The previous value starts at offsets[i - 1] in the same string, and its length was checked
    // to cover the prefix.
    if (i > 0) o.append(o, offsets[i - 1], static_cast<size_t>(prefixes[i]));
    o.append(suffixes[i]);
  }
  if (out.type == PhysicalType::FixedLenByteArray) {
    if (total != static_cast<uint64_t>(n) * out.width)
      return malformed("DELTA_BYTE_ARRAY value length differs from the column's fixed length");
    // A matching total is not enough: lengths 2 and 4 also add up to two values of 3 bytes.
    for (size_t i = 0; i < n; ++i)
      if (offsets[i + 1] - offsets[i] != static_cast<size_t>(out.width))
        return malformed("DELTA_BYTE_ARRAY value length differs from the column's fixed length");
    out.fixed = std::move(o);
    // A moved-from string has an unspecified content, so it is emptied explicitly.
    o.clear();
    return {};
  }
  out.bytes.resize(n);
  // Views are taken only once the string is complete. They hold as long as out.owned is left
  // unchanged.
  for (size_t i = 0; i < n; ++i) out.bytes[i] = std::string_view(o).substr(offsets[i], offsets[i + 1] - offsets[i]);
  return {};
}

// Stream k holds byte k of every value in turn. With n = 2 and w = 3, "adbecf" becomes "abcdef".
Error decodeByteStreamSplit(std::string_view data, size_t n, Values& out) {
  const size_t w = static_cast<size_t>(out.width);
  if (n > data.size() / w) return truncated("BYTE_STREAM_SPLIT");
  out.fixed.resize(n * w);
  char* dst = out.fixed.data();
  for (size_t k = 0; k < w; ++k) {
    const char* stream = data.data() + k * n;
    for (size_t i = 0; i < n; ++i) dst[i * w + k] = stream[i];
  }
  return {};
}

// The decoders rely on this table: decodeDelta treats whatever is not Int32 as 8 bytes wide, and
// decodeValues sends what its switch does not name to decodeByteStreamSplit. Dictionary encodings
// end in the default and are refused.
bool takes(Encoding e, PhysicalType t) {
  switch (e) {
    case Encoding::Plain:
      return true;
    case Encoding::Rle:
      return t == PhysicalType::Boolean;
    case Encoding::DeltaBinaryPacked:
      return t == PhysicalType::Int32 || t == PhysicalType::Int64;
    case Encoding::DeltaLengthByteArray:
      return t == PhysicalType::ByteArray;
    case Encoding::DeltaByteArray:
      return t == PhysicalType::ByteArray || t == PhysicalType::FixedLenByteArray;
    case Encoding::ByteStreamSplit:
      return t == PhysicalType::Int32 || t == PhysicalType::Int64 || t == PhysicalType::Float ||
             t == PhysicalType::Double || t == PhysicalType::FixedLenByteArray;
    default:
      return false;
  }
}

}  // namespace

void Values::reset(PhysicalType t, int32_t w) {
  type = t;
  width = w;
  count = 0;
  fixed.clear();
  bytes.clear();
  bools.clear();
  owned.clear();
}

int32_t fixedWidth(PhysicalType t, int32_t type_length) {
  switch (t) {
    case PhysicalType::Int32:
    case PhysicalType::Float:
      return 4;
    case PhysicalType::Int64:
    case PhysicalType::Double:
      return 8;
    case PhysicalType::Int96:
      return 12;
    case PhysicalType::FixedLenByteArray:
      return type_length;
    default:
      return 0;
  }
}

Error decodeValues(Encoding encoding, std::string_view data, size_t n, int64_t byte_budget, Values& out) {
  if (!takes(encoding, out.type))
    return unsupported(
        lib::format("encoding %s is not supported for %s values", encodingName(encoding), physicalTypeName(out.type)));
  // What the decoded values will take, before any is decoded.
  const size_t per_value = out.type == PhysicalType::Boolean     ? 1
                           : out.type == PhysicalType::ByteArray ? sizeof(std::string_view)
                                                                 : static_cast<size_t>(out.width);
  // For byte arrays this covers the views alone; decodeDeltaByteArray checks its joined bytes
  // separately. A budget of 64 MiB admits 8388608 values of 8 bytes. The max keeps a width of 0
  // from dividing by zero.
  if (byte_budget < 0 || n > static_cast<uint64_t>(byte_budget) / std::max<size_t>(per_value, 1)) return overBudget(n);
  Error e;
  switch (encoding) {
    case Encoding::Plain:
      e = decodePlain(data, n, out);
      break;
    case Encoding::Rle:
      e = decodeRleBooleans(data, n, out);
      break;
    case Encoding::DeltaBinaryPacked:
      e = decodeDelta(data, n, out);
      break;
    case Encoding::DeltaLengthByteArray: {
      size_t used;
      e = decodeDeltaLengths(data, n, out.bytes, &used);
      break;
    }
    case Encoding::DeltaByteArray:
      e = decodeDeltaByteArray(data, n, byte_budget, out);
      break;
    default:
      e = decodeByteStreamSplit(data, n, out);
      break;
  }
  // Set only on success. After an error the arrays may be partly filled, while count keeps its
  // value from the reset.
  if (!e) out.count = n;
  return e;
}

// The header gives block size, miniblocks per block, value count and first value. Each block then
// has a minimum delta, one width byte per miniblock and the packed miniblocks. A value is the
// previous one plus the minimum delta plus its unpacked excess.
Error decodeDeltaBinaryPacked(std::string_view data, bool is32, size_t max_values, std::vector<int64_t>& out,
                              size_t* used) {
  out.clear();
  size_t pos = 0;
  uint64_t block, miniblocks, total, zz;
  if (!getVarint(data, &pos, &block) || !getVarint(data, &pos, &miniblocks) || !getVarint(data, &pos, &total) ||
      !getVarint(data, &pos, &zz))
    return malformed("DELTA_BINARY_PACKED header is truncated");
  // Miniblocks must hold a multiple of 32 values, so that they unpack in groups of 8 and end on a
  // whole byte: 128 values in 4 miniblocks pass, in 8 they fail. The zero test comes before the
  // divisions by miniblocks.
  if (block == 0 || block % 128 != 0 || block > (1u << 20) || miniblocks == 0 || block % miniblocks != 0 ||
      (block / miniblocks) % 32 != 0)
    return malformed(lib::format("DELTA_BINARY_PACKED block of %d values in %d miniblocks is invalid",
                                 static_cast<int64_t>(std::min<uint64_t>(block, INT64_MAX)),
                                 static_cast<int64_t>(std::min<uint64_t>(miniblocks, INT64_MAX))));
  if (total > max_values)
    return malformed(lib::format("DELTA_BINARY_PACKED stream holds %d values, more than the page's %d",
                                 static_cast<int64_t>(std::min<uint64_t>(total, INT64_MAX)),
                                 static_cast<int64_t>(max_values)));
  const size_t per_mb = block / miniblocks;
  // Sums are kept in unsigned 64 bits, where overflow is defined, and cut down per value:
  // INT32_MAX plus 1 comes out as INT32_MIN.
  auto fix = [is32](uint64_t v) {
    return is32 ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
  };
  // Zigzag decoding without a branch: 14 gives 7, and 3 gives 1 with all bits flipped, which is
  // -2.
  uint64_t prev = (zz >> 1) ^ (~(zz & 1) + 1);
  if (total == 0) {
    *used = pos;
    return {};
  }
  // The count is only a claim by the page, so the first allocation is capped at 65536 values and
  // the vector grows as values are decoded.
  out.reserve(std::min<uint64_t>(total, 1 << 16));
  out.push_back(fix(prev));
  uint64_t vals[8];
  while (out.size() < total) {
    if (!getVarint(data, &pos, &zz)) return malformed("DELTA_BINARY_PACKED block is truncated");
    const uint64_t min_delta = (zz >> 1) ^ (~(zz & 1) + 1);
    if (data.size() - pos < miniblocks) return malformed("DELTA_BINARY_PACKED block is truncated");
    const auto* widths = reinterpret_cast<const uint8_t*>(data.data() + pos);
    pos += miniblocks;
    // Stops at the last value, since trailing miniblocks of the final block have a width byte but
    // need no data.
    for (size_t m = 0; m < miniblocks && out.size() < total; ++m) {
      const int bw = widths[m];
      // 32-bit streams whose writer took deltas in 64 bits may need 33; any width up to 64 decodes.
      if (bw > 64) return malformed(lib::format("DELTA_BINARY_PACKED bit width %d is invalid", bw));
      const size_t bytes = per_mb / 8 * bw;
      if (data.size() - pos < bytes) return malformed("DELTA_BINARY_PACKED miniblock is truncated");
      const auto* p = reinterpret_cast<const uint8_t*>(data.data() + pos);
      for (size_t g = 0; g < per_mb / 8 && out.size() < total; ++g) {
        unpack8(p + g * bw, bw, vals);
        for (int k = 0; k < 8 && out.size() < total; ++k) {
          prev += min_delta + vals[k];
          out.push_back(fix(prev));
        }
      }
      // The whole miniblock is passed even when the last value lies inside it, so *used includes
      // the padding and the section after it is found.
      pos += bytes;
    }
  }
  *used = pos;
  return {};
}

}  // namespace lib::parquet
