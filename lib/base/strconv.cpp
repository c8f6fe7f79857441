/*
 * Converts text to integers, floating-point numbers and booleans, and reports failures as errors
 * in the wording of Go's strconv. Both integer parsers share parseUintRaw, which returns a status
 * that they turn into an error naming the function called and its full input. parseFloat first
 * checks the form by hand, then passes a cleaned copy to std::from_chars. parseBoolWord differs
 * from the rest: it returns an empty optional instead of an error.
 */
#include "lib/base/strconv.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "lib/base/quote.h"

namespace lib {

namespace {

// The input is quoted, so control characters and invalid bytes in it show up as escapes in the
// message.
Error numError(std::string_view fn, std::string_view s, std::string_view what) {
  std::string t = "strconv.";
  t += fn;
  t += ": parsing ";
  t += quote(s);
  t += ": ";
  t += what;
  return Error(std::move(t));
}

// Sets bit 0x20, which maps A-Z to a-z but also changes other bytes (0x11 becomes '1'). Use the
// result only for comparison with letters.
constexpr char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Accepts an underscore only between digits, with a base prefix counting as a digit: 0x_1 and
// 1_000 pass, while _1, 1__0 and 1_ fail. The variable saw holds the class of the last character:
// '^' at the start, '0' for a digit or prefix, '_' for an underscore, '!' for anything else. It
// does not check that the text is a number; the callers do.
bool underscoreOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class ParseStatus { Ok, Syntax, Range, BadBase, BadBitSize };

// strconv.ParseUint without the error text.
ParseStatus parseUintRaw(std::string_view s, int base, int bitSize, uint64_t& out) {
  out = 0;
  if (s.empty()) return ParseStatus::Syntax;
  bool base0 = base == 0;
  // The prefix is cut from s below, but the underscore check needs to see it, so the whole text is
  // kept.
  std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs at least one character after it. A bare "0x" therefore falls to the octal
      // case, where 'x' is not a valid digit and gives a syntax error.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // Only the leading zero is removed, so "017" is 15 and "08" fails. For "0" nothing is
        // left, the loop does not run, and the result is 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return ParseStatus::BadBase;
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return ParseStatus::BadBitSize;
  }
  // The smallest n for which n * base no longer fits in 64 bits. Testing n against it before
  // multiplying avoids a silent wrap.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  // A 64-bit shift by 64 would be undefined, so the full width is a separate case.
  const uint64_t max_val = bitSize == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return ParseStatus::Syntax;
    }
    if (d >= base) return ParseStatus::Syntax;
    if (n >= cutoff) {
      out = max_val;
      return ParseStatus::Range;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches a wrap in the addition, the second a narrower bitSize: "256" with 8
    // bits reaches 250 + 6 = 256, above 255. Parsing stops there, so bad characters after that
    // point are not noticed and the status is Range, not Syntax.
    if (n1 < n || n1 > max_val) {
      out = max_val;
      return ParseStatus::Range;
    }
    n = n1;
  }
  if (underscores && !underscoreOk(s0)) return ParseStatus::Syntax;
  out = n;
  return ParseStatus::Ok;
}

Error statusError(ParseStatus st, std::string_view fn, std::string_view s, int base, int bitSize) {
  switch (st) {
    case ParseStatus::Syntax:
      return numError(fn, s, "invalid syntax");
    case ParseStatus::Range:
      return numError(fn, s, "value out of range");
    case ParseStatus::BadBase:
      return numError(fn, s, "invalid base " + std::to_string(base));
    case ParseStatus::BadBitSize:
      return numError(fn, s, "invalid bit size " + std::to_string(bitSize));
    case ParseStatus::Ok:
      break;
  }
  return {};
}

// Go's special(): "inf", "infinity" (any case, optional sign) and "nan".
// Returns the number of bytes consumed, 0 when there is no special value.
size_t parseSpecial(std::string_view s, double& v) {
  if (s.empty()) return 0;
  auto prefix_len = [](std::string_view a, std::string_view word) {
    size_t n = 0;
    while (n < a.size() && n < word.size() && lower(a[n]) == word[n]) ++n;
    return n;
  };
  int sign = 1;
  size_t nsign = 0;
  char c = s[0];
  if (c == '+' || c == '-') {
    if (c == '-') sign = -1;
    nsign = 1;
    s.remove_prefix(1);
    // After a sign only an infinity is allowed, so "+nan" is not taken as special. A signed number
    // such as "-5" matches nothing and returns 0, leaving it to the normal path.
    c = 'i';
  }
  if (c == 'i' || c == 'I') {
    size_t n = prefix_len(s, "infinity");
    // A partial "infinity" counts as "inf" alone. For "infin" this returns 3, and parseFloat
    // rejects the text because two characters remain.
    if (n > 3 && n < 8) n = 3;
    if (n == 3 || n == 8) {
      v = sign * std::numeric_limits<double>::infinity();
      return nsign + n;
    }
  } else if (c == 'n' || c == 'N') {
    if (prefix_len(s, "nan") == 3) {
      v = std::numeric_limits<double>::quiet_NaN();
      return 3;
    }
  }
  return 0;
}

}  // namespace

