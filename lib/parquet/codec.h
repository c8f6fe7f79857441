// Page compression with Debian's libraries: Snappy, gzip (libdeflate), Zstandard
// and raw LZ4 blocks read; Snappy and Zstandard written. A page must
// decompress to exactly the size its header declares: output never grows
// past it, so a lying header cannot make the reader allocate memory the
// compressed bytes do not fill.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/parquet/metadata.h"

namespace lib::parquet {

// `out` becomes the `expected` bytes `in` decompresses to. Errors are of kind
// kMalformed, or kUnsupported for a codec not read here (LZO, BROTLI, the
// deprecated LZ4 framing).
Error decompress(Codec codec, std::string_view in, size_t expected, std::string& out);

// Appends `in` compressed to `out`: UNCOMPRESSED, SNAPPY or ZSTD (at `level`).
Error compress(Codec codec, int level, std::string_view in, std::string& out);

}  // namespace lib::parquet
