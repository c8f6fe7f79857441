/*
 * Writes JSON values as text and reads text back into JSON values, holding open containers on
 * explicit stacks instead of recursing. Encoder visits one child or closes one container per turn,
 * sending strings through appendQuoted and floats through appendNumber, which the public quote and
 * formatNumber also use. Parser moves a single cursor over the bytes; a finished value goes into
 * the container on top of its stack, and a container that ends becomes the next finished value.
 * Failures come back as Error values, and a number too large for a double is reported only once
 * the whole text has proved well formed. escapeNonASCII is a later pass over text already encoded.
 */
#include "lib/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/utf8.h"

namespace lib::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// ---------------------------------------------------------------- encoding

// ASCII bytes written as they are; the second table also passes <, > and &.
constexpr std::array<bool, 128> makeSafe(bool html) {
  // Control bytes stay false from the value-initialisation, so they get escaped. DEL (0x7F) falls
  // inside the loop and is written raw.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  if (html) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto kHtmlSafe = makeSafe(true);
constexpr auto kSafe = makeSafe(false);

}  // namespace

void appendQuoted(std::string& out, std::string_view s, bool escape_html) {
  const auto& safe = escape_html ? kHtmlSafe : kSafe;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto [r, size] = lib::decodeRune(s.substr(i));
    // The size tells a bad byte from a genuine U+FFFD in the input. The genuine one takes three
    // bytes and is copied unchanged; a bad byte is escaped alone, and decoding resumes at the very
    // next byte.
    if (size == 1 && r == lib::kRuneError) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Valid in JSON but not in JavaScript source, so always escaped.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      out += kHex[r & 0xF];
      // Set ahead of i, because the shared step below still has to move i over the same rune.
      start = i + size;
    }
    i += size;
  }
  out.append(s, start, n - start);
  out += '"';
}

namespace {

// Meant for NaN and infinities only: any other value would be labelled -Inf or +Inf. Both callers
// come here after appendNumber has returned false.
Error unsupported(double d) {
  std::string_view what = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return Error("json: unsupported value: " + std::string(what), std::string(kUnsupportedValueError));
}

}  // namespace

// Go writes the shortest round-trip digits, in plain notation unless the
// magnitude is below 1e-6 or at least 1e21.
bool appendNumber(std::string& out, double d, int bitSize) {
  // Must come first: the code below needs a leading digit and an 'e', which to_chars does not
  // produce for NaN or infinities.
  if (!std::isfinite(d)) return false;
  char buf[64];
  // A float32 is written with the shortest digits that read back as that float32.
  auto res = bitSize == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::scientific)
                           : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // "-d.ddde+XX"
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  // The significant digits without the point, and the power of ten of the first one. For -1.5e-7
  // the text after the sign is 1.5e-07, so e_pos is 3, digits becomes "15" and exp becomes -7.
  std::string digits;
  digits += sci[0];
  if (e_pos > 1) digits.append(sci.substr(2, e_pos - 2));
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so only the plus is stepped over.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  if (negative) out += '-';
  double abs = std::fabs(d);
  // The thresholds are compared in the value's own width. The float nearest to 1e-6 lies slightly
  // below the double 1e-6, so comparing in double would wrongly push it into exponent notation.
  if (bitSize == 32) abs = std::fabs(static_cast<float>(d));
  // Zero is below 1e-6 as well, but has to come out as 0 or -0, so it is kept out of this branch.
  if (abs != 0 && (bitSize == 32 ? (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)
                                 : (abs < 1e-6 || abs >= 1e21))) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    // Going through an int drops the padding zero that to_chars writes, giving e-7 rather than
    // e-07.
    out += std::to_string(exp < 0 ? -exp : exp);
    return true;
  }
  const int nd = static_cast<int>(digits.size());
  // Three places for the decimal point. At or past the last digit: 1e20 has one digit and exp 20,
  // so 20 zeros follow. Before the first digit: 0.000001 has exp -6, so five zeros stand between
  // the point and the 1. In between: 100.25 has digits 10025 and exp 2, so three digits precede
  // the point.
  if (exp >= nd - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (nd - 1)), '0');
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return true;
}

