/*
 * Reads and writes integers as runs, each opened by a varint header whose lowest bit tells a
 * repeated value from bit-packed groups of eight. Decoding works on demand: next() drains the
 * current run and calls nextRun() only once both run counters are zero. Encoding holds values
 * back: put() and putRepeated() lengthen the current run, flushRun() later decides how it is
 * stored, and the bytes reach the caller only through finish().
 */
#include "lib/parquet/rle.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lib::parquet {

void unpack8(const uint8_t* in, int bit_width, uint64_t out[8]) {
  if (bit_width == 0) {
    std::fill(out, out + 8, 0);
    return;
  }
  // Room for an unaligned 8-byte load plus one byte at the last value.
  uint8_t buf[80];
  std::memcpy(buf, in, bit_width);
  std::memset(buf + bit_width, 0, 16);
  const uint64_t mask = bit_width == 64 ? ~uint64_t{0} : (uint64_t{1} << bit_width) - 1;
  for (int k = 0; k < 8; ++k) {
    const int bit = k * bit_width;
    const int byte = bit >> 3, shift = bit & 7;
    uint64_t lo;
    std::memcpy(&lo, buf + byte, 8);
    uint64_t v = lo >> shift;
    // A value can span nine bytes: at width 61, value 1 starts in byte 7 at shift 5 and so needs
    // 66 bits, two more than the load holds.
    if (shift != 0 && bit_width + shift > 64) v |= uint64_t{buf[byte + 8]} << (64 - shift);
    out[k] = v & mask;
  }
}

void pack8(const uint64_t in[8], int bit_width, std::string& out) {
  // Up to 7 leftover bits plus a 64-bit value take 71 bits, more than a uint64_t holds. Eight
  // values of w bits fill exactly w bytes, so no bits remain at the end.
  unsigned __int128 acc = 0;
  int bits = 0;
  const uint64_t mask = bit_width == 64 ? ~uint64_t{0} : (uint64_t{1} << bit_width) - 1;
  for (int k = 0; k < 8; ++k) {
    acc |= static_cast<unsigned __int128>(in[k] & mask) << bits;
    bits += bit_width;
    while (bits >= 8) {
      out.push_back(static_cast<char>(static_cast<uint8_t>(acc)));
      acc >>= 8;
      bits -= 8;
    }
  }
}

int bitWidth(uint64_t max_value) { return max_value == 0 ? 0 : 64 - std::countl_zero(max_value); }

