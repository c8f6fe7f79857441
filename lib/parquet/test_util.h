// Test helpers for the Parquet layer's tests only: files assembled page by
// page (for encodings and annotations the writer never produces, and for
// damaged files), encoders written from the format documents, and values as
// DuckDB's cross-check script spells them. Not part of the library.
#pragma once

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <lz4.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/text.h"
#include "lib/json/json.h"
#include "lib/parquet/codec.h"
#include "lib/parquet/metadata.h"
#include "lib/parquet/rle.h"

namespace lib::parquet::testing {

// ---------------------------------------------------------------- encoders

inline void putU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// Copies each value's bytes as they lie in memory, so T must be a fixed-width type whose
// little-endian bytes are already its PLAIN form.
template <class T>
std::string plain(const std::vector<T>& values) {
  std::string out;
  for (const T& v : values) out.append(reinterpret_cast<const char*>(&v), sizeof(T));
  return out;
}

// Each value follows its own 4-byte length: "ab" becomes 02 00 00 00 61 62, and an empty string is
// just four zero bytes.
inline std::string plainBytes(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    putU32(out, static_cast<uint32_t>(v.size()));
    out += v;
  }
  return out;
}

// Hybrid RLE/bit-packed values, optionally behind their 4-byte length.
inline std::string hybrid(const std::vector<uint32_t>& values, int bit_width, bool length_prefix) {
  RleEncoder enc(bit_width);
  for (uint32_t v : values) enc.put(v);
  std::string body;
  enc.finish(body);
  // Version 1 data pages need the length in front of their definition levels. Version 2 pages
  // carry it in the page header, so their levels are built without it.
  if (!length_prefix) return body;
  std::string out;
  putU32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// DELTA_BINARY_PACKED in blocks of 128 values and four miniblocks of 32.
inline std::string deltaBinaryPacked(const std::vector<int64_t>& values) {
  std::string out;
  putVarint(128, out);
  putVarint(4, out);
  // The total counts the first value too, although that one lives in this header and not in a
  // block.
  putVarint(values.size(), out);
  const int64_t first = values.empty() ? 0 : values[0];
  // Zigzag keeps small negative numbers short as varints: -3 becomes -6 ^ -1 = 5.
  putVarint((static_cast<uint64_t>(first) << 1) ^ static_cast<uint64_t>(first >> 63), out);
  // Blocks hold differences, so they start at the second value. With no value or a single one the
  // loop never runs and the header is the whole output.
  for (size_t b = 1; b < values.size(); b += 128) {
    const size_t n = std::min<size_t>(128, values.size() - b);
    std::vector<int64_t> deltas(n);
    // Deltas are stored relative to the block's smallest, which makes them non-negative. For 10,
    // 12, 11 the deltas are 2 and -1, the minimum is -1, and the packed numbers are 3 and 0, two
    // bits each.
    int64_t min_delta = INT64_MAX;
    for (size_t i = 0; i < n; ++i) {
      deltas[i] = values[b + i] - values[b + i - 1];
      min_delta = std::min(min_delta, deltas[i]);
    }
    putVarint((static_cast<uint64_t>(min_delta) << 1) ^ static_cast<uint64_t>(min_delta >> 63), out);
    // Rounds up, so 33 deltas take two miniblocks.
    const size_t miniblocks = (n + 31) / 32;
    // All four widths are written even for a short block. Miniblocks without values keep width 0
    // and get no body below.
    std::vector<int> widths(4, 0);
    for (size_t m = 0; m < miniblocks; ++m)
      for (size_t i = m * 32; i < std::min(n, m * 32 + 32); ++i)
        widths[m] = std::max(widths[m], bitWidth(static_cast<uint64_t>(deltas[i] - min_delta)));
    for (int w : widths) out.push_back(static_cast<char>(w));
    for (size_t m = 0; m < miniblocks; ++m) {
      for (size_t g = 0; g < 4; ++g) {
        // Slots past the last delta stay zero, which pads the final miniblock to its full 32
        // values.
        uint64_t group[8] = {};
        for (size_t k = 0; k < 8; ++k) {
          const size_t i = m * 32 + g * 8 + k;
          if (i < n) group[k] = static_cast<uint64_t>(deltas[i] - min_delta);
        }
        pack8(group, widths[m], out);
      }
    }
  }
  return out;
}

// All lengths come first as one delta-packed run, then the bytes of every value with nothing
// between them.
inline std::string deltaLengthByteArray(const std::vector<std::string>& values) {
  std::vector<int64_t> lengths;
  std::string data;
  for (const auto& v : values) {
    lengths.push_back(static_cast<int64_t>(v.size()));
    data += v;
  }
  return deltaBinaryPacked(lengths) + data;
}

// Stores how many leading bytes each value shares with the one before it, and then only the rest.
// "apple", "apply" gives prefixes 0 and 4 and suffixes "apple" and "y".
inline std::string deltaByteArray(const std::vector<std::string>& values) {
  std::vector<int64_t> prefixes;
  std::vector<std::string> suffixes;
  std::string prev;
  for (const auto& v : values) {
    size_t p = 0;
    while (p < prev.size() && p < v.size() && prev[p] == v[p]) ++p;
    prefixes.push_back(static_cast<int64_t>(p));
    suffixes.push_back(v.substr(p));
    // The next prefix is measured against the whole value, not against the suffix just stored.
    prev = v;
  }
  return deltaBinaryPacked(prefixes) + deltaLengthByteArray(suffixes);
}

// BYTE_STREAM_SPLIT of fixed-width values given back to back.
inline std::string byteStreamSplit(std::string_view values, size_t width) {
  // Byte k of value i lands at k * n + i, so all first bytes come together, then all second bytes.
  // With two 4-byte values, byte 2 of value 1 goes to 2 * 2 + 1 = 5. The input should be a whole
  // number of values.
  const size_t n = values.size() / width;
  std::string out(values.size(), '\0');
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < width; ++k) out[k * n + i] = values[i * width + k];
  return out;
}

