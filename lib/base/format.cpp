/*
 * Turns a format string and a list of Values into text by the rules of Go's fmt package. The
 * functions at the end each make a Printer for one call and move its buffer out. Inside it,
 * doPrintf() parses each verb into shared flags, printArg() deals with nil, %T and %p, and
 * printValue() picks a routine by kind, which applies width and precision from those flags.
 * Mistakes in the format don't fail the call: they are written into the text as notes that start
 * with "%!". verrorf() also uses the operands recorded for %w to link a cause.
 */
#include "lib/base/format.h"

#include <algorithm>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/float_format.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace lib {

namespace {

// The 17th character is the letter of the 0x or 0X prefix, read as digits[16].
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// An Error value that holds no error counts as nil too, so it prints as <nil>.
bool isNilValue(const Value& v) { return v.isNil() || (v.kind() == Value::Kind::Error && !v.asError()); }

// Marks numbers past a million either way. The digit parsers test it before adding a digit, so a
// number can still reach 10000009, which fits an int.
constexpr bool tooLarge(int64_t x) { return x > 1000000 || x < -1000000; }

class Printer {
 public:
  std::string buf;
  // Index of each operand consumed by %w, in order.
  std::vector<size_t> wrapped;

  void doPrintf(std::string_view format, std::span<const Value> a);
  void doPrint(std::span<const Value> a);
  void doPrintln(std::span<const Value> a);
  void printArg(const Value& v, char32_t verb);

 private:
  // State of one verb. doPrintf() clears it at each percent sign, and the routines that change
  // zero or sharp for a moment put it back, since the elements of a list are printed with the same
  // flags.
  struct Flags {
    bool wid_present = false, prec_present = false;
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    bool plus_v = false, sharp_v = false;
    int wid = 0, prec = 0;
  };
  Flags f_;
  // The operand being printed, read by badVerb(). It may point to a short-lived element of a list
  // or map, so it must be set again before each use, as printArg() and printValue() do.
  const Value* arg_ = nullptr;
  // Set while badVerb() prints the operand, so that handleMethods() steps aside and an error shows
  // as its struct.
  bool erroring_ = false;
  bool reordered_ = false;
  // Cleared by a wrong or misplaced [n] and set again for each verb.
  bool good_arg_num_ = true;

  // fmt-level primitives.
  void writePadding(int n);
  void pad(std::string_view s);
  std::string_view truncate(std::string_view s) const;
  void fmtS(std::string_view s) { pad(truncate(s)); }
  void fmtSx(std::string_view s, const char* digits);
  void fmtQ(std::string_view s);
  void fmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void fmtUnicode(uint64_t u);
  void fmtC(uint64_t c);
  void fmtQc(uint64_t c);
  void fmtFloat(double v, int size, char verb, int prec);

  // Operand-level dispatch.
  void printValue(const Value& v, char32_t verb, int depth);
  bool handleMethods(const Value& v, char32_t verb);
  void badVerb(char32_t verb);
  void intVerb(uint64_t v, bool is_signed, char32_t verb);
  void floatVerb(double v, int size, char32_t verb);
  void stringVerb(std::string_view s, char32_t verb);

  size_t argNumber(size_t arg_num, std::string_view format, size_t& i, size_t num_args, bool& found);
};

void Printer::writePadding(int n) {
  if (n <= 0) return;
  buf.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf += s;
    return;
  }
  // Counts runes, not bytes, so "é" takes one column of the width.
  int width = f_.wid - static_cast<int>(runeCount(s));
  if (!f_.minus) {
    writePadding(width);
    buf += s;
  } else {
    buf += s;
    writePadding(width);
  }
}

std::string_view Printer::truncate(std::string_view s) const {
  if (f_.prec_present) {
    int n = f_.prec;
    size_t i = 0;
    while (i < s.size()) {
      // The cut falls in front of the first rune too many, so no rune is split: %.2s of "héé"
      // keeps "hé", three bytes.
      if (--n < 0) return s.substr(0, i);
      i += decodeRune(s.substr(i)).second;
    }
  }
  return s;
}

