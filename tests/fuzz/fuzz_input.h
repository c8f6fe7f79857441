// Splits a fuzzer's bytes into the typed pieces a structured target needs
// (small integers, choices, strings). Taking past the end yields zeros and
// empty strings, so every input is usable. libFuzzer's own provider is not
// used because the replay build compiles the targets with g++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return data_.empty(); }
  size_t remaining() const { return data_.size(); }

  uint8_t byte() {
    if (data_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return b;
  }
  bool boolean() { return (byte() & 1) != 0; }
  // A number in [0, n); 0 when n is 0.
  size_t below(size_t n) {
    if (n == 0) return 0;
    uint32_t v = byte();
    if (n > 256) v = v << 8 | byte();
    return v % n;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  // Up to `max` bytes: a length byte, then that many bytes.
  std::string str(size_t max = 64) {
    size_t n = below(max + 1);
    n = n < data_.size() ? n : data_.size();
    std::string s(data_.substr(0, n));
    data_.remove_prefix(n);
    return s;
  }
  // Everything not taken yet.
  std::string rest() {
    std::string s(data_);
    data_ = {};
    return s;
  }
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::string_view data_;
};

// True when `s` holds a C0 control byte other than tab and newline, or DEL:
// text that promises caret notation must not.
inline bool hasRawControl(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
  return false;
}

}  // namespace fuzz