void putVarint(uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool getVarint(std::string_view in, size_t* pos, uint64_t* v) {
  uint64_t r = 0;
  for (int i = 0; i < 10; ++i) {
    if (*pos >= in.size()) return false;
    const uint8_t b = static_cast<uint8_t>(in[(*pos)++]);
    // Nine bytes carry 63 bits, so the tenth can add only bit 63; anything above 1 would overflow
    // or continue too far.
    if (i == 9 && b > 1) return false;
    r |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      *v = r;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- decoding

bool RleDecoder::nextRun() {
  if (pos_ >= in_.size()) return false;
  uint64_t header;
  if (!getVarint(in_, &pos_, &header)) {
    error_ = "truncated run header";
    return false;
  }
  // Header 5 is odd and means 2 groups, 16 packed values; header 10 is even and means one value
  // repeated 5 times. A group_pos_ of 8 marks the buffer as used up, so next() loads fresh bytes.
  if (header & 1) {
    packed_left_ = (header >> 1) * 8;
    group_pos_ = 8;
    return true;
  }
  const size_t width = (bit_width_ + 7) / 8;
  if (in_.size() - pos_ < width) {
    error_ = "truncated run value";
    return false;
  }
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint32_t{static_cast<uint8_t>(in_[pos_ + i])} << (8 * i);
  pos_ += width;
  if (bit_width_ < 32 && (v >> bit_width_) != 0) {
    error_ = "run value wider than its bit width";
    return false;
  }
  repeat_value_ = v;
  repeat_left_ = header >> 1;
  return true;
}

size_t RleDecoder::next(uint32_t* out, size_t n) {
  size_t got = 0;
  while (got < n && error_ == nullptr) {
    if (repeat_left_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n - got, repeat_left_));
      std::fill(out + got, out + got + take, repeat_value_);
      got += take;
      repeat_left_ -= take;
      continue;
    }
    if (packed_left_ > 0) {
      if (group_pos_ == 8) {
        const size_t left = in_.size() - pos_;
        if (left == 0) {  // a run cut short by the end of the data
          packed_left_ = 0;
          break;
        }
        // A short last group is padded with zero bytes, so its missing bits decode as zeros.
        const size_t take = std::min<size_t>(left, bit_width_);
        uint8_t buf[32] = {};
        std::memcpy(buf, in_.data() + pos_, take);
        pos_ += take;
        unpack8(buf, bit_width_, group_);
        group_pos_ = 0;
      }
      const size_t take = std::min<uint64_t>({n - got, packed_left_, static_cast<uint64_t>(8 - group_pos_)});
      for (size_t i = 0; i < take; ++i) out[got + i] = static_cast<uint32_t>(group_[group_pos_ + i]);
      group_pos_ += static_cast<int>(take);
      packed_left_ -= take;
      got += take;
      continue;
    }
    if (!nextRun()) break;
  }
  return got;
}

bool decodeBitPackedMsb(std::string_view in, int bit_width, size_t n, uint32_t* out, size_t* used) {
  const uint64_t bytes = (static_cast<uint64_t>(n) * bit_width + 7) / 8;
  if (bytes > in.size()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  uint64_t bit = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = 0;
    // At width 2 the byte 0b00011011 gives 0, 1, 2, 3; unpack8() would read the same byte as 3, 2,
    // 1, 0.
    for (int b = 0; b < bit_width; ++b, ++bit) v = v << 1 | ((p[bit >> 3] >> (7 - (bit & 7))) & 1);
    out[i] = v;
  }
  *used = static_cast<size_t>(bytes);
  return true;
}

// ---------------------------------------------------------------- encoding

void RleEncoder::put(uint32_t v) {
  ++count_;
  if (run_len_ > 0 && v == run_value_) {
    ++run_len_;
    return;
  }
  flushRun();
  run_value_ = v;
  run_len_ = 1;
}

void RleEncoder::putRepeated(uint32_t v, size_t n) {
  if (n == 0) return;
  count_ += n;
  if (run_len_ > 0 && v == run_value_) {
    run_len_ += n;
    return;
  }
  flushRun();
  run_value_ = v;
  run_len_ = n;
}

void RleEncoder::flushRun() {
  if (run_len_ == 0) return;
  // A bit-packed run holds whole groups of eight: complete the open group first.
  while (literals_.size() % 8 != 0 && run_len_ > 0) {
    literals_.push_back(run_value_);
    --run_len_;
  }
  // The length is tested after topping up the open group. With 3 literals pending, a run of 13
  // gives 5 away and its last 8 become an RLE run, while a run of 12 keeps only 7 and is
  // bit-packed whole.
  if (run_len_ >= 8) {
    flushLiterals();
    putVarint(static_cast<uint64_t>(run_len_) << 1, out_);
    for (int i = 0; i < (bit_width_ + 7) / 8; ++i) out_.push_back(static_cast<char>(run_value_ >> (8 * i)));
  } else {
    literals_.insert(literals_.end(), run_len_, run_value_);
    // Long literal stretches go out as they fill, keeping the pending list short.
    if (literals_.size() >= 512 && literals_.size() % 8 == 0) flushLiterals();
  }
  run_len_ = 0;
}

void RleEncoder::flushLiterals() {
  if (literals_.empty()) return;
  const size_t groups = (literals_.size() + 7) / 8;
  // Zero padding happens only from finish(), as flushRun() calls this with whole groups. A reader
  // sees the padding as values, so it needs the real count from elsewhere.
  literals_.resize(groups * 8, 0);
  putVarint(static_cast<uint64_t>(groups) << 1 | 1, out_);
  uint64_t g[8];
  for (size_t i = 0; i < groups; ++i) {
    for (int k = 0; k < 8; ++k) g[k] = literals_[i * 8 + k];
    pack8(g, bit_width_, out_);
  }
  literals_.clear();
}

void RleEncoder::finish(std::string& out) {
  // The run goes first because it may add to the literals that the next call writes.
  flushRun();
  flushLiterals();
  out.append(out_);
  out_.clear();
  count_ = 0;
}

}  // namespace lib::parquet
