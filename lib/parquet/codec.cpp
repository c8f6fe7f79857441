/*
 * Compresses and decompresses the bytes of single pages in memory, choosing the library by codec.
 * Decompression is given the size that the page header declares and succeeds only if the data
 * yields exactly that many bytes; the result replaces the contents of out. Compression instead
 * appends to out, and a failed codec call cuts it back to its former length. In both directions
 * the input must not point into out, since resizing may move that buffer.
 */
#include "lib/parquet/codec.h"

#include <libdeflate.h>
#include <lz4.h>
#include <snappy-c.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "lib/base/format.h"
#include "lib/parquet/errors.h"

namespace lib::parquet {

namespace {

Error sizeMismatch(size_t got, size_t expected) {
  return malformed(lib::format("page decompresses to %d bytes, its header declares %d", static_cast<int64_t>(got),
                               static_cast<int64_t>(expected)));
}

// For codecs that report only that the output space ran out: the true size is unknown, so the
// message can name just the declared one.
Error tooLong(Codec c, size_t expected) {
  return malformed(lib::format("%s page decompresses to more than the %d bytes its header declares", codecName(c),
                               static_cast<int64_t>(expected)));
}

// Grows `out` to n bytes without clearing them first: every byte is written by the codec.
char* sized(std::string& out, size_t n) {
  // Bytes already in the string are kept, which compress needs for the data in front of its own
  // output. The returned pointer holds only until the string is resized again.
  out.resize_and_overwrite(n, [](char*, size_t m) { return m; });
  return out.data();
}

Error snappyDecompress(std::string_view in, size_t expected, std::string& out) {
  size_t n = 0;
  if (snappy_uncompressed_length(in.data(), in.size(), &n) != SNAPPY_OK) return malformed("SNAPPY page is corrupt");
  // Snappy stores the uncompressed length at the start of the data, so a mismatch is found before
  // out is resized.
  if (n != expected) return sizeMismatch(n, expected);
  char* dst = sized(out, expected);
  // On entry n is the room in dst, on return the number of bytes written. It equals expected here,
  // so the limit matches the buffer.
  if (snappy_uncompress(in.data(), in.size(), dst, &n) != SNAPPY_OK || n != expected)
    return malformed("SNAPPY page is corrupt");
  return {};
}

// gzip members one after another (some writers emit several), or a zlib
// stream, which older writers put in GZIP pages.
Error gzipDecompress(std::string_view in, size_t expected, std::string& out) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(libdeflate_alloc_decompressor(),
                                                                                      libdeflate_free_decompressor);
  if (!d) return Error("cannot start gzip decompression");
  char* dst = sized(out, expected);
  // A gzip member starts with the byte 0x1f; any other first byte selects zlib. Input shorter than
  // two bytes goes to the gzip decoder, which rejects it.
  const bool zlib = in.size() >= 2 && static_cast<uint8_t>(in[0]) != 0x1f;
  size_t got = 0;
  size_t pos = 0;
  // Runs at least once, so empty input is reported as corrupt. Each member writes behind the
  // previous one: with 150 bytes expected and a first member of 100, the second starts at dst +
  // 100 with room for 50.
  do {
    size_t used = 0, produced = 0;
    const auto r = zlib ? libdeflate_zlib_decompress_ex(d.get(), in.data() + pos, in.size() - pos, dst + got,
                                                        expected - got, &used, &produced)
                        : libdeflate_gzip_decompress_ex(d.get(), in.data() + pos, in.size() - pos, dst + got,
                                                        expected - got, &used, &produced);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return tooLong(Codec::Gzip, expected);
    // A pass that consumed nothing would repeat for ever, so it counts as corruption too.
    if (r != LIBDEFLATE_SUCCESS || used == 0) return malformed("GZIP page is corrupt");
    pos += used;
    got += produced;
  } while (!zlib && pos < in.size());
  if (got != expected) return sizeMismatch(got, expected);
  return {};
}

Error zstdDecompress(std::string_view in, size_t expected, std::string& out) {
  // Creating a context is costly, so each thread keeps one for all its pages and needs no lock.
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return Error("cannot start Zstandard decompression");
  char* dst = sized(out, expected);
  const size_t r = ZSTD_decompressDCtx(ctx.get(), dst, expected, in.data(), in.size());
  // The result is either a byte count or an error code in the same size_t, so it must be tested
  // before it is compared with expected.
  if (ZSTD_isError(r)) {
    if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall) return tooLong(Codec::Zstd, expected);
    return malformed(lib::format("ZSTD page is corrupt: %s", ZSTD_getErrorName(r)));
  }
  if (r != expected) return sizeMismatch(r, expected);
  return {};
}

