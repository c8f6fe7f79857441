/*
 * Builds the text from right to left, filling a fixed buffer from its end, so digits can be
 * written lowest first without reversing them.
 */
#include "lib/base/duration.h"

#include <cstdint>

namespace lib {

std::string formatDuration(std::chrono::nanoseconds d) {
  // The longest result, for the smallest int64_t, takes 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  int64_t v = d.count();
  uint64_t u = static_cast<uint64_t>(v);
  bool neg = v < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  if (neg) u = -u;
  // Writes the lowest prec digits as a fraction without trailing zeros and returns the rest: 1500
  // with prec 3 writes ".5" and returns 1.
  auto fmt_frac = [&](uint64_t x, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = x % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      x /= 10;
    }
    if (print) buf[--w] = '.';
    return x;
  };
  auto fmt_int = [&](uint64_t x) {
    if (x == 0) {
      buf[--w] = '0';
      return;
    }
    while (x > 0) {
      buf[--w] = static_cast<char>('0' + x % 10);
      x /= 10;
    }
  };
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace lib
