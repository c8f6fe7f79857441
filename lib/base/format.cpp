#include "lib/base/format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "lib/base/utf8.h"

namespace lib {

namespace {

constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// --- strconv quoting -------------------------------------------------------

void append_hex_escape(std::string& out, char prefix, uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerHex[(v >> s) & 0xF];
}

void append_escaped_rune(std::string& out, char32_t r, char quote_char, bool ascii_only) {
  if (r == static_cast<char32_t>(quote_char) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && is_print(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (is_print(r)) {
    append_rune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    append_hex_escape(out, 'x', r, 2);
  } else if (!validRune(r)) {
    append_hex_escape(out, 'u', kRuneError, 4);
  } else if (r < 0x10000) {
    append_hex_escape(out, 'u', r, 4);
  } else {
    append_hex_escape(out, 'U', r, 8);
  }
}

std::string quote_with(std::string_view s, char quote_char, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote_char;
  while (!s.empty()) {
    auto [r, width] = decode_rune(s);
    if (width == 1 && r == kRuneError) {
      append_hex_escape(out, 'x', static_cast<unsigned char>(s[0]), 2);
    } else {
      append_escaped_rune(out, r, quote_char, ascii_only);
    }
    s.remove_prefix(width);
  }
  out += quote_char;
  return out;
}

std::string quote_rune(char32_t r, bool ascii_only) {
  if (!validRune(r)) r = kRuneError;
  std::string out = "'";
  append_escaped_rune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

bool can_backquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, width] = decode_rune(s);
    s.remove_prefix(width);
    if (width > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// --- float formatting --------------------------------------------------------

// Decimal digits of a non-negative value: 0.d[0]d[1]... x 10^dp, no leading
// or trailing zeros (zero is nd == 0, dp == 0).
struct Digits {
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

void trim_digits(Digits& x) {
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
Digits from_scientific(std::string_view s) {
  Digits x;
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') x.d += c;
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  x.dp = exp + 1;
  trim_digits(x);
  return x;
}

Digits shortest_digits(double a, int bit_size) {
  char b[64];
  auto r = bit_size == 32 ? std::to_chars(b, b + sizeof b, static_cast<float>(a), std::chars_format::scientific)
                          : std::to_chars(b, b + sizeof b, a, std::chars_format::scientific);
  return from_scientific(std::string_view(b, r.ptr));
}

// `sig` significant digits, correctly rounded (ties to even on the exact value).
Digits significant_digits(double a, int sig) {
  std::string b(static_cast<size_t>(sig) + 32, '\0');
  auto r = std::to_chars(b.data(), b.data() + b.size(), a, std::chars_format::scientific, sig - 1);
  return from_scientific(std::string_view(b.data(), r.ptr));
}

// Rounded to `prec` digits after the decimal point.
Digits fixed_digits(double a, int prec) {
  std::string b(static_cast<size_t>(prec) + 340, '\0');
  auto r = std::to_chars(b.data(), b.data() + b.size(), a, std::chars_format::fixed, prec);
  std::string_view s(b.data(), r.ptr);
  Digits x;
  size_t dot = s.find('.');
  x.dp = static_cast<int>(dot == std::string_view::npos ? s.size() : dot);
  for (char c : s)
    if (c != '.') x.d += c;
  trim_digits(x);
  return x;
}

void fmt_e(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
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

void fmt_f(std::string& out, bool neg, const Digits& d, int prec) {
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

FloatBits float_bits(double f, int bit_size) {
  FloatBits fb{};
  uint64_t bits;
  int expbits, bias;
  if (bit_size == 32) {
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
void fmt_b(std::string& out, bool neg, FloatBits fb) {
  if (neg) out += '-';
  out += std::to_string(fb.mant);
  out += 'p';
  int exp = fb.exp - fb.mantbits;
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

// 'x'/'X': hexadecimal mantissa and binary exponent ("0x1.8p+00").
void fmt_x(std::string& out, int prec, char fmt, bool neg, FloatBits fb) {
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

// --- the printer -----------------------------------------------------------------

bool is_nil_value(const Value& v) { return v.is_nil() || (v.kind() == Value::Kind::Error && !v.as_error()); }

constexpr bool too_large(int64_t x) { return x > 1000000 || x < -1000000; }

class Printer {
 public:
  std::string buf;
  // Index of each operand consumed by %w, in order.
  std::vector<size_t> wrapped;

  void do_printf(std::string_view format, std::span<const Value> a);
  void do_print(std::span<const Value> a);
  void do_println(std::span<const Value> a);
  void print_arg(const Value& v, char32_t verb);

 private:
  struct Flags {
    bool wid_present = false, prec_present = false;
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    bool plus_v = false, sharp_v = false;
    int wid = 0, prec = 0;
  };
  Flags f_;
  const Value* arg_ = nullptr;
  bool erroring_ = false;
  bool reordered_ = false;
  bool good_arg_num_ = true;

  // fmt-level primitives.
  void write_padding(int n);
  void pad(std::string_view s);
  std::string_view truncate(std::string_view s) const;
  void fmt_s(std::string_view s) { pad(truncate(s)); }
  void fmt_sx(std::string_view s, const char* digits);
  void fmt_q(std::string_view s);
  void fmt_integer(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void fmt_unicode(uint64_t u);
  void fmt_c(uint64_t c);
  void fmt_qc(uint64_t c);
  void fmt_float(double v, int size, char verb, int prec);

  // Operand-level dispatch.
  void print_value(const Value& v, char32_t verb, int depth);
  bool handle_methods(const Value& v, char32_t verb);
  void bad_verb(char32_t verb);
  void int_verb(uint64_t v, bool is_signed, char32_t verb);
  void float_verb(double v, int size, char32_t verb);
  void string_verb(std::string_view s, char32_t verb);

  size_t arg_number(size_t arg_num, std::string_view format, size_t& i, size_t num_args, bool& found);
};

void Printer::write_padding(int n) {
  if (n <= 0) return;
  buf.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf += s;
    return;
  }
  int width = f_.wid - static_cast<int>(rune_count(s));
  if (!f_.minus) {
    write_padding(width);
    buf += s;
  } else {
    buf += s;
    write_padding(width);
  }
}

std::string_view Printer::truncate(std::string_view s) const {
  if (f_.prec_present) {
    int n = f_.prec;
    size_t i = 0;
    while (i < s.size()) {
      if (--n < 0) return s.substr(0, i);
      i += decode_rune(s.substr(i)).second;
    }
  }
  return s;
}

void Printer::fmt_sx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) write_padding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) write_padding(f_.wid - width);
  if (f_.sharp) {
    buf += '0';
    buf += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf += ' ';
      if (f_.sharp) {
        buf += '0';
        buf += digits[16];
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    buf += digits[c >> 4];
    buf += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) write_padding(f_.wid - width);
}

void Printer::fmt_q(std::string_view s) {
  s = truncate(s);
  if (f_.sharp && can_backquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    pad(q);
    return;
  }
  pad(quote_with(s, '"', f_.plus));
}

void Printer::fmt_integer(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = -u;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      bool old_zero = f_.zero;
      f_.zero = false;
      write_padding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) prec--;
  }
  std::string tmp;  // built right to left, reversed at the end
  switch (base) {
    case 10:
      do {
        tmp += static_cast<char>('0' + u % 10);
        u /= 10;
      } while (u != 0);
      break;
    case 16:
      do {
        tmp += digits[u & 0xF];
        u >>= 4;
      } while (u != 0);
      break;
    case 8:
      do {
        tmp += static_cast<char>('0' + (u & 7));
        u >>= 3;
      } while (u != 0);
      break;
    case 2:
      do {
        tmp += static_cast<char>('0' + (u & 1));
        u >>= 1;
      } while (u != 0);
      break;
  }
  while (static_cast<int>(tmp.size()) < prec) tmp += '0';
  if (f_.sharp) {
    switch (base) {
      case 2:
        tmp += "b0";
        break;
      case 8:
        if (tmp.back() != '0') tmp += '0';
        break;
      case 16:
        tmp += digits[16];
        tmp += '0';
        break;
    }
  }
  if (verb == 'O') tmp += "o0";
  if (negative) {
    tmp += '-';
  } else if (f_.plus) {
    tmp += '+';
  } else if (f_.space) {
    tmp += ' ';
  }
  std::reverse(tmp.begin(), tmp.end());
  bool old_zero = f_.zero;
  f_.zero = false;
  pad(tmp);
  f_.zero = old_zero;
}

void Printer::fmt_unicode(uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string tail;
  if (f_.sharp && u <= kMaxRune && is_print(static_cast<char32_t>(u))) {
    tail = " '";
    append_rune(tail, static_cast<char32_t>(u));
    tail += '\'';
  }
  std::string hex;
  do {
    hex += kUpperHex[u & 0xF];
    u >>= 4;
  } while (u != 0);
  while (static_cast<int>(hex.size()) < prec) hex += '0';
  std::reverse(hex.begin(), hex.end());
  std::string s = "U+" + hex + tail;
  bool old_zero = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = old_zero;
}

void Printer::fmt_c(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  append_rune(s, r);
  pad(s);
}

void Printer::fmt_qc(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  pad(quote_rune(r, f_.plus));
}

void Printer::fmt_float(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = format_float(v, verb == 'F' ? 'f' : verb, prec, size);
  if (num[0] == '-' || num[0] == '+') {
  } else {
    num.insert(num.begin(), '+');
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    bool old_zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = old_zero;
    return;
  }
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    switch (verb) {
      case 'v':
      case 'g':
      case 'G':
      case 'x':
        digits = prec;
        if (digits == -1) digits = 6;
        break;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) digits--;
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') digits--;
      num += '.';
    }
    while (digits > 0) {
      num += '0';
      digits--;
    }
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf += num[0];
      write_padding(f_.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

void Printer::bad_verb(char32_t verb) {
  erroring_ = true;
  buf += "%!";
  append_rune(buf, verb);
  buf += '(';
  const Value* a = arg_;
  if (a != nullptr && !is_nil_value(*a)) {
    buf += a->type_name();
    buf += '=';
    print_arg(*a, 'v');
  } else {
    buf += "<nil>";
  }
  buf += ')';
  erroring_ = false;
}

void Printer::int_verb(uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        bool sharp = f_.sharp;
        f_.sharp = true;
        fmt_integer(v, 16, false, 'v', kLowerHex);
        f_.sharp = sharp;
      } else {
        fmt_integer(v, 10, is_signed, verb, kLowerHex);
      }
      break;
    case 'd':
      fmt_integer(v, 10, is_signed, verb, kLowerHex);
      break;
    case 'b':
      fmt_integer(v, 2, is_signed, verb, kLowerHex);
      break;
    case 'o':
    case 'O':
      fmt_integer(v, 8, is_signed, verb, kLowerHex);
      break;
    case 'x':
      fmt_integer(v, 16, is_signed, verb, kLowerHex);
      break;
    case 'X':
      fmt_integer(v, 16, is_signed, verb, kUpperHex);
      break;
    case 'c':
      fmt_c(v);
      break;
    case 'q':
      fmt_qc(v);
      break;
    case 'U':
      fmt_unicode(v);
      break;
    default:
      bad_verb(verb);
  }
}

void Printer::float_verb(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      fmt_float(v, size, 'g', -1);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      fmt_float(v, size, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      fmt_float(v, size, static_cast<char>(verb), 6);
      break;
    default:
      bad_verb(verb);
  }
}

void Printer::string_verb(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        fmt_q(s);
      } else {
        fmt_s(s);
      }
      break;
    case 's':
      fmt_s(s);
      break;
    case 'x':
      fmt_sx(s, kLowerHex);
      break;
    case 'X':
      fmt_sx(s, kUpperHex);
      break;
    case 'q':
      fmt_q(s);
      break;
    default:
      bad_verb(verb);
  }
}

// Errors and durations print through their text methods (Error(), String())
// for the text verbs, as Go's fmt does for any error or Stringer.
bool Printer::handle_methods(const Value& v, char32_t verb) {
  if (erroring_) return false;
  if (verb == 'w') {
    if (v.kind() != Value::Kind::Error) {
      bad_verb(verb);
      return true;
    }
    verb = 'v';
  }
  if (f_.sharp_v) return false;
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      if (v.kind() == Value::Kind::Error) {
        string_verb(v.as_error().text(), verb);
        return true;
      }
      if (v.kind() == Value::Kind::Duration) {
        string_verb(format_duration(v.as_duration()), verb);
        return true;
      }
  }
  return false;
}

void Printer::print_arg(const Value& v, char32_t verb) {
  arg_ = &v;
  if (is_nil_value(v)) {
    if (verb == 'T' || verb == 'v') {
      pad("<nil>");
    } else {
      bad_verb(verb);
    }
    return;
  }
  if (verb == 'T') {
    fmt_s(v.type_name());
    return;
  }
  if (verb == 'p') {
    bad_verb(verb);
    return;
  }
  print_value(v, verb, 0);
}

void Printer::print_value(const Value& v, char32_t verb, int depth) {
  arg_ = &v;
  if (handle_methods(v, verb)) return;
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Nil:
      buf += f_.sharp_v ? "interface {}(nil)" : "<nil>";
      return;
    case K::Bool:
      if (verb == 't' || verb == 'v') {
        pad(v.as_bool() ? "true" : "false");
      } else {
        bad_verb(verb);
      }
      return;
    case K::Int:
      int_verb(static_cast<uint64_t>(v.as_int()), true, verb);
      return;
    case K::Uint:
      int_verb(v.as_uint(), false, verb);
      return;
    case K::Duration:
      int_verb(static_cast<uint64_t>(v.as_duration().count()), true, verb);
      return;
    case K::Float:
      float_verb(v.as_float(), v.type_name() == "float32" ? 32 : 64, verb);
      return;
    case K::String:
      string_verb(v.as_string(), verb);
      return;
    case K::Error: {
      // Without its method an error prints as the struct it points to.
      const Error& e = v.as_error();
      if (!e) {
        buf += f_.sharp_v ? "error(nil)" : "<nil>";
        return;
      }
      if (f_.sharp_v) {
        buf += "&errors.errorString{s:";
      } else {
        buf += f_.plus_v ? "&{s:" : "&{";
      }
      Value text(e.text());
      print_value(text, verb, depth + 1);
      buf += '}';
      return;
    }
    case K::StringList: {
      const auto& l = v.as_string_list();
      buf += f_.sharp_v ? "[]string{" : "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) buf += f_.sharp_v ? ", " : " ";
        Value e(l[i]);
        print_value(e, verb, depth + 1);
      }
      buf += f_.sharp_v ? '}' : ']';
      return;
    }
    case K::StringMap: {
      const auto& m = v.as_string_map();
      buf += f_.sharp_v ? "map[string]string{" : "map[";
      bool first = true;
      for (const auto& [key, val] : m) {
        if (!first) buf += f_.sharp_v ? ", " : " ";
        first = false;
        Value k(key), e(val);
        print_value(k, verb, depth + 1);
        buf += ':';
        print_value(e, verb, depth + 1);
      }
      buf += f_.sharp_v ? '}' : ']';
      return;
    }
    case K::List: {
      const auto& l = v.as_list();
      buf += f_.sharp_v ? "[]interface {}{" : "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) buf += f_.sharp_v ? ", " : " ";
        if (is_nil_value(l[i])) {
          buf += f_.sharp_v ? "interface {}(nil)" : "<nil>";
        } else {
          print_value(l[i], verb, depth + 1);
        }
      }
      buf += f_.sharp_v ? '}' : ']';
      return;
    }
  }
}

// Parses "[n]" at format[i]; on success returns the zero-based index.
size_t Printer::arg_number(size_t arg_num, std::string_view format, size_t& i, size_t num_args, bool& found) {
  found = false;
  if (i >= format.size() || format[i] != '[') return arg_num;
  reordered_ = true;
  std::string_view rest = format.substr(i);
  size_t wid = 1;
  bool ok = false;
  int64_t index = 0;
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] == ']') {
        int64_t n = 0;
        size_t k = 1;
        bool isnum = false;
        for (; k < j && rest[k] >= '0' && rest[k] <= '9'; ++k) {
          if (too_large(n)) {
            isnum = false;
            k = j + 1;  // force failure
            break;
          }
          n = n * 10 + (rest[k] - '0');
          isnum = true;
        }
        wid = j + 1;
        if (isnum && k == j) {
          ok = true;
          index = n - 1;
        }
        break;
      }
    }
  }
  i += wid;
  if (ok && index >= 0 && static_cast<size_t>(index) < num_args) {
    found = true;
    return static_cast<size_t>(index);
  }
  good_arg_num_ = false;
  found = ok;
  return arg_num;
}