Error lz4RawDecompress(std::string_view in, size_t expected, std::string& out) {
  // LZ4 takes its sizes as int. Without this check the casts below could turn a large size into a
  // wrong or negative one.
  if (in.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      expected > static_cast<size_t>(std::numeric_limits<int>::max()))
    return malformed("LZ4_RAW page is too large");
  char* dst = sized(out, expected);
  const int r = LZ4_decompress_safe(in.data(), dst, static_cast<int>(in.size()), static_cast<int>(expected));
  // A block that does not fit the declared size fails like a corrupt one.
  if (r < 0)
    return malformed(
        lib::format("LZ4_RAW page is corrupt or decompresses to more than %d bytes", static_cast<int64_t>(expected)));
  if (static_cast<size_t>(r) != expected) return sizeMismatch(static_cast<size_t>(r), expected);
  return {};
}

}  // namespace

// On failure the contents of out are not usable: most codecs resize it before they decode, so it
// may hold partly written bytes.
Error decompress(Codec codec, std::string_view in, size_t expected, std::string& out) {
  switch (codec) {
    case Codec::Uncompressed:
      if (in.size() != expected) return sizeMismatch(in.size(), expected);
      out.assign(in);
      return {};
    case Codec::Snappy:
      return snappyDecompress(in, expected, out);
    case Codec::Gzip:
      return gzipDecompress(in, expected, out);
    case Codec::Zstd:
      return zstdDecompress(in, expected, out);
    case Codec::Lz4Raw:
      return lz4RawDecompress(in, expected, out);
    default:
      return unsupported(lib::format("compression %s is not supported", codecName(codec)));
  }
}

// The level matters to Zstandard only. Gzip and Lz4Raw can be read by decompress but end in the
// default branch here.
Error compress(Codec codec, int level, std::string_view in, std::string& out) {
  const size_t at = out.size();
  switch (codec) {
    case Codec::Uncompressed:
      out.append(in);
      return {};
    case Codec::Snappy: {
      // Reserves the worst case behind the existing bytes. The call then sets n to the real
      // length, and out is cut to at + n.
      size_t n = snappy_max_compressed_length(in.size());
      sized(out, at + n);
      if (snappy_compress(in.data(), in.size(), out.data() + at, &n) != SNAPPY_OK) {
        out.resize(at);
        return Error("SNAPPY compression failed");
      }
      out.resize(at + n);
      return {};
    }
    case Codec::Zstd: {
      thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
      if (!ctx) return Error("cannot start Zstandard compression");
      // With this much room, compression cannot fail for lack of space; the unused tail is removed
      // once n is known.
      const size_t bound = ZSTD_compressBound(in.size());
      sized(out, at + bound);
      const size_t n = ZSTD_compressCCtx(ctx.get(), out.data() + at, bound, in.data(), in.size(), level);
      if (ZSTD_isError(n)) {
        out.resize(at);
        return Error(lib::format("ZSTD compression failed: %s", ZSTD_getErrorName(n)));
      }
      out.resize(at + n);
      return {};
    }
    default:
      return unsupported(lib::format("writing compression %s is not supported", codecName(codec)));
  }
}

}  // namespace lib::parquet