void Printer::fmtSx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    // With both flags each byte takes four characters, with a space between bytes: "hi" gives
    // "0x68 0x69", 2 x 4 + 1 = 9.
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) writePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) writePadding(f_.wid - width);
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
  if (f_.wid_present && f_.wid > width && f_.minus) writePadding(f_.wid - width);
}

void Printer::fmtQ(std::string_view s) {
  s = truncate(s);
  if (f_.sharp && canBackquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    pad(q);
    return;
  }
  pad(f_.plus ? quoteASCII(s) : quote(s));
}

void Printer::fmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Unsigned negation also holds for the smallest int64, whose magnitude has no signed form.
  if (negative) u = -u;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      bool old_zero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // Zero padding is done as a minimum digit count, one less when a sign takes a column: %06d of
    // -42 asks for 5 digits and gives -00042. A base prefix is not counted, so it comes on top of
    // the width.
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
        // Prefixes are added backwards because the whole string is reversed below: "b0" becomes
        // "0b".
        tmp += "b0";
        break;
      case 8:
        // back() is the leading digit here, so a number that already starts with 0 gets no second
        // one.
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
  // Zeros asked for by the flag are already among the digits, so what is left of the width must be
  // spaces.
  f_.zero = false;
  pad(tmp);
  f_.zero = old_zero;
}

