/*
 * Decompresses and compresses single body buffers with LZ4 frames or Zstandard. decompress() picks
 * a helper by codec number, and both helpers stream through a fixed scratch block, checking each
 * piece against the declared size before keeping it. A buffer is accepted only if its frame is
 * complete and the total matches exactly. compress() works in one shot: it allocates the library's
 * worst-case size and then trims it.
 */
#include "lib/arrow/compression.h"

#include <lz4frame.h>
#include <zstd.h>

#include <memory>
#include <vector>

#include "lib/arrow/ipc_format.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace lib::arrow::ipc {

namespace {

// Upper limit on the output of one decoder call. A buffer of 70000 bytes therefore needs at least
// two rounds, since 64 * 1024 is 65536.
constexpr size_t kChunk = 64 * 1024;

Error tooLong(int64_t expected) {
  return Error(lib::format("compressed buffer holds more than the declared %d bytes", expected));
}
Error tooShort(int64_t expected, size_t got) {
  return Error(
      lib::format("compressed buffer holds %d bytes, the header declared %d", static_cast<int64_t>(got), expected));
}

Result<std::string> lz4Decompress(std::string_view in, int64_t expected) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)))
    return fail(Error("cannot start LZ4 decompression"));
  // Takes ownership at once, so every early return below frees the context.
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(raw, LZ4F_freeDecompressionContext);
  std::string out;
  std::vector<char> scratch(kChunk);
  const char* src = in.data();
  size_t left = in.size();
  while (true) {
    // Both sizes are in-out arguments: they go in as the room and input available and come back as
    // the bytes written and consumed. They must be set again on every round.
    size_t dst_size = scratch.size();
    size_t src_size = left;
    size_t r = LZ4F_decompress(ctx.get(), scratch.data(), &dst_size, src, &src_size, nullptr);
    if (LZ4F_isError(r)) return fail(Error(lib::format("LZ4 decompression failed: %s", LZ4F_getErrorName(r))));
    // out never grows past expected, so the subtraction cannot wrap. With 10 bytes declared and 8
    // held, a piece of 4 exceeds the remaining 2 and is refused before it is appended.
    if (dst_size > static_cast<size_t>(expected) - out.size()) return fail(tooLong(expected));
    out.append(scratch.data(), dst_size);
    src += src_size;
    left -= src_size;
    if (r == 0) break;  // the frame is complete
    // With no input left and room to spare in scratch, the decoder has nothing more to give, so
    // the frame is incomplete. A full scratch may mean that output is still held back, so that
    // case goes round again.
    if (left == 0 && dst_size < scratch.size()) return fail(Error("LZ4 frame is truncated"));
  }
  if (out.size() != static_cast<size_t>(expected)) return fail(tooShort(expected, out.size()));
  return out;
}

Result<std::string> zstdDecompress(std::string_view in, int64_t expected) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return fail(Error("cannot start Zstandard decompression"));
  std::string out;
  std::vector<char> scratch(kChunk);
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  while (true) {
    ZSTD_outBuffer dst{scratch.data(), scratch.size(), 0};
    size_t r = ZSTD_decompressStream(ctx.get(), &dst, &src);
    if (ZSTD_isError(r)) return fail(Error(lib::format("Zstandard decompression failed: %s", ZSTD_getErrorName(r))));
    if (dst.pos > static_cast<size_t>(expected) - out.size()) return fail(tooLong(expected));
    out.append(scratch.data(), dst.pos);
    // A return of 0 means a frame has ended and been flushed. If input remains, the loop goes on
    // and decodes the next frame into the same output.
    if (r == 0 && src.pos == src.size) break;
    // Input is used up and scratch was not filled, so another call could make no progress; a
    // nonzero r here means the frame still expects data.
    if (src.pos == src.size && dst.pos < dst.size) {
      if (r != 0) return fail(Error("Zstandard frame is truncated"));
      break;
    }
  }
  if (out.size() != static_cast<size_t>(expected)) return fail(tooShort(expected, out.size()));
  return out;
}

}  // namespace

Result<std::string> decompress(int8_t codec, std::string_view in, int64_t expected) {
  // Must come before the helpers, which cast expected to size_t: -1 would become the largest size
  // and disable their limit. Zero is allowed and demands a frame that yields no bytes.
  if (expected < 0) return fail(Error("negative uncompressed buffer length"));
  switch (codec) {
    case format::kLz4Frame:
      return lz4Decompress(in, expected);
    case format::kZstd:
      return zstdDecompress(in, expected);
    default:
      return fail(Error(lib::format("unsupported compression codec %d", static_cast<int>(codec))));
  }
}

Result<std::string> compress(Compression codec, std::string_view in) {
  std::string out;
  switch (codec) {
    case Compression::Lz4Frame: {
      // The one-shot call needs room for the worst case, which can exceed the input size for data
      // that does not compress. The second resize cuts the string to the bytes really written.
      out.resize(LZ4F_compressFrameBound(in.size(), nullptr));
      size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), nullptr);
      if (LZ4F_isError(n)) return fail(Error(lib::format("LZ4 compression failed: %s", LZ4F_getErrorName(n))));
      out.resize(n);
      return out;
    }
    case Compression::Zstd: {
      out.resize(ZSTD_compressBound(in.size()));
      size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1);
      if (ZSTD_isError(n)) return fail(Error(lib::format("Zstandard compression failed: %s", ZSTD_getErrorName(n))));
      out.resize(n);
      return out;
    }
    // Without a codec the input is returned as an unchanged copy.
    case Compression::None:
      break;
  }
  return std::string(in);
}

}  // namespace lib::arrow::ipc
