// Parquet's bit-packed integers: the RLE/bit-packing hybrid (definition
// levels, dictionary indices, RLE booleans), the deprecated most-significant-
// bit-first BIT_PACKED levels, and least-significant-bit-first groups of
// eight as DELTA_BINARY_PACKED miniblocks use them. Decoders never read past
// their input and yield no more values than asked for, whatever run lengths
// the input claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lib::parquet {

// Eight values of `bit_width` bits (0..64) packed LSB first in bit_width bytes at `in`.
void unpack8(const uint8_t* in, int bit_width, uint64_t out[8]);
// Appends eight values packed LSB first (bit_width bytes).
void pack8(const uint64_t in[8], int bit_width, std::string& out);

// Decodes a hybrid stream of values of up to 32 bits.
class RleDecoder {
 public:
  RleDecoder(std::string_view in, int bit_width) : in_(in), bit_width_(bit_width) {}

  // Up to n values into out; fewer only at the end of the input or on a fault.
  size_t next(uint32_t* out, size_t n);
  // Non-empty after a malformed run (a run header past the end, a value wider than the bit width).
  const char* error() const { return error_; }
  size_t position() const { return pos_; }

 private:
  bool nextRun();

  std::string_view in_;
  size_t pos_ = 0;
  int bit_width_;
  uint64_t repeat_left_ = 0;  // values left in the current RLE run
  uint32_t repeat_value_ = 0;
  uint64_t packed_left_ = 0;  // values left in the current bit-packed run
  uint64_t group_[8] = {};
  int group_pos_ = 8;
  const char* error_ = nullptr;
};

// The deprecated BIT_PACKED levels: n values, MSB first, no header. Returns
// false when `in` holds fewer than n values; *used is set to the bytes taken.
bool decodeBitPackedMsb(std::string_view in, int bit_width, size_t n, uint32_t* out, size_t* used);

// Encodes values of up to 32 bits as the hybrid: runs of eight or more equal
// values as RLE runs, the rest bit-packed in groups of eight.
class RleEncoder {
 public:
  explicit RleEncoder(int bit_width) : bit_width_(bit_width) {}

  void put(uint32_t v);
  void putRepeated(uint32_t v, size_t n);
  // Appends the encoded values (without a length prefix) and resets the encoder.
  void finish(std::string& out);
  size_t count() const { return count_; }
  // A bound on what finish() appends, for page size decisions.
  size_t estimatedSize() const { return out_.size() + (literals_.size() * bit_width_ + 7) / 8 + 16; }

 private:
  void flushRun();
  void flushLiterals();

  int bit_width_;
  std::string out_;
  std::vector<uint32_t> literals_;  // pending bit-packed values
  uint32_t run_value_ = 0;
  size_t run_len_ = 0;
  size_t count_ = 0;
};

// Bits needed for values up to max_value (0 for 0).
int bitWidth(uint64_t max_value);

// LEB128 and zigzag varints.
void putVarint(uint64_t v, std::string& out);
// Reads a varint of at most 10 bytes at in[*pos]; false when truncated or too long.
bool getVarint(std::string_view in, size_t* pos, uint64_t* v);

}  // namespace lib::parquet