void Printer::fmtUnicode(uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string tail;
  if (f_.sharp && u <= kMaxRune && isPrint(static_cast<char32_t>(u))) {
    tail = " '";
    appendRune(tail, static_cast<char32_t>(u));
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

void Printer::fmtC(uint64_t c) {
  // Negative integers arrive as huge unsigned values and so become kRuneError as well.
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  appendRune(s, r);
  pad(s);
}

void Printer::fmtQc(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  pad(f_.plus ? quoteRuneASCII(r) : quoteRune(r));
}

void Printer::fmtFloat(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = formatFloat(v, verb == 'F' ? 'f' : verb, prec, size);
  // After this step num[0] is always a sign, which the tests of num[1] and the padding below
  // depend on; a plus that was not asked for is dropped at the end.
  if (num[0] == '-' || num[0] == '+') {
  } else {
    num.insert(num.begin(), '+');
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinity and NaN are never padded with zeros, and NaN loses its added plus unless a sign or
  // space was requested.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old_zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = old_zero;
    return;
  }
  // The # flag keeps the decimal point and, for g, trailing zeros. %#g of 1.5 starts with 6 digits
  // to show, counts off 1 and 5, and adds four zeros: 1.50000.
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
      // In hexadecimal form e is a digit, so only p starts the exponent there.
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
    // The sign goes out before the zeros: %08.2f of -3.5 writes "-", three zeros and then "3.50".
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf += num[0];
      writePadding(f_.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

// Writes "%!", the verb and, in parentheses, the type name and value, or <nil>. The value goes
// back through printArg() with 'v', a verb that each kind accepts, so the call does not come round
// to here again.
void Printer::badVerb(char32_t verb) {
  erroring_ = true;
  buf += "%!";
  appendRune(buf, verb);
  buf += '(';
  const Value* a = arg_;
  if (a != nullptr && !isNilValue(*a)) {
    buf += a->type_name();
    buf += '=';
    printArg(*a, 'v');
  } else {
    buf += "<nil>";
  }
  buf += ')';
  erroring_ = false;
}

void Printer::intVerb(uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      // %#v shows unsigned numbers in hex, as 0x2a for 42. doPrintf() has moved the # into
      // sharp_v, so sharp is set just for this call.
      if (f_.sharp_v && !is_signed) {
        bool sharp = f_.sharp;
        f_.sharp = true;
        fmtInteger(v, 16, false, 'v', kLowerHex);
        f_.sharp = sharp;
      } else {
        fmtInteger(v, 10, is_signed, verb, kLowerHex);
      }
      break;
    case 'd':
      fmtInteger(v, 10, is_signed, verb, kLowerHex);
      break;
    case 'b':
      fmtInteger(v, 2, is_signed, verb, kLowerHex);
      break;
    case 'o':
    case 'O':
      fmtInteger(v, 8, is_signed, verb, kLowerHex);
      break;
    case 'x':
      fmtInteger(v, 16, is_signed, verb, kLowerHex);
      break;
    case 'X':
      fmtInteger(v, 16, is_signed, verb, kUpperHex);
      break;
    case 'c':
      fmtC(v);
      break;
    case 'q':
      fmtQc(v);
      break;
    case 'U':
      fmtUnicode(v);
      break;
    default:
      badVerb(verb);
  }
}

void Printer::floatVerb(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      // -1 asks for the shortest digits that read back as the same number; the e and f verbs below
      // default to six decimals.
      fmtFloat(v, size, 'g', -1);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      fmtFloat(v, size, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      fmtFloat(v, size, static_cast<char>(verb), 6);
      break;
    default:
      badVerb(verb);
  }
}

void Printer::stringVerb(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        fmtQ(s);
      } else {
        fmtS(s);
      }
      break;
    case 's':
      fmtS(s);
      break;
    case 'x':
      fmtSx(s, kLowerHex);
      break;
    case 'X':
      fmtSx(s, kUpperHex);
      break;
    case 'q':
      fmtQ(s);
      break;
    default:
      badVerb(verb);
  }
}

// Errors and durations print through their text methods (Error(), String())
// for the text verbs, as Go's fmt does for any error or Stringer.
bool Printer::handleMethods(const Value& v, char32_t verb) {
  if (erroring_) return false;
  if (verb == 'w') {
    // %w takes only errors: another kind is reported as a bad verb, and an error prints as with
    // %v.
    if (v.kind() != Value::Kind::Error) {
      badVerb(verb);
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
        stringVerb(v.asError().text(), verb);
        return true;
      }
      if (v.kind() == Value::Kind::Duration) {
        stringVerb(formatDuration(v.asDuration()), verb);
        return true;
      }
  }
  return false;
}

void Printer::printArg(const Value& v, char32_t verb) {
  arg_ = &v;
  // A nil operand goes through pad(), so the width applies, while a nil inside a list is written
  // directly.
  if (isNilValue(v)) {
    if (verb == 'T' || verb == 'v') {
      pad("<nil>");
    } else {
      badVerb(verb);
    }
    return;
  }
  if (verb == 'T') {
    fmtS(v.type_name());
    return;
  }
  if (verb == 'p') {
    badVerb(verb);
    return;
  }
  printValue(v, verb, 0);
}

void Printer::printValue(const Value& v, char32_t verb, int depth) {
  arg_ = &v;
  if (handleMethods(v, verb)) return;
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Nil:
      buf += f_.sharp_v ? "interface {}(nil)" : "<nil>";
      return;
    case K::Bool:
      if (verb == 't' || verb == 'v') {
        pad(v.asBool() ? "true" : "false");
      } else {
        badVerb(verb);
      }
      return;
    case K::Int:
      intVerb(static_cast<uint64_t>(v.asInt()), true, verb);
      return;
    case K::Uint:
      intVerb(v.asUint(), false, verb);
      return;
    case K::Duration:
      intVerb(static_cast<uint64_t>(v.asDuration().count()), true, verb);
      return;
    case K::Float:
      // A 32-bit float must be formatted at its own width, or 0.1 would print as
      // 0.10000000149011612.
      floatVerb(v.asFloat(), v.type_name() == "float32" ? 32 : 64, verb);
      return;
    case K::String:
      stringVerb(v.asString(), verb);
      return;
    case K::Error: {
      // Without its method an error prints as the struct it points to.
      const Error& e = v.asError();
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
      printValue(text, verb, depth + 1);
      buf += '}';
      return;
    }
    case K::StringList: {
      const auto& l = v.asStringList();
      // Verb and flags apply to each element: %q quotes every string, and a width pads each one
      // rather than the whole list.
      buf += f_.sharp_v ? "[]string{" : "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) buf += f_.sharp_v ? ", " : " ";
        Value e(l[i]);
        printValue(e, verb, depth + 1);
      }
      buf += f_.sharp_v ? '}' : ']';
      return;
    }
    case K::StringMap: {
      const auto& m = v.asStringMap();
      buf += f_.sharp_v ? "map[string]string{" : "map[";
      bool first = true;
      for (const auto& [key, val] : m) {
        if (!first) buf += f_.sharp_v ? ", " : " ";
        first = false;
        Value k(key), e(val);
        printValue(k, verb, depth + 1);
        buf += ':';
        printValue(e, verb, depth + 1);
      }
      buf += f_.sharp_v ? '}' : ']';
      return;
    }
    case K::List: {
      const auto& l = v.asList();
      buf += f_.sharp_v ? "[]interface {}{" : "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) buf += f_.sharp_v ? ", " : " ";
        // Tested here because handleMethods() would ask an empty error for its text instead of
        // writing <nil>.
        if (isNilValue(l[i])) {
          buf += f_.sharp_v ? "interface {}(nil)" : "<nil>";
        } else {
          printValue(l[i], verb, depth + 1);
        }
      }
      buf += f_.sharp_v ? '}' : ']';
      return;
    }
  }
}

