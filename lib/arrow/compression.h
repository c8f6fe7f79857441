// LZ4-frame and Zstandard body buffers of the Arrow IPC format. Output grows
// only as bytes are produced and never past the declared size, so a lying
// header cannot make the reader allocate memory the data does not fill.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/arrow/ipc.h"
#include "lib/base/error.h"

namespace lib::arrow::ipc {

// Decompresses `in` (one buffer without its length prefix) with the codec of
// the IPC header (0 LZ4 frame, 1 Zstandard); the result must be exactly
// `expected` bytes. Error texts carry no prefix; callers say where.
Result<std::string> decompress(int8_t codec, std::string_view in, int64_t expected);
Result<std::string> compress(Compression codec, std::string_view in);

}  // namespace lib::arrow::ipc