namespace {

// Packs three bytes into 24 bits and writes them as four 6-bit letters. The quotes are added
// directly, since no letter of the alphabet needs a JSON escape.
void appendBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // One or two bytes are left; the missing ones count as zero bits and their letters become '='.
    // The bytes of "hi" give 0x686900, whose first three groups are 26, 6 and 36, so the result is
    // aGk=.
    uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

// Walks the value with an explicit stack so that any depth the parser accepts
// can be written back.
class Encoder {
 public:
  Encoder(bool escape_html, bool pretty, std::string_view indent)
      : escape_html_(escape_html), pretty_(pretty), indent_(indent) {}

  // Scalars and empty containers are finished inside value(); a non-empty container is opened
  // there and pushed, and this loop then writes its children. An encoder serves one run, as the
  // output is moved out at the end, and the document must not change meanwhile because frames
  // point into it.
  Result<std::string> run(const Json& root) {
    if (Error err = value(root)) return fail(err);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const bool is_object = f.v->is_object();
      const size_t size = f.v->size();
      if (f.next == size) {
        // Popped before newline(), so that the closing bracket is indented at the parent's depth
        // and not at that of the children.
        stack_.pop_back();
        newline();
        out_ += is_object ? '}' : ']';
        continue;
      }
      if (f.next > 0) out_ += ',';
      newline();
      // Points into the document and not into the stack, so it stays valid when value() pushes a
      // frame and the vector reallocates; f does not.
      const Json* child;
      if (is_object) {
        // The ordered object keeps its members in a vector, so reaching the member at f.next is a
        // constant-time step.
        const auto& member = *(f.v->get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(f.next));
        appendQuoted(out_, member.first, escape_html_);
        out_ += pretty_ ? ": " : ":";
        child = &member.second;
      } else {
        child = &f.v->get_ref<const Json::array_t&>()[f.next];
      }
      ++f.next;  // before value(): it may grow the stack
      if (Error err = value(*child)) return fail(err);
    }
    return std::move(out_);
  }

 private:
  struct Frame {
    const Json* v;
    size_t next;
  };

  // The depth of the indentation is the number of open containers. In compact mode this does
  // nothing, which lets run() call it unconditionally.
  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    for (size_t k = 0; k < stack_.size(); ++k) out_ += indent_;
  }

  // Returns an empty Error on success, which tests false in the callers' if statements. On failure
  // run() returns the error, and the text written so far is not handed out.
  Error value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
      case Json::value_t::array:
        // Empty containers are written whole and never pushed. Otherwise the closing step in run()
        // would put a line break between the two brackets in indented mode.
        if (v.empty()) {
          out_ += v.is_object() ? "{}" : "[]";
        } else {
          out_ += v.is_object() ? '{' : '[';
          stack_.push_back({&v, 0});
        }
        break;
      case Json::value_t::string:
        appendQuoted(out_, v.get_ref<const std::string&>(), escape_html_);
        break;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float: {
        double d = v.get<double>();
        if (!appendNumber(out_, d)) return unsupported(d);
        break;
      }
      case Json::value_t::binary:
        appendBase64(out_, v.get_binary());
        break;
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
    }
    return {};
  }

  bool escape_html_;
  bool pretty_;
  // A view, so the caller's indent string has to outlive the encoder.
  std::string_view indent_;
  std::string out_;
  std::vector<Frame> stack_;
};

// ---------------------------------------------------------------- parsing

// A byte as Go's scanner names it in errors: the byte taken as a code point
// (so 0xE9 shows as 'é'), quoted like a Go string but between single quotes.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c <= 0xA0 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        // The byte is treated as a code point and written as UTF-8, so 0xEF becomes the two bytes
        // of 'ï'. Appending the raw byte would make the message invalid UTF-8.
        lib::appendRune(s, c);
      }
  }
  s += '\'';
  return s;
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit. That covers the blank peek() gives at the end
// of input, so a cut-off escape fails like a malformed one.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a string can copy without a closer look: printable ASCII other than
// the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  // Has 256 entries so that any byte can be an index. Bytes from 0x80 up stay false and go through
  // the UTF-8 decoder, and control bytes stay false so that string() can reject them.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

using Members = std::vector<std::pair<std::string, Json>>;