Result<int64_t> parseInt(std::string_view s, int base, int bitSize) {
  if (s.empty()) return fail(numError("ParseInt", s, "invalid syntax"));
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+') {
    body.remove_prefix(1);
  } else if (body[0] == '-') {
    neg = true;
    body.remove_prefix(1);
  }
  uint64_t un = 0;
  ParseStatus st = parseUintRaw(body, base, bitSize, un);
  // Range goes on to the checks below, where the saturated value is compared with the signed
  // limit: "300" with 8 bits arrives as 255, which is not below 128. Errors quote s, with its
  // sign, rather than body.
  if (st != ParseStatus::Ok && st != ParseStatus::Range) return fail(statusError(st, "ParseInt", s, base, bitSize));
  if (bitSize == 0) bitSize = 64;
  uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && un >= cutoff) return fail(numError("ParseInt", s, "value out of range"));
  // The negative side reaches one further: with 8 bits the cutoff is 128, so "-128" passes and
  // "128" does not.
  if (neg && un > cutoff) return fail(numError("ParseInt", s, "value out of range"));
  int64_t n = static_cast<int64_t>(un);
  // The negation is done unsigned, because negating the smallest int64_t as a signed value would
  // overflow.
  return neg ? static_cast<int64_t>(0 - un) : n;
}

Result<uint64_t> parseUint(std::string_view s, int base, int bitSize) {
  uint64_t un = 0;
  ParseStatus st = parseUintRaw(s, base, bitSize, un);
  if (st != ParseStatus::Ok) return fail(statusError(st, "ParseUint", s, base, bitSize));
  return un;
}

Result<double> parseFloat(std::string_view s) {
  auto syntax = [&] { return fail(numError("ParseFloat", s, "invalid syntax")); };
  double special = 0;
  if (size_t n = parseSpecial(s, special); n > 0) {
    // A special word must be the whole input; "info" consumes 3 of 4 characters and is a syntax
    // error.
    if (n != s.size()) return syntax();
    return special;
  }
  // Go's readFloat: validates the form and finds where the number ends.
  size_t i = 0;
  bool neg = false;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  const size_t mant_start = i;
  bool saw_dot = false, saw_digits = false;
  // Read the number as 0.d times a power of the base, with d starting at the first non-zero digit:
  // "123" gives 3, "0.001" gives -2. It serves only to tell overflow from underflow later.
  int lead_exp = 0;  // decimal (or binary for hex) position of the first non-zero digit
  // Counts digits from the first non-zero one on, so it stays 0 for a zero mantissa.
  int nd = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw_digits = true;
      if (c == '0' && nd == 0) {
        if (saw_dot) lead_exp--;
        continue;
      }
      if (!saw_dot) lead_exp++;
      nd++;
    } else {
      break;
    }
  }
  if (!saw_digits) return syntax();
  const size_t mant_end = i;
  int exp_val = 0;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return syntax();
    int esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return syntax();
    int e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // The cap keeps e below 100000 and so free of int overflow, while further digits are still
      // consumed. Such an exponent is already far outside the range of a double for mantissas of
      // ordinary length.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    exp_val = e * esign;
  } else if (hex) {
    // A hexadecimal number must have a 'p' exponent: "0x1p0" is valid, "0x1" is not.
    return syntax();
  }
  if (underscores && !underscoreOk(s.substr(0, i))) return syntax();
  if (i != s.size()) return syntax();

  // The form is valid: let from_chars do the correctly rounded conversion.
  std::string clean;
  // The copy leaves out what from_chars would not accept: underscores, the 0x prefix and a plus
  // sign. The minus sign is applied at the end, and the exponent is written anew from exp_val.
  for (char c : s.substr(mant_start, mant_end - mant_start))
    if (c != '_') clean += c;
  clean += exp_char;
  clean += std::to_string(exp_val);
  double v = 0;
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v,
                           hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range is either overflow (an error, +-Inf) or underflow to zero (fine).
    int magnitude = hex ? lead_exp * 4 + exp_val : lead_exp + exp_val;
    if (nd > 0 && magnitude > 0) return fail(numError("ParseFloat", s, "value out of range"));
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
    return syntax();
  }
  // Negating a zero keeps the sign, so "-0" and a negative underflow return -0.0.
  return neg ? -v : v;
}

// Only the listed spellings match; mixed case such as "tRUE" is an error.
Result<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto t : kFalse)
    if (s == t) return false;
  return fail(numError("ParseBool", s, "invalid syntax"));
}

std::optional<bool> parseBoolWord(std::string_view s, BoolWords words) {
  struct Word {
    std::string_view text;
    bool value;
    bool letter;  // accepted only with kWordsAndLetters
  };
  static constexpr Word kWords[] = {
      {"1", true, false},      {"true", true, false}, {"yes", true, false},  {"on", true, false}, {"0", false, false},
      {"false", false, false}, {"no", false, false},  {"off", false, false}, {"t", true, true},   {"f", false, true},
  };
  // Folds A-Z only, independent of the locale, and expects b in lower case. The helper lower()
  // would not do here, because it would make byte 0x11 equal to "1".
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
      if (c != b[i]) return false;
    }
    return true;
  };
  for (const Word& w : kWords) {
    // Skipping the row, rather than returning, makes "t" and "f" end as unknown words when letters
    // are not allowed.
    if (w.letter && words != BoolWords::kWordsAndLetters) continue;
    if (same(s, w.text)) return w.value;
  }
  return std::nullopt;
}

}  // namespace lib