// Reads a decimal number at format[i..]; Go's parsenum.
bool parse_num(std::string_view format, size_t& i, int& num) {
  num = 0;
  bool isnum = false;
  if (i >= format.size()) return false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    if (too_large(num)) {
      i = format.size();
      num = 0;
      return false;
    }
    num = num * 10 + (format[i] - '0');
    isnum = true;
    ++i;
  }
  return isnum;
}

// A width or precision taken from an operand (`*`).
bool int_from_arg(std::span<const Value> a, size_t& arg_num, int& num) {
  num = 0;
  bool is_int = false;
  if (arg_num < a.size()) {
    const Value& v = a[arg_num];
    int64_t n = 0;
    switch (v.kind()) {
      case Value::Kind::Int:
        n = v.as_int();
        is_int = true;
        break;
      case Value::Kind::Duration:
        n = v.as_duration().count();
        is_int = true;
        break;
      case Value::Kind::Uint:
        if (v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          n = static_cast<int64_t>(v.as_uint());
          is_int = true;
        }
        break;
      default:
        break;
    }
    ++arg_num;
    if (!is_int || too_large(n)) return false;
    num = static_cast<int>(n);
  }
  return is_int;
}

void Printer::do_printf(std::string_view format, std::span<const Value> a) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  for (size_t i = 0; i < end;) {
    good_arg_num_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf += format.substr(lasti, i - lasti);
    if (i >= end) break;
    ++i;  // skip '%'
    f_ = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    arg_num = arg_number(arg_num, format, i, a.size(), after_index);

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = int_from_arg(a, arg_num, f_.wid);
      if (!f_.wid_present) buf += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = parse_num(format, i, f_.wid);
      if (after_index && f_.wid_present) good_arg_num_ = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;
      arg_num = arg_number(arg_num, format, i, a.size(), after_index);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = int_from_arg(a, arg_num, f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = parse_num(format, i, f_.prec);
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (!after_index) arg_num = arg_number(arg_num, format, i, a.size(), after_index);

    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }

    auto [verb, size] = decode_rune(format.substr(i));
    i += size;

    if (verb == '%') {
      buf += '%';
    } else if (!good_arg_num_) {
      buf += "%!";
      append_rune(buf, verb);
      buf += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      buf += "%!";
      append_rune(buf, verb);
      buf += "(MISSING)";
    } else {
      if (verb == 'w') wrapped.push_back(arg_num);
      if (verb == 'v' || verb == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      print_arg(a[arg_num], verb);
      ++arg_num;
    }
  }

  if (!reordered_ && arg_num < a.size()) {
    f_ = Flags{};
    buf += "%!(EXTRA ";
    for (size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) buf += ", ";
      if (is_nil_value(a[k])) {
        buf += "<nil>";
      } else {
        buf += a[k].type_name();
        buf += '=';
        print_arg(a[k], 'v');
      }
    }
    buf += ')';
  }
}