// Finds a repeated key in a large object without a linear scan. Indexes
// refer into the frame's member list, which stays put inside a deque.
struct KeyHash {
  // The set stores positions, and hashing reads the key from the list. A member must therefore be
  // in the list before its position is inserted, and its key must not change afterwards.
  const Members* members;
  size_t operator()(size_t i) const { return std::hash<std::string_view>{}((*members)[i].first); }
};
struct KeyEq {
  const Members* members;
  bool operator()(size_t a, size_t b) const { return (*members)[a].first == (*members)[b].first; }
};
using KeyIndex = std::unordered_set<size_t, KeyHash, KeyEq>;
// Up to 16 members a plain scan is used; the 17th builds the index.
constexpr size_t kLinearKeyLimit = 16;

// One container still being read. Only elements or members is filled, depending on is_object; key
// holds the name read last until its value arrives, and index stays null while the object is
// small.
struct Frame {
  bool is_object = false;
  Json::array_t elements;
  Members members;
  std::string key;
  std::unique_ptr<KeyIndex> index;
};

// Good for one run over one text. It keeps a pointer into the caller's bytes, so these must stay
// alive until run() returns.
class Parser {
 public:
  explicit Parser(std::string_view text) : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  // The outer loop reads the start of a value. Opening a non-empty container continues straight to
  // its first child; a complete value leaves the switch and enters the inner loop, which stores it
  // and either closes containers or, after a comma, goes back for the next value.
  Result<Json> run() {
    Json value;
    for (;;) {
      // A value starts here.
      skipSpace();
      if (i_ == n_) return fail(endOfInput());
      const unsigned char c = p_[i_];
      switch (c) {
        case '{':
        case '[': {
          ++i_;
          // The stack holds the containers already open, so 10000 levels pass and the next opening
          // bracket fails before a frame is added for it.
          if (stack_.size() >= kMaxDepth) return fail(syntax(c, "exceeded max depth"));
          Frame& f = stack_.emplace_back();
          f.is_object = c == '{';
          skipSpace();
          if (i_ == n_) return fail(endOfInput());
          // An empty container has to be recognised here, since both other paths demand content.
          // That is also why [1,] fails: after a comma a value must begin.
          if (p_[i_] == (f.is_object ? '}' : ']')) {
            ++i_;
            value = f.is_object ? Json::object() : Json::array();
            stack_.pop_back();
            break;
          }
          if (f.is_object) {
            if (Error err = memberKey(f)) return fail(err);
          }
          continue;
        }
        case '"': {
          std::string s;
          if (Error err = string(s)) return fail(err);
          value = std::move(s);
          break;
        }
        case 't':
        case 'f':
        case 'n':
          if (Error err = literal(value)) return fail(err);
          break;
        default:
          if (c == '-' || isDigit(c)) {
            if (Error err = number(value)) return fail(err);
            break;
          }
          return fail(syntax(c, "looking for beginning of value"));
      }

      // A value just ended: hand it to its container, closing as many
      // containers as end here.
      for (;;) {
        if (stack_.empty()) {
          skipSpace();
          // Also where leading zeros are refused: for 01, number() stops after the 0 and the 1 is
          // found here.
          if (i_ < n_) return fail(syntax(p_[i_], "after top-level value"));
          if (number_error_) return fail(number_error_);
          return value;
        }
        Frame& f = stack_.back();
        if (f.is_object) {
          addMember(f, std::move(value));
        } else {
          f.elements.push_back(std::move(value));
        }
        skipSpace();
        if (i_ == n_) return fail(endOfInput());
        const unsigned char d = p_[i_];
        if (d == ',') {
          ++i_;
          if (f.is_object) {
            skipSpace();
            if (i_ == n_) return fail(endOfInput());
            if (Error err = memberKey(f)) return fail(err);
          }
          break;
        }
        if (d != (f.is_object ? '}' : ']')) {
          return fail(syntax(d, f.is_object ? "after object key:value pair" : "after array element"));
        }
        ++i_;
        // finish() moves the contents out of the frame, so it must run before the pop destroys
        // that frame. The closed container then goes round this loop as the value for its own
        // parent.
        value = finish(f);
        stack_.pop_back();
      }
    }
  }