// ---------------------------------------------------------------- files

// `in` compressed with any codec the reader takes (the writer's, plus gzip and raw LZ4).
inline std::string compressed(Codec codec, std::string_view in) {
  std::string out;
  if (codec == Codec::Gzip) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    // The buffer is first sized for the worst case so that compression cannot run out of room,
    // then cut to the size actually produced.
    out.resize(libdeflate_gzip_compress_bound(c, in.size()));
    out.resize(libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
  } else if (codec == Codec::Lz4Raw) {
    out.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
    out.resize(static_cast<size_t>(
        LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(out.size()))));
  } else if (Error e = compress(codec, 3, in, out)) {
    // Marks the test as failed but does not stop it; the caller still gets whatever is in `out`.
    ADD_FAILURE() << e.text();
  }
  return out;
}

// A page: its header with the sizes of `body`, then the body compressed.
inline std::string page(PageHeader h, std::string_view body, Codec codec = Codec::Uncompressed) {
  // The qualifier is needed because the local variable hides the function of the same name, even
  // inside its own initializer.
  const std::string compressed = testing::compressed(codec, body);
  // Any sizes the caller put in the header are overwritten here. Neither size counts the header
  // itself.
  h.uncompressed_page_size = static_cast<int32_t>(body.size());
  h.compressed_page_size = static_cast<int32_t>(compressed.size());
  std::string out;
  encodePageHeader(h, out);
  return out + compressed;
}

// `body` must already hold the encoded levels, if the column has them, followed by the values.
// `enc` and `levels` only label it; nothing is encoded here. `num_values` includes nulls.
inline std::string dataPage(int32_t num_values, Encoding enc, std::string_view body, Codec codec = Codec::Uncompressed,
                            Encoding levels = Encoding::Rle) {
  PageHeader h;
  h.type = PageType::DataPage;
  h.data_page_header = DataPageHeader{num_values, enc, levels, Encoding::Rle};
  return page(h, body, codec);
}

// `body` holds the distinct values already encoded, and `num_values` says how many there are. Must
// come first in its chunk, with Chunk::dictionary set.
inline std::string dictionaryPage(int32_t num_values, std::string_view body, Codec codec = Codec::Uncompressed,
                                  Encoding enc = Encoding::Plain) {
  PageHeader h;
  h.type = PageType::DictionaryPage;
  h.dictionary_page_header = DictionaryPageHeader{num_values, enc, false};
  return page(h, body, codec);
}

// A version 2 data page: levels stored plain, values compressed when `compressed`.
inline std::string dataPageV2(int32_t num_values, int32_t num_nulls, Encoding enc, std::string_view def_levels,
                              std::string_view values, Codec codec, bool compressed) {
  // The parameter `compressed` hides the function, hence the qualifier. When it is false the codec
  // is ignored and the values are stored as given.
  const std::string stored = compressed ? testing::compressed(codec, values) : std::string(values);
  PageHeader h;
  h.type = PageType::DataPageV2;
  // Both sizes include the levels, which are never compressed. With 6 bytes of levels and 100
  // bytes of values that shrink to 40, the header says 106 and 46.
  h.uncompressed_page_size = static_cast<int32_t>(def_levels.size() + values.size());
  h.compressed_page_size = static_cast<int32_t>(def_levels.size() + stored.size());
  DataPageHeaderV2 d;
  d.num_values = num_values;
  d.num_nulls = num_nulls;
  // Columns are flat, so every value, null or not, is one row.
  d.num_rows = num_values;
  d.encoding = enc;
  d.definition_levels_byte_length = static_cast<int32_t>(def_levels.size());
  d.is_compressed = compressed;
  h.data_page_header_v2 = d;
  std::string out;
  encodePageHeader(h, out);
  return out + std::string(def_levels) + stored;
}