void Printer::do_print(std::span<const Value> a) {
  bool prev_string = false;
  for (size_t k = 0; k < a.size(); ++k) {
    bool is_string = a[k].kind() == Value::Kind::String;
    if (k > 0 && !is_string && !prev_string) buf += ' ';
    f_ = Flags{};
    print_arg(a[k], 'v');
    prev_string = is_string;
  }
}

void Printer::do_println(std::span<const Value> a) {
  for (size_t k = 0; k < a.size(); ++k) {
    if (k > 0) buf += ' ';
    f_ = Flags{};
    print_arg(a[k], 'v');
  }
  buf += '\n';
}

}  // namespace

// --- public API --------------------------------------------------------------------

std::string quote(std::string_view s) { return quote_with(s, '"', false); }

std::string quote_ascii(std::string_view s) { return quote_with(s, '"', true); }

std::string format_float(double f, char fmt, int prec, int bit_size) {
  if (bit_size == 32) f = static_cast<float>(f);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  bool neg = std::signbit(f);
  std::string out;
  if (fmt == 'b') {
    fmt_b(out, neg, float_bits(f, bit_size));
    return out;
  }
  if (fmt == 'x' || fmt == 'X') {
    fmt_x(out, prec, fmt, neg, float_bits(f, bit_size));
    return out;
  }
  double a = std::fabs(f);
  bool shortest = prec < 0;
  Digits d;
  if (shortest) {
    d = shortest_digits(a, bit_size);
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
        d = significant_digits(a, prec + 1);
        break;
      case 'f':
        d = fixed_digits(a, prec);
        break;
      case 'g':
      case 'G':
        if (prec == 0) prec = 1;
        d = significant_digits(a, prec);
        break;
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      fmt_e(out, neg, d, prec, fmt);
      return out;
    case 'f':
      fmt_f(out, neg, d, prec);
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
        fmt_e(out, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      if (prec > d.dp) prec = d.nd();
      fmt_f(out, neg, d, std::max(prec - d.dp, 0));
      return out;
    }
  }
  return std::string("%") + fmt;
}