// Parses "[n]" at format[i]; on success returns the zero-based index.
size_t Printer::argNumber(size_t arg_num, std::string_view format, size_t& i, size_t num_args, bool& found) {
  found = false;
  if (i >= format.size() || format[i] != '[') return arg_num;
  // Even a malformed index counts, and turns off the check for unused operands for the whole
  // format.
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
          if (tooLarge(n)) {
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
  // found is true for a well-formed index that is out of range, so that the caller doesn't look
  // for another; good_arg_num_ then makes the verb print as BADINDEX, as for %[5]d with two
  // operands.
  good_arg_num_ = false;
  found = ok;
  return arg_num;
}

// Reads a decimal number at format[i..]; Go's parsenum.
bool parseNum(std::string_view format, size_t& i, int& num) {
  num = 0;
  bool isnum = false;
  if (i >= format.size()) return false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    if (tooLarge(num)) {
      // Moving to the end drops the rest of the format, and doPrintf() then reports NOVERB.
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
bool intFromArg(std::span<const Value> a, size_t& arg_num, int& num) {
  num = 0;
  bool is_int = false;
  if (arg_num < a.size()) {
    const Value& v = a[arg_num];
    int64_t n = 0;
    switch (v.kind()) {
      case Value::Kind::Int:
        n = v.asInt();
        is_int = true;
        break;
      case Value::Kind::Duration:
        n = v.asDuration().count();
        is_int = true;
        break;
      case Value::Kind::Uint:
        if (v.asUint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          n = static_cast<int64_t>(v.asUint());
          is_int = true;
        }
        break;
      default:
        break;
    }
    // The operand is used up even when it isn't a usable number.
    ++arg_num;
    if (!is_int || tooLarge(n)) return false;
    num = static_cast<int>(n);
  }
  return is_int;
}

// Each pass copies the text up to the next percent sign, then reads flags, index, width,
// precision, index and verb in that order. arg_num moves on with each operand used, including
// those taken by a star.
void Printer::doPrintf(std::string_view format, std::span<const Value> a) {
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
    arg_num = argNumber(arg_num, format, i, a.size(), after_index);

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = intFromArg(a, arg_num, f_.wid);
      if (!f_.wid_present) buf += "%!(BADWIDTH)";
      // A negative width from an operand means left alignment: -5 acts like the flag and width in
      // %-5d.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = parseNum(format, i, f_.wid);
      // An index must stand right before the star or the verb it serves, so %[3]2d is BADINDEX.
      if (after_index && f_.wid_present) good_arg_num_ = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;
      arg_num = argNumber(arg_num, format, i, a.size(), after_index);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = intFromArg(a, arg_num, f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = parseNum(format, i, f_.prec);
        if (!f_.prec_present) {
          // A point with no number means precision 0: %.f of 2.7 prints 3.
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (!after_index) arg_num = argNumber(arg_num, format, i, a.size(), after_index);

    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }

    auto [verb, size] = decodeRune(format.substr(i));
    i += size;

    // %% uses no operand, and is tested first so that a bad index doesn't matter to it.
    if (verb == '%') {
      buf += '%';
    } else if (!good_arg_num_) {
      buf += "%!";
      appendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      buf += "%!";
      appendRune(buf, verb);
      buf += "(MISSING)";
    } else {
      // Recorded whatever the operand's kind; verrorf() skips those that hold no error.
      if (verb == 'w') wrapped.push_back(arg_num);
      if (verb == 'v' || verb == 'w') {
        // Moved to their own flags so that # and + choose the form of the whole value and do not
        // act on each number or string in it.
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      printArg(a[arg_num], verb);
      // Counting goes on from an explicit index, so "%[2]d %d" uses the second and third operands.
      ++arg_num;
    }
  }

  if (!reordered_ && arg_num < a.size()) {
    // Clearing the flags keeps the last verb's width and precision away from the extra operands.
    f_ = Flags{};
    buf += "%!(EXTRA ";
    for (size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) buf += ", ";
      if (isNilValue(a[k])) {
        buf += "<nil>";
      } else {
        buf += a[k].type_name();
        buf += '=';
        printArg(a[k], 'v');
      }
    }
    buf += ')';
  }
}

void Printer::doPrint(std::span<const Value> a) {
  bool prev_string = false;
  for (size_t k = 0; k < a.size(); ++k) {
    bool is_string = a[k].kind() == Value::Kind::String;
    // A space goes only between two neighbours that are both not strings: "a", 1, 2, "b" gives "a1
    // 2b".
    if (k > 0 && !is_string && !prev_string) buf += ' ';
    f_ = Flags{};
    printArg(a[k], 'v');
    prev_string = is_string;
  }
}

void Printer::doPrintln(std::span<const Value> a) {
  for (size_t k = 0; k < a.size(); ++k) {
    if (k > 0) buf += ' ';
    f_ = Flags{};
    printArg(a[k], 'v');
  }
  buf += '\n';
}

}  // namespace

std::string vformat(std::string_view fmt, std::span<const Value> args) {
  Printer p;
  p.doPrintf(fmt, args);
  return std::move(p.buf);
}

Error verrorf(std::string_view fmt, std::span<const Value> args) {
  Printer p;
  p.doPrintf(fmt, args);
  for (size_t idx : p.wrapped) {
    // The first %w operand that holds an error becomes the cause; later ones appear only in the
    // text.
    const Value& v = args[idx];
    if (v.kind() == Value::Kind::Error && v.asError()) return Error::wrap(std::move(p.buf), v.asError());
  }
  return Error(std::move(p.buf));
}

std::string vsprint(std::span<const Value> args) {
  Printer p;
  p.doPrint(args);
  return std::move(p.buf);
}

std::string vsprintln(std::span<const Value> args) {
  Printer p;
  p.doPrintln(args);
  return std::move(p.buf);
}

std::string to_string(const Value& v) {
  Printer p;
  // A fresh Printer has no flags set, so this is a plain %v.
  p.printArg(v, 'v');
  return std::move(p.buf);
}

}  // namespace lib
