// Decoding the values of a data or dictionary page into their physical form
// (PLAIN, DELTA_BINARY_PACKED, DELTA_LENGTH_BYTE_ARRAY, DELTA_BYTE_ARRAY,
// BYTE_STREAM_SPLIT, RLE booleans). Counts and lengths come from the page and are checked against
// the bytes there and a byte budget before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/parquet/metadata.h"

namespace lib::parquet {

// The values of one page: fixed-width values back to back (`width` bytes
// each: 4, 8, 12 or a FIXED_LEN_BYTE_ARRAY's length), byte arrays as views
// into the page or into `owned`, booleans as one byte each.
struct Values {
  PhysicalType type = PhysicalType::Boolean;
  int32_t width = 0;
  size_t count = 0;
  std::string fixed;
  std::vector<std::string_view> bytes;
  std::vector<uint8_t> bools;
  std::string owned;

  void reset(PhysicalType t, int32_t w);
};

// Bytes of one value of a fixed-width physical type; 0 for BOOLEAN and BYTE_ARRAY.
int32_t fixedWidth(PhysicalType t, int32_t type_length);

// Decodes n values of `data` (a page's values section) with a non-dictionary
// encoding into `out` (reset first). Views may point into `data`, which must
// outlive them. Values built from pieces (DELTA_BYTE_ARRAY) may take at most
// `byte_budget` bytes. Errors are kMalformed, or kUnsupported for an
// encoding the type does not take.
Error decodeValues(Encoding encoding, std::string_view data, size_t n, int64_t byte_budget, Values& out);

// DELTA_BINARY_PACKED: every value of the stream (at most max_values) into
// out; *used is set to the bytes the stream took. 32-bit streams wrap at 32 bits.
Error decodeDeltaBinaryPacked(std::string_view data, bool is32, size_t max_values, std::vector<int64_t>& out,
                              size_t* used);

}  // namespace lib::parquet