 private:
  // Go's scanner reaches the end of input by stepping one blank, so a state
  // that cannot take a blank reports "invalid character ' '" there instead.
  unsigned char peek() const { return i_ < n_ ? p_[i_] : ' '; }

  Error syntax(unsigned char c, std::string_view context) {
    // Go counts the offending byte as read; at the end nothing more was read.
    size_t offset = i_ < n_ ? i_ + 1 : n_;
    // The code is an int, so offsets in very large texts are clamped to INT_MAX. For [1,] the bad
    // bracket is at index 3 and the code is 4.
    return Error("invalid character " + quoteChar(c) + " " + std::string(context))
        .withKind(std::string(kSyntaxError), static_cast<int>(std::min<size_t>(offset, INT_MAX)));
  }

  Error endOfInput() const {
    return Error("unexpected end of JSON input")
        .withKind(std::string(kSyntaxError), static_cast<int>(std::min<size_t>(n_, INT_MAX)));
  }

  void skipSpace() {
    while (i_ < n_ && isSpace(p_[i_])) ++i_;
  }

  // At a member's key (blanks skipped): the key, the blanks and the colon.
  Error memberKey(Frame& f) {
    if (i_ == n_) return endOfInput();
    if (p_[i_] != '"') return syntax(p_[i_], "looking for beginning of object key string");
    // string() appends, and a repeated key found by the linear scan leaves its name behind in
    // f.key, so without this the next name would be joined to it.
    f.key.clear();
    if (Error err = string(f.key)) return err;
    skipSpace();
    if (i_ == n_) return endOfInput();
    if (p_[i_] != ':') return syntax(p_[i_], "after object key");
    ++i_;
    return {};
  }

  // A repeated key keeps its first place and takes the last value, as
  // decoding into a map does.
  static void addMember(Frame& f, Json&& value) {
    Members& m = f.members;
    if (!f.index) {
      for (auto& member : m) {
        if (member.first == f.key) {
          member.second = std::move(value);
          return;
        }
      }
      m.emplace_back(std::move(f.key), std::move(value));
      if (m.size() > kLinearKeyLimit) {
        f.index = std::make_unique<KeyIndex>(m.size() * 2, KeyHash{&m}, KeyEq{&m});
        for (size_t k = 0; k < m.size(); ++k) f.index->insert(k);
      }
      return;
    }
    // Added first because the set compares through the list. If the key is already there, insert()
    // returns the earlier position, the new value moves to it and the trial member is dropped; the
    // set never held the dropped position. Otherwise the member simply stays.
    m.emplace_back(std::move(f.key), std::move(value));
    auto [it, inserted] = f.index->insert(m.size() - 1);
    if (!inserted) {
      m[*it].second = std::move(m.back().second);
      m.pop_back();
    }
  }

  // Empties the frame into the result, so the caller has to pop the frame afterwards.
  static Json finish(Frame& f) {
    if (!f.is_object) return Json(std::move(f.elements));
    Json obj = Json::object();
    auto& members = obj.get_ref<Json::object_t&>();
    // Straight into the underlying vector: the keys are already unique.
    members.reserve(f.members.size());
    for (auto& [k, v] : f.members) members.emplace_back(std::move(k), std::move(v));
    return obj;
  }