// One column's part of a row group: finished pages back to back, plus what the footer should say
// about them. The count, codec and encodings are copied into the metadata as given and not checked
// against the pages, so a test can make them disagree.
struct Chunk {
  std::string pages;
  int64_t num_values = 0;
  Codec codec = Codec::Uncompressed;
  bool dictionary = false;  // the first page is a dictionary page
  std::vector<Encoding> encodings = {Encoding::Plain};
};

// Assembles a file: columns, then row groups of their chunks; `meta` may be
// edited before finish() to make a file lie.
class FileBuilder {
 public:
  // Element 0 of the schema is the root and the columns follow from index 1; column() and
  // rowGroup() both depend on that.
  FileMetaData meta;

  FileBuilder() {
    SchemaElement root;
    root.name = "schema";
    // Must hold a value, even zero, because column() dereferences it to add one.
    root.num_children = 0;
    meta.schema.push_back(root);
  }

  // Adds a column and returns its schema element so that the caller can set annotations on it. The
  // reference points into a vector that the next column() call may reallocate, so finish with it
  // before then.
  SchemaElement& column(std::string name, PhysicalType type, Repetition rep = Repetition::Optional) {
    SchemaElement e;
    e.name = std::move(name);
    e.type = type;
    e.repetition = rep;
    meta.schema.push_back(e);
    *meta.schema[0].num_children += 1;
    return meta.schema.back();
  }

  // Takes one chunk per column, in the order of the column() calls, which must all have been made
  // by then. Type and path are taken from the schema at this moment, so later schema edits do not
  // reach groups already added.
  void rowGroup(int64_t rows, const std::vector<Chunk>& chunks) {
    RowGroup g;
    g.num_rows = rows;
    size_t c = 0;
    for (const Chunk& ch : chunks) {
      ColumnMetaData m;
      m.type = *meta.schema[1 + c].type;
      m.encodings = ch.encodings;
      m.path_in_schema = {meta.schema[1 + c].name};
      m.codec = ch.codec;
      m.num_values = ch.num_values;
      m.total_compressed_size = m.total_uncompressed_size = static_cast<int64_t>(ch.pages.size());
      // File offsets count from the leading magic that `body_` starts with, so the first chunk
      // begins at 4.
      const auto start = static_cast<int64_t>(body_.size());
      m.data_page_offset = start;
      if (ch.dictionary) {
        m.dictionary_page_offset = start;
        size_t size = 0;
        auto h = decodePageHeader(ch.pages, &size);
        // The first data page starts right after the dictionary page. For a chunk at 4 with a
        // 14-byte header and a 20-byte stored body that is 4 + 14 + 20 = 38. If the header does
        // not decode, both offsets stay at the chunk's start.
        if (h) m.data_page_offset = start + static_cast<int64_t>(size) + h->compressed_page_size;
      }
      body_ += ch.pages;
      ColumnChunk cc;
      cc.meta_data = m;
      g.columns.push_back(cc);
      g.total_byte_size += m.total_uncompressed_size;
      ++c;
    }
    meta.num_rows += rows;
    meta.row_groups.push_back(g);
  }

  // Appends the footer, its 4-byte length and the closing magic, which is how a reader finds the
  // footer from the end of the file. Nothing in the builder changes, so `meta` can be edited and
  // finish() called again.
  std::string finish() const {
    std::string footer = encodeFileMetaData(meta);
    std::string out = body_ + footer;
    putU32(out, static_cast<uint32_t>(footer.size()));
    return out + "PAR1";
  }

 private:
  std::string body_ = "PAR1";
};

// ---------------------------------------------------------------- DuckDB's view

// The unit of DuckDB's time and timestamp types, in nanoseconds.
inline int64_t duckUnitNanos(std::string_view duck_type) {
  // The order of these tests does not matter, since "_MS" does not end with "_S". Names without a
  // suffix, such as TIME and TIMESTAMP, fall through to microseconds.
  if (duck_type.ends_with("_NS")) return 1;
  if (duck_type.ends_with("_MS")) return 1000000;
  if (duck_type.ends_with("_S")) return 1000000000;
  return 1000;
}

inline int64_t arrowUnitNanos(lib::arrow::TimeUnit u) {
  switch (u) {
    case lib::arrow::TimeUnit::Second:
      return 1000000000;
    case lib::arrow::TimeUnit::Milli:
      return 1000000;
    case lib::arrow::TimeUnit::Micro:
      return 1000;
    default:
      return 1;
  }
}