void append_float_shortest(std::string& out, double f, int bit_size) {
  if (bit_size == 32) f = static_cast<float>(f);
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest round-trip digits d[0..nd) and exponent: value = d.ddd x 10^exp.
  char sci[64];
  const double a = std::fabs(f);
  auto r = bit_size == 32 ? std::to_chars(sci, sci + sizeof sci, static_cast<float>(a), std::chars_format::scientific)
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

std::string format_duration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t v = d.count();
  uint64_t u = static_cast<uint64_t>(v);
  bool neg = v < 0;
  if (neg) u = -u;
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

std::string vformat(std::string_view fmt, std::span<const Value> args) {
  Printer p;
  p.do_printf(fmt, args);
  return std::move(p.buf);
}

Error verrorf(std::string_view fmt, std::span<const Value> args) {
  Printer p;
  p.do_printf(fmt, args);
  for (size_t idx : p.wrapped) {
    const Value& v = args[idx];
    if (v.kind() == Value::Kind::Error && v.as_error()) return Error::wrap(std::move(p.buf), v.as_error());
  }
  return Error(std::move(p.buf));
}

std::string vsprint(std::span<const Value> args) {
  Printer p;
  p.do_print(args);
  return std::move(p.buf);
}

std::string vsprintln(std::span<const Value> args) {
  Printer p;
  p.do_println(args);
  return std::move(p.buf);
}

std::string to_string(const Value& v) {
  Printer p;
  p.print_arg(v, 'v');
  return std::move(p.buf);
}

}  // namespace lib