  // At the opening quote. Decodes escapes, keeps valid UTF-8 and turns each
  // invalid byte into U+FFFD.
  Error string(std::string& out) {
    // Alternates between copying a run of plain bytes in one append and dealing with the single
    // byte that stopped it: closing quote, escape, forbidden control byte or multi-byte character.
    ++i_;
    for (;;) {
      size_t start = i_;
      while (i_ < n_ && kPlainStringByte[p_[i_]]) ++i_;
      out.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
      if (i_ == n_) return endOfInput();
      const unsigned char c = p_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        if (Error err = escape(out)) return err;
        continue;
      }
      if (c < 0x20) return syntax(c, "in string literal");
      auto [r, size] = lib::decodeRune(std::string_view(reinterpret_cast<const char*>(p_ + i_), n_ - i_));
      // Moves on by one byte only, so a truncated sequence such as 0xE6 0x97 gives two replacement
      // characters.
      if (size == 1 && r == lib::kRuneError) {
        out += kReplacement;
        ++i_;
      } else {
        out.append(reinterpret_cast<const char*>(p_ + i_), size);
        i_ += size;
      }
    }
  }

  // Four hex digits at i_, or -1 without moving when they are not there.
  int hex4At(size_t at) const {
    if (at + 4 > n_) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexValue(p_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // After a backslash.
  Error escape(std::string& out) {
    // At the end of input this is a blank, which falls to the default case and is reported as a
    // bad escape code. Single-letter escapes share the advance at the bottom; the 'u' case moves
    // the cursor itself and returns early.
    const unsigned char c = peek();
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += static_cast<char>(c);
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        ++i_;
        for (size_t k = 0; k < 4; ++k) {
          // Digits are checked one at a time so that the error names the first bad one. Once all
          // four pass, hex4At() on the same bytes cannot return -1.
          if (hexValue(peek()) < 0) return syntax(peek(), "in \\u hexadecimal character escape");
          ++i_;
        }
        char32_t r = static_cast<char32_t>(hex4At(i_ - 4));
        if (r >= 0xD800 && r <= 0xDFFF) {
          // Only a high surrogate followed by an escaped low one makes a
          // character; anything else is U+FFFD and the next escape stands alone.
          int low = (i_ + 1 < n_ && p_[i_] == '\\' && p_[i_ + 1] == 'u') ? hex4At(i_ + 2) : -1;
          if (r < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            i_ += 6;
          } else {
            r = 0xFFFD;
          }
        }
        lib::appendRune(out, r);
        return {};
      }
      default:
        return syntax(c, "in string escape code");
    }
    ++i_;
    return {};
  }

  // Relies on run() calling it only at t, f or n. It stops right after the word, so the x in truex
  // is left for the caller to reject.
  Error literal(Json& value) {
    static constexpr std::string_view kWords[] = {"true", "false", "null"};
    const unsigned char first = p_[i_];
    std::string_view word = first == 't' ? kWords[0] : first == 'f' ? kWords[1] : kWords[2];
    ++i_;
    for (size_t k = 1; k < word.size(); ++k) {
      if (peek() != static_cast<unsigned char>(word[k])) {
        std::string context = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
        return syntax(peek(), context);
      }
      ++i_;
    }
    if (first == 'n') {
      value = nullptr;
    } else {
      value = first == 't';
    }
    return {};
  }

  // Scans the literal against the JSON grammar first and converts afterwards, because from_chars
  // alone would accept forms such as 01 that JSON forbids.
  Error number(Json& value) {
    const size_t start = i_;
    if (p_[i_] == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (isDigit(peek())) {
      while (i_ < n_ && isDigit(p_[i_])) ++i_;
    } else {
      return syntax(peek(), "in numeric literal");
    }
    bool integer = true;
    if (i_ < n_ && p_[i_] == '.') {
      integer = false;
      ++i_;
      if (!isDigit(peek())) return syntax(peek(), "after decimal point in numeric literal");
      while (i_ < n_ && isDigit(p_[i_])) ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (!isDigit(peek())) return syntax(peek(), "in exponent of numeric literal");
      while (i_ < n_ && isDigit(p_[i_])) ++i_;
    }
    const char* first = reinterpret_cast<const char*>(p_ + start);
    const char* last = reinterpret_cast<const char*>(p_ + i_);
    // Tries int64, then uint64, then falls through to double. 9223372036854775808 is one too large
    // for int64 and becomes unsigned; -9223372036854775809 fits neither and becomes a double.
    if (integer) {
      std::int64_t v;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        value = v;
        return {};
      }
      std::uint64_t u;
      if (*first != '-' && std::from_chars(first, last, u).ec == std::errc()) {
        value = u;
        return {};
      }
    }
    double d = 0;
    auto res = std::from_chars(first, last, d);
    // from_chars reports the same error for too large and too small, so the literal itself has to
    // be examined.
    if (res.ec == std::errc::result_out_of_range) {
      if (overflows(std::string_view(first, last - first))) {
        // Decoding goes on so that a later syntax error still wins, as Go
        // checks the whole document's syntax first.
        if (!number_error_) {
          number_error_ =
              Error("json: cannot unmarshal number " + std::string(first, last) + " into Go value of type float64",
                    std::string(kUnmarshalTypeError));
        }
        // Only a placeholder: run() returns number_error_ before it would return a value.
        d = 0;
      } else {
        d = *first == '-' ? -0.0 : 0.0;  // underflow: Go reads zero
      }
    }
    value = d;
    return {};
  }

  // Whether an out-of-range literal is too large (rather than too small):
  // the decimal position of its first significant digit decides.
  static bool overflows(std::string_view lit) {
    // Counts integer digits from the first significant one, or counts down for zeros right after
    // the point, then adds the exponent. 1e400 gives 1 + 400, which is positive and so too large;
    // 2.4e-324 gives 1 - 324, so too small. The answer is meaningful only for literals from_chars
    // has found out of range.
    size_t k = lit.front() == '-' ? 1 : 0;
    long long magnitude = 0;
    bool seen = false;
    for (; k < lit.size() && isDigit(lit[k]); ++k) {
      if (seen || lit[k] != '0') {
        seen = true;
        ++magnitude;
      }
    }
    if (k < lit.size() && lit[k] == '.') {
      for (++k; k < lit.size() && isDigit(lit[k]); ++k) {
        if (seen) continue;
        if (lit[k] != '0') {
          seen = true;
        } else {
          --magnitude;
        }
      }
    }
    long long exp = 0;
    if (k < lit.size()) {  // exponent
      ++k;
      bool negative = false;
      if (lit[k] == '+' || lit[k] == '-') negative = lit[k++] == '-';
      for (; k < lit.size(); ++k) {
        // Stops accumulating once the value reaches a billion, so an exponent of any length stays
        // below 10^10 and cannot overflow.
        if (exp < 1'000'000'000) exp = exp * 10 + (lit[k] - '0');
      }
      if (negative) exp = -exp;
    }
    return magnitude + exp > 0;
  }

  // Unsigned, so that bytes from 0x80 up are valid table indexes and compare as large values.
  const unsigned char* p_;
  size_t n_;
  size_t i_ = 0;
  // Growing a deque at its end leaves existing frames where they are. In a vector they would move,
  // and the list pointers inside a KeyIndex would dangle.
  std::deque<Frame> stack_;
  Error number_error_;
};

}  // namespace

