#include "lib/base/float_format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace lib {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Decimal digits of a non-negative value: 0.d[0]d[1]... x 10^dp, no leading
// or trailing zeros (zero is nd == 0, dp == 0).
struct Digits {
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

void trimDigits(Digits& x) {
  size_t lead = x.d.find_first_not_of('0');
  if (lead == std::string::npos) {
    x.d.clear();
    x.dp = 0;
    return;
  }
  x.d.erase(0, lead);
  x.dp -= static_cast<int>(lead);
  x.d.erase(x.d.find_last_not_of('0') + 1);
}

// Parses to_chars' scientific output "d.ddde+XX".
Digits fromScientific(std::string_view s) {
  Digits x;
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') x.d += c;
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  x.dp = exp + 1;
  trimDigits(x);
  return x;
}

Digits shortestDigits(double a, int bitSize) {
  char b[64];
  auto r = bitSize == 32 ? std::to_chars(b, b + sizeof b, static_cast<float>(a), std::chars_format::scientific)
                         : std::to_chars(b, b + sizeof b, a, std::chars_format::scientific);
  return fromScientific(std::string_view(b, r.ptr));
}

// `sig` significant digits, correctly rounded (ties to even on the exact value).
Digits significantDigits(double a, int sig) {
  std::string b(static_cast<size_t>(sig) + 32, '\0');
  auto r = std::to_chars(b.data(), b.data() + b.size(), a, std::chars_format::scientific, sig - 1);
  return fromScientific(std::string_view(b.data(), r.ptr));
}

// Rounded to `prec` digits after the decimal point.
Digits fixedDigits(double a, int prec) {
  std::string b(static_cast<size_t>(prec) + 340, '\0');
  auto r = std::to_chars(b.data(), b.data() + b.size(), a, std::chars_format::fixed, prec);
  std::string_view s(b.data(), r.ptr);
  Digits x;
  size_t dot = s.find('.');
  x.dp = static_cast<int>(dot == std::string_view::npos ? s.size() : dot);
  for (char c : s)
    if (c != '.') x.d += c;
  trimDigits(x);
  return x;
}

void fmtE(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out += '-';
  out += d.nd() != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(d.nd(), prec + 1);
    if (i < m) {
      out.append(d.d, 1, m - 1);
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = d.nd() == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

void fmtF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out += '-';
  if (d.dp > 0) {
    int m = std::min(d.nd(), d.dp);
    out.append(d.d, 0, m);
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out += (0 <= j && j < d.nd()) ? d.d[j] : '0';
    }
  }
}

struct FloatBits {
  uint64_t mant;
  int exp;
  int mantbits;
};

FloatBits floatBits(double f, int bitSize) {
  FloatBits fb{};
  uint64_t bits;
  int expbits, bias;
  if (bitSize == 32) {
    bits = std::bit_cast<uint32_t>(static_cast<float>(f));
    fb.mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    bits = std::bit_cast<uint64_t>(f);
    fb.mantbits = 52;
    expbits = 11;
    bias = -1023;
  }
  fb.exp = static_cast<int>(bits >> fb.mantbits) & ((1 << expbits) - 1);
  fb.mant = bits & ((uint64_t{1} << fb.mantbits) - 1);
  if (fb.exp == 0) {
    fb.exp++;
  } else {
    fb.mant |= uint64_t{1} << fb.mantbits;
  }
  fb.exp += bias;
  return fb;
}

// 'b': decimal mantissa and binary exponent ("4503599627370496p-52").
void fmtB(std::string& out, bool neg, FloatBits fb) {
  if (neg) out += '-';
  out += std::to_string(fb.mant);
  out += 'p';
  int exp = fb.exp - fb.mantbits;
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

// 'x'/'X': hexadecimal mantissa and binary exponent ("0x1.8p+00").
void fmtX(std::string& out, int prec, char fmt, bool neg, FloatBits fb) {
  uint64_t mant = fb.mant;
  int exp = fb.exp;
  if (mant == 0) exp = 0;
  mant <<= 60 - fb.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (neg) out += '-';
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

}  // namespace

std::string formatFloat(double f, char fmt, int prec, int bitSize) {
  if (bitSize == 32) f = static_cast<float>(f);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  bool neg = std::signbit(f);
  std::string out;
  if (fmt == 'b') {
    fmtB(out, neg, floatBits(f, bitSize));
    return out;
  }
  if (fmt == 'x' || fmt == 'X') {
    fmtX(out, prec, fmt, neg, floatBits(f, bitSize));
    return out;
  }
  double a = std::fabs(f);
  bool shortest = prec < 0;
  Digits d;
  if (shortest) {
    d = shortestDigits(a, bitSize);
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(d.nd() - 1, 0);
        break;
      case 'f':
        prec = std::max(d.nd() - d.dp, 0);
        break;
      case 'g':
      case 'G':
        prec = d.nd();
        break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E':
        d = significantDigits(a, prec + 1);
        break;
      case 'f':
        d = fixedDigits(a, prec);
        break;
      case 'g':
      case 'G':
        if (prec == 0) prec = 1;
        d = significantDigits(a, prec);
        break;
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      fmtE(out, neg, d, prec, fmt);
      return out;
    case 'f':
      fmtF(out, neg, d, prec);
      return out;
    case 'g':
    case 'G': {
      int eprec = prec;
      if (eprec > d.nd() && d.nd() >= d.dp) eprec = d.nd();
      // Shortest output switches to exponent form from 1e+06 / below 1e-04.
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > d.nd()) prec = d.nd();
        fmtE(out, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      if (prec > d.dp) prec = d.nd();
      fmtF(out, neg, d, std::max(prec - d.dp, 0));
      return out;
    }
  }
  return std::string("%") + fmt;
}

namespace {

// Values with a few decimals (amounts, measures) are the common case: when
// x / 10^k is exactly `a` for the smallest such k, "x with k decimals" is the
// shortest text that reads back as `a`, found without the general search.
// Both x and 10^k are exact doubles and the division rounds correctly, as
// reading the text does. Only values that print without an exponent
// (1e-4 <= a < 1e6) and need at most six decimals are taken.
bool appendFewDecimals(std::string& out, double f, double a) {
  static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  static constexpr uint64_t kIntScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  if (!(a < 1e6)) return false;
  for (int k = 0; k < 7; ++k) {
    const double x = std::nearbyint(a * kScale[k]);
    if (x / kScale[k] != a) continue;
    const auto whole = static_cast<uint64_t>(x);
    // Below 1e-4 the text would take an exponent; zero keeps its own form.
    if (whole * 10000 < kIntScale[k]) return false;
    // Written into a buffer first: one append per value.
    char buf[40];
    char* p = buf;
    if (std::signbit(f)) *p++ = '-';
    p = std::to_chars(p, buf + 24, whole / kIntScale[k]).ptr;
    uint64_t frac = whole % kIntScale[k];
    int digits = k;
    while (digits > 0 && frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    if (digits > 0) {
      *p++ = '.';
      for (int i = digits - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      p += digits;
    }
    out.append(buf, static_cast<size_t>(p - buf));
    return true;
  }
  return false;
}

}  // namespace

void appendFloatShortest(std::string& out, double f, int bitSize) {
  if (bitSize == 32) f = static_cast<float>(f);
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  const double a = std::fabs(f);
  if (bitSize != 32 && appendFewDecimals(out, f, a)) return;
  // The shortest round-trip digits d[0..nd) and exponent: value = d.ddd x 10^exp.
  char sci[64];
  auto r = bitSize == 32 ? std::to_chars(sci, sci + sizeof sci, static_cast<float>(a), std::chars_format::scientific)
                         : std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
  char d[32];
  int nd = 0;
  const char* p = sci;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') d[nd++] = *p;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  while (nd > 0 && d[nd - 1] == '0') --nd;  // zero has no digits
  if (nd == 0) exp = -1;
  if (std::signbit(f)) out += '-';
  if (exp < -4 || exp >= 6) {
    // %e with all the digits: d.ddde±XX, at least two exponent digits.
    out += d[0];
    if (nd > 1) {
      out += '.';
      out.append(d + 1, static_cast<size_t>(nd - 1));
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, ae);
    out.append(eb, er.ptr);
    return;
  }
  // %f with as many decimals as the digits need; dp = digits before the point.
  const int dp = exp + 1;
  if (dp <= 0) {
    out += "0";
  } else {
    for (int k = 0; k < dp; ++k) out += k < nd ? d[k] : '0';
  }
  if (nd > dp) {
    out += '.';
    for (int k = dp; k < nd; ++k) out += k < 0 ? '0' : d[k];
  }
}

}  // namespace lib