inline std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes of 0x80 and above from being sign-extended into their
    // neighbours' bits.
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  // One leftover byte gives two characters and two pads, two give three and one: "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (i + 1 == in.size()) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

inline bool hasExtension(const lib::arrow::Field& f, std::string_view name) {
  for (const auto& [k, v] : f.metadata)
    if (k == "ARROW:extension:name" && v == name) return true;
  return false;
}

// Reads exactly 16 bytes at `p`. Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12
// digits.
inline std::string uuidText(const uint8_t* p) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// Slot i of `a` as tests/node/parquet_crosscheck.mjs prints a value of
// DuckDB type `duck_type`.
inline lib::json::Json duckRaw(const lib::arrow::ArrayData& a, int64_t i, std::string_view duck_type) {
  using lib::arrow::TypeId;
  using lib::json::Json;
  if (a.is_null(i)) return nullptr;
  const auto& t = *a.type;
  // JSON has no NaN or infinities, so they become strings. Negative zero does too, because it
  // compares equal to 0 and its sign would go unnoticed.
  auto number = [](double d) -> Json {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    if (d == 0 && std::signbit(d)) return "-0";
    return d;
  };
  // Converts through nanoseconds, multiplying before dividing: 1500 in time32[ms] against a
  // microsecond TIME is 1500 * 1000000 / 1000 = "1500000".
  auto scaled = [&](int64_t v, lib::arrow::TimeUnit u) {
    return Json(std::to_string(v * arrowUnitNanos(u) / duckUnitNanos(duck_type)));
  };
  switch (t.id) {
    case TypeId::Bool:
      return a.bool_value(i);
    // Integers of every width are returned as text, since a JSON number held as a double is exact
    // only up to 2^53. Dates below stay numbers.
    case TypeId::Int8:
      return std::to_string(a.value<int8_t>(i));
    case TypeId::Int16:
      return std::to_string(a.value<int16_t>(i));
    case TypeId::Int32:
      return std::to_string(a.value<int32_t>(i));
    case TypeId::Int64:
      return std::to_string(a.value<int64_t>(i));
    case TypeId::UInt8:
      return std::to_string(a.value<uint8_t>(i));
    case TypeId::UInt16:
      return std::to_string(a.value<uint16_t>(i));
    case TypeId::UInt32:
      return std::to_string(a.value<uint32_t>(i));
    case TypeId::UInt64:
      return std::to_string(a.value<uint64_t>(i));
    case TypeId::Float16:
      return number(lib::arrow::halfToFloat(a.value<uint16_t>(i)));
    case TypeId::Float32:
      return number(a.value<float>(i));
    case TypeId::Float64:
      return number(a.value<double>(i));
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return std::string(a.bytes_value(i));
    case TypeId::Binary:
    case TypeId::LargeBinary:
      return base64(a.bytes_value(i));
    case TypeId::FixedSizeBinary: {
      const uint8_t* p = a.fixedBytes(i, t.byte_width);
      // Arrow's type is the same 16-byte binary either way, so only DuckDB's type name tells a
      // UUID from plain bytes.
      if (duck_type == "UUID") return uuidText(p);
      return base64(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(t.byte_width)));
    }
    case TypeId::Date32:
      return a.value<int32_t>(i);
    case TypeId::Date64: {
      const int64_t ms = a.value<int64_t>(i);
      // Division truncates toward zero, so a negative remainder takes off one more day: -1 ms is
      // day -1, and -86400000 ms is also day -1.
      return ms / 86400000 - (ms % 86400000 < 0 ? 1 : 0);
    }
    case TypeId::Time32:
      return scaled(a.value<int32_t>(i), t.unit);
    case TypeId::Time64:
    case TypeId::Timestamp:
      return scaled(a.value<int64_t>(i), t.unit);
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256: {
      // Retypes a copy with scale 0 so that cellText prints the unscaled integer: 12.34 with scale
      // 2 comes out as "1234". The precision is the largest for the width, so no stored value has
      // too many digits.
      lib::arrow::ArrayData unscaled = a;
      const int bits = lib::arrow::fixedWidth(t) * 8;
      unscaled.type = lib::arrow::decimal(bits, bits == 32 ? 9 : bits == 64 ? 18 : bits == 128 ? 38 : 76, 0);
      return lib::arrow::cellText(unscaled, i);
    }
    case TypeId::Dictionary:
      // The recursion checks for null again, which covers a valid index that points at a null
      // dictionary entry.
      return duckRaw(*a.dictionary, a.dictionaryIndex(i), duck_type);
    default:
      // A type not handled above yields a marked string, so a comparison shows which type it was.
      return "?" + t.to_string();
  }
}

}  // namespace lib::parquet::testing