std::string quote(std::string_view s, bool escape_html) {
  std::string out;
  // Exact when nothing needs escaping; with escapes the string grows as usual.
  out.reserve(s.size() + 2);
  appendQuoted(out, s, escape_html);
  return out;
}

Result<std::string> formatNumber(double d) {
  std::string out;
  if (!appendNumber(out, d)) return fail(unsupported(d));
  return out;
}

Result<std::string> encode(const Json& v, bool escape_html) { return Encoder(escape_html, false, "").run(v); }

Result<std::string> encodeIndent(const Json& v, std::string_view indent, bool escape_html) {
  return Encoder(escape_html, true, indent).run(v);
}

Result<Json> parse(std::string_view text) { return Parser(text).run(); }

std::string escapeNonASCII(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  // Writes exactly four digits, so u must fit in 16 bits; larger code points are split before the
  // call.
  auto hex = [&out](uint32_t u) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(u >> shift) & 0xf];
  };
  for (size_t i = 0; i < json.size();) {
    const auto b = static_cast<unsigned char>(json[i]);
    if (b < 0x7f) {
      out += json[i++];
      continue;
    }
    // appendQuoted leaves DEL unescaped, so it is dealt with here.
    if (b == 0x7f) {
      hex(0x7f);
      ++i;
      continue;
    }
    auto [r, size] = lib::decodeRune(json.substr(i));
    i += size;
    if (r >= 0x10000) {
      // For U+1F600 the remainder is 0xF600: its top bits give 0xD83D and its low ten bits give
      // 0xDE00.
      const uint32_t v = static_cast<uint32_t>(r) - 0x10000;
      hex(0xd800 + (v >> 10));
      hex(0xdc00 + (v & 0x3ff));
    } else {
      hex(static_cast<uint32_t>(r));
    }
  }
  return out;
}

}  // namespace lib::json
