// The kinds of the Parquet layer's errors, so callers decide by kind: a file
// that breaks the format, one that uses a feature this library does not
// handle, and one larger than the reader's limits allow.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace lib::parquet {

inline constexpr std::string_view kMalformed = "ParquetMalformed";
inline constexpr std::string_view kUnsupported = "ParquetUnsupported";
inline constexpr std::string_view kTooLarge = "ParquetTooLarge";

inline Error malformed(std::string text) { return Error(std::move(text), std::string(kMalformed)); }
inline Error unsupported(std::string text) { return Error(std::move(text), std::string(kUnsupported)); }
inline Error tooLarge(std::string text) { return Error(std::move(text), std::string(kTooLarge)); }

}  // namespace lib::parquet
