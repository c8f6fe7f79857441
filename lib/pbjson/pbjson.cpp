/*
 * Walks a message's descriptor by reflection and turns the fields that are set into a json::Json
 * tree, one line of text, or indented JSON text. For each of these outputs, one function goes
 * through the fields of a message and another renders a single value; the two call each other for
 * nested messages. Both read through Field, so singular fields, list elements and map keys and
 * values share the same code. Only the indented form can fail: it keeps a flag while writing, and
 * multilineJSON turns a cleared flag into an empty string.
 */
#include "lib/pbjson/pbjson.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lib/base/float_format.h"
#include "lib/base/format.h"
#include "lib/base/utf8.h"

namespace lib::pbjson {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

namespace {

// One scalar read through reflection; `index` < 0 reads a singular field.
struct Field {
  // Held by reference, so a Field must not outlive its message. The field has to belong to that
  // message's own type, because the reflection calls below reject a foreign descriptor.
  const pb::Message& m;
  const FD* f;
  int index = -1;

  const pb::Reflection* r() const { return m.GetReflection(); }
  // Index 0 is a real list element, hence the -1 default. Callers switch on cpp_type before
  // choosing a getter, since reflection demands the getter that matches both the type and the
  // repeated or singular kind.
  bool rep() const { return index >= 0; }
  int32_t i32() const { return rep() ? r()->GetRepeatedInt32(m, f, index) : r()->GetInt32(m, f); }
  int64_t i64() const { return rep() ? r()->GetRepeatedInt64(m, f, index) : r()->GetInt64(m, f); }
  uint32_t u32() const { return rep() ? r()->GetRepeatedUInt32(m, f, index) : r()->GetUInt32(m, f); }
  uint64_t u64() const { return rep() ? r()->GetRepeatedUInt64(m, f, index) : r()->GetUInt64(m, f); }
  double f64() const { return rep() ? r()->GetRepeatedDouble(m, f, index) : r()->GetDouble(m, f); }
  float f32() const { return rep() ? r()->GetRepeatedFloat(m, f, index) : r()->GetFloat(m, f); }
  bool b() const { return rep() ? r()->GetRepeatedBool(m, f, index) : r()->GetBool(m, f); }
  // Reads the number, not the value's descriptor, so that a number without a name in the schema
  // can still be rendered.
  int enumNumber() const { return rep() ? r()->GetRepeatedEnumValue(m, f, index) : r()->GetEnumValue(m, f); }
  std::string str() const { return rep() ? r()->GetRepeatedString(m, f, index) : r()->GetString(m, f); }
  const pb::Message& msg() const { return rep() ? r()->GetRepeatedMessage(m, f, index) : r()->GetMessage(m, f); }
  bool isBytes() const { return f->type() == FD::TYPE_BYTES; }
};

// Standard alphabet with padding. "hi" is 0x68 0x69, so v is 0x686900, whose first three 6-bit
// groups are 26, 6 and 36: "aGk", then one '='.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 2 bytes give (2 + 2) / 3 * 4 = 4.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xFF would otherwise widen to -1 and
    // flood the upper bits.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left. The absent bytes count as zero bits, and '=' fills the group up to
  // four characters.
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// to_chars writes no leading zeros, so they are added first: v = 1 with min_digits = 2 gives "01".
// A value that is already long enough makes the count negative, which max turns into no padding.
void appendHex(std::string& out, uint32_t v, int min_digits) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;
  out.append(std::max(0, min_digits - int(end - buf)), '0');
  out.append(buf, end);
}

// ---------------------------------------------------------------------------
// Go's encoding/json over a generated struct.

json::Json goMessage(const pb::Message& m);

// List elements, map values and chosen oneof members come straight here without the goEmpty test,
// so their zeros and empty strings are kept. 32-bit integers are widened so that json::Json
// receives just two integer types.
json::Json goScalar(const Field& v) {
  switch (v.f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      return int64_t{v.i32()};
    case FD::CPPTYPE_INT64:
      return v.i64();
    case FD::CPPTYPE_UINT32:
      return uint64_t{v.u32()};
    case FD::CPPTYPE_UINT64:
      return v.u64();
    case FD::CPPTYPE_DOUBLE:
      return v.f64();
    case FD::CPPTYPE_FLOAT: {
      // A float32 is written with its own shortest digits, not those of the
      // widened double (0.1f is 0.1, not 0.10000000149011612).
      char buf[32];
      // The digits are parsed back into a double, which then prints as those same short digits.
      // to_chars adds no terminator, and strtod needs one, so it is written by hand. Infinities
      // and NaN skip the round trip.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.f32());
      (void)ec;
      *end = '\0';
      return std::isfinite(v.f32()) ? std::strtod(buf, nullptr) : double(v.f32());
    }
    case FD::CPPTYPE_BOOL:
      return v.b();
    case FD::CPPTYPE_ENUM:
      return int64_t{v.enumNumber()};
    case FD::CPPTYPE_STRING:
      return v.isBytes() ? base64(v.str()) : v.str();
    case FD::CPPTYPE_MESSAGE:
      return goMessage(v.msg());
  }
  return nullptr;
}

// omitempty: false, 0, "" and empty byte slices are left out.
bool goEmpty(const Field& v) {
  switch (v.f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      return v.i32() == 0;
    case FD::CPPTYPE_INT64:
      return v.i64() == 0;
    case FD::CPPTYPE_UINT32:
      return v.u32() == 0;
    case FD::CPPTYPE_UINT64:
      return v.u64() == 0;
    case FD::CPPTYPE_DOUBLE:
      // Negative zero equals 0 and counts as empty; NaN does not.
      return v.f64() == 0;
    case FD::CPPTYPE_FLOAT:
      return v.f32() == 0;
    case FD::CPPTYPE_BOOL:
      return !v.b();
    case FD::CPPTYPE_ENUM:
      return v.enumNumber() == 0;
    case FD::CPPTYPE_STRING:
      return v.str().empty();
    case FD::CPPTYPE_MESSAGE:
      return false;
  }
  return true;
}

// encoding/json turns map keys into text and sorts by that text, so integer
// keys sort as decimal strings ("10" before "2").
std::string goMapKey(const Field& k) {
  switch (k.f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      return std::to_string(k.i32());
    case FD::CPPTYPE_INT64:
      return std::to_string(k.i64());
    case FD::CPPTYPE_UINT32:
      return std::to_string(k.u32());
    case FD::CPPTYPE_UINT64:
      return std::to_string(k.u64());
    case FD::CPPTYPE_BOOL:
      return k.b() ? "true" : "false";
    // Protobuf allows just integers, bool and string as map keys, so what remains here is a
    // string.
    default:
      return k.str();
  }
}

// Adds members in declaration order and relies on json::Json keeping that order. The branches are
// tested from special to general: oneof, map, list, field with presence, plain field.
json::Json goMessage(const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  json::Json out = json::Json::object();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    // A proto3 optional field sits in a synthetic oneof, which real_containing_oneof ignores. Such
    // a field therefore goes on to the presence branch below.
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      // The Go struct holds one interface member per oneof, placed where its
      // first field is declared, without omitempty.
      if (o->field(0) != f) continue;
      const FD* chosen = r->GetOneofFieldDescriptor(m, o);
      // The slot refers into out, so nothing may be added to out while it is in use. The nested
      // goScalar call builds a tree of its own.
      json::Json& slot = out[goCamelCase(o->name())];
      if (chosen == nullptr) {
        slot = nullptr;
      } else {
        slot = json::Json::object();
        // No emptiness test here: choosing a member with value 0 still gives {"Num":0}, which
        // keeps it apart from null.
        slot[goCamelCase(chosen->name())] = goScalar(Field{m, chosen});
      }
      continue;
    }
    // Has to come before is_repeated, because a map field also counts as repeated.
    if (f->is_map()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) continue;
      std::vector<std::pair<std::string, json::Json>> entries;
      for (int k = 0; k < n; ++k) {
        const pb::Message& e = r->GetRepeatedMessage(m, f, k);
        const pb::Descriptor* ed = e.GetDescriptor();
        // Reflection shows a map as a list of entry messages, each with a key and a value field,
        // so Field can read both.
        entries.emplace_back(goMapKey(Field{e, ed->map_key()}), goScalar(Field{e, ed->map_value()}));
      }
      // The map's own iteration order is unspecified; without the sort the same message could give
      // different output.
      std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
      json::Json obj = json::Json::object();
      for (auto& [k, v] : entries) obj[k] = std::move(v);
      out[f->name()] = std::move(obj);
    } else if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      // An empty list is dropped as a whole, while empty elements inside a non-empty list stay.
      if (n == 0) continue;
      json::Json arr = json::Json::array();
      for (int k = 0; k < n; ++k) arr.push_back(goScalar(Field{m, f, k}));
      out[f->name()] = std::move(arr);
    } else if (f->has_presence()) {
      // A pointer member: written whenever set, even with a zero value; but
      // optional bytes are a plain byte slice in Go, dropped when empty.
      if (!r->HasField(m, f)) continue;
      Field v{m, f};
      if (v.isBytes() && v.str().empty()) continue;
      out[f->name()] = goScalar(v);
    } else {
      // Without presence, a zero that was set looks the same as an unset field, so the value alone
      // decides.
      Field v{m, f};
      if (goEmpty(v)) continue;
      out[f->name()] = goScalar(v);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Compact text form.

void textQuote(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A broken byte is reported as kRuneError with length 1. The length test keeps a properly
    // encoded character with that same value from being escaped as broken.
    auto [r, n] = lib::decodeRune(s.substr(i));
    if (n == 1 && r == lib::kRuneError) {
      out += "\\x";
      appendHex(out, uint8_t(s[i]), 2);
      ++i;
      continue;
    }
    if (r < 0x20 || r == '"' || r == '\\' || r == 0x7F) {
      switch (r) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
          out += "\\x";
          // The remaining control characters and 0x7F take two hex digits, for example 0x1B as
          // \x1b.
          appendHex(out, uint32_t(r), 2);
      }
    } else if (r >= 0x80 && r <= 0x9F) {
      out += "\\u";
      appendHex(out, uint32_t(r), 4);
    } else {
      // Copies the original bytes, so printable non-ASCII text stays as it is.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// NaN and infinities get fixed words here. For 32 bits, d is a widened float, and bits makes
// formatFloat work from the narrower precision.
std::string textFloat(double d, int bits) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return formatFloat(d, 'g', -1, bits);
}

void textMessage(std::string& out, const pb::Message& m);

// Also used by Multiline::map for keys that are not text, so a change to how integers or bools
// look here alters the indented JSON too.
void textValue(std::string& out, const Field& v) {
  switch (v.f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      out += std::to_string(v.i32());
      break;
    case FD::CPPTYPE_INT64:
      out += std::to_string(v.i64());
      break;
    case FD::CPPTYPE_UINT32:
      out += std::to_string(v.u32());
      break;
    case FD::CPPTYPE_UINT64:
      out += std::to_string(v.u64());
      break;
    case FD::CPPTYPE_DOUBLE:
      out += textFloat(v.f64(), 64);
      break;
    case FD::CPPTYPE_FLOAT:
      out += textFloat(v.f32(), 32);
      break;
    case FD::CPPTYPE_BOOL:
      out += v.b() ? "true" : "false";
      break;
    case FD::CPPTYPE_ENUM: {
      const int n = v.enumNumber();
      // A number without a name in the enum gives null here and is written as the bare number.
      const pb::EnumValueDescriptor* e = v.f->enum_type()->FindValueByNumber(n);
      out += e != nullptr ? e->name() : std::to_string(n);
      break;
    }
    case FD::CPPTYPE_STRING:
      // Strings and bytes share this case. Bytes that are not valid UTF-8 come out as \x escapes,
      // so this form has no failure case.
      textQuote(out, v.str());
      break;
    case FD::CPPTYPE_MESSAGE:
      out += '{';
      textMessage(out, v.msg());
      out += '}';
      break;
  }
}

// Orders map keys by value: numbers numerically, false before true, text by bytes.
bool keyLess(const Field& a, const Field& b) {
  // Both keys come from the same map, so the type of one settles the type of both.
  switch (a.f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      return a.i32() < b.i32();
    case FD::CPPTYPE_INT64:
      return a.i64() < b.i64();
    case FD::CPPTYPE_UINT32:
      return a.u32() < b.u32();
    case FD::CPPTYPE_UINT64:
      return a.u64() < b.u64();
    case FD::CPPTYPE_BOOL:
      return a.b() < b.b();
    default:
      return a.str() < b.str();
  }
}

// Gives a fixed entry order by key value, so 2 comes before 10, unlike the text order in
// goMessage. The pointers refer into m and hold as long as m is not changed.
std::vector<const pb::Message*> sortedEntries(const pb::Message& m, const FD* f) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::Message*> entries;
  for (int k = 0; k < r->FieldSize(m, f); ++k) entries.push_back(&r->GetRepeatedMessage(m, f, k));
  std::stable_sort(entries.begin(), entries.end(), [](const pb::Message* a, const pb::Message* b) {
    const FD* key = a->GetDescriptor()->map_key();
    return keyLess(Field{*a, key}, Field{*b, key});
  });
  return entries;
}

// Writes no braces of its own; textValue puts them around nested messages. That is why the
// outermost message is bare and an empty one adds nothing.
void textMessage(std::string& out, const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  bool first = true;
  // The blank goes before each item but the first, so none is left at the end. Lists and maps call
  // this once per element and so repeat the field name.
  auto name = [&](const FD* f) {
    if (!first) out += ' ';
    first = false;
    out += f->name();
    out += ':';
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->is_map()) {
      for (const pb::Message* e : sortedEntries(m, f)) {
        name(f);
        const pb::Descriptor* ed = e->GetDescriptor();
        // Key and value are both written even when empty, as in {key:"a" value:""}, although plain
        // fields with default values are skipped elsewhere.
        out += "{key:";
        textValue(out, Field{*e, ed->map_key()});
        out += " value:";
        textValue(out, Field{*e, ed->map_value()});
        out += '}';
      }
    } else if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(m, f); ++k) {
        name(f);
        textValue(out, Field{m, f, k});
      }
    } else if (r->HasField(m, f)) {
      // HasField is presence for optional and oneof members and "differs
      // from the default" for plain scalars, which is the rule wanted here.
      name(f);
      textValue(out, Field{m, f});
    }
  }
}

// ---------------------------------------------------------------------------
// Multi-line protojson form.

// Returns false on invalid UTF-8, which Go's formatter refuses to render.
bool pjQuote(std::string& out, std::string_view s) {
  // On failure the text written so far stays in out; the caller has to discard it, which happens
  // through Multiline::ok.
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = lib::decodeRune(s.substr(i));
    if (n == 1 && r == lib::kRuneError) return false;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
        if (r < 0x20) {
          out += "\\u";
          appendHex(out, uint32_t(r), 4);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return true;
}

std::string pjFloat(double d, int bits) {
  // JSON has no literal for these values, so they are written as strings.
  if (std::isnan(d)) return "\"NaN\"";
  if (std::isinf(d)) return d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  const double a = std::fabs(d);
  // Exponents are used below 1e-6 and from 1e21 up: 123456789 stays plain and 1e21 becomes 1e+21.
  // Zero is excluded because it would pass the lower test. Floats are compared as floats, since
  // 1e-6f widened to double is not exactly 1e-6.
  const bool exp = a != 0 && (bits == 64 ? (a < 1e-6 || a >= 1e21) : (float(a) < 1e-6f || float(a) >= 1e21f));
  std::string s = formatFloat(d, exp ? 'e' : 'f', -1, bits);
  // "1e-07" -> "1e-7", as JavaScript writes it.
  const size_t n = s.size();
  // Positive exponents start at 21 here and have no padding zero, so checking for a minus sign is
  // enough. "1e-10" has '1' in that place and is left alone.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

// Expects exactly nine fraction digits. ".120000000" loses two groups and ends as ".120";
// ".123456000" loses one; ".000000000" shrinks to ".000", which then goes together with its dot.
// The limit of two rounds leaves the last group for that final test.
std::string trimFraction(std::string s) {
  // Keep 0, 3, 6 or 9 fraction digits.
  for (int k = 0; k < 2 && s.ends_with("000"); ++k) s.resize(s.size() - 3);
  if (s.ends_with(".000")) s.resize(s.size() - 4);
  return s;
}

// RFC 3339 in UTC; empty when out of the range Go accepts.
std::string pjTimestamp(const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  // Seconds and nanos are found by their field numbers, 1 and 2, so this works through the base
  // class without the generated type.
  const int64_t secs = m.GetReflection()->GetInt64(m, d->FindFieldByNumber(1));
  const int64_t nanos = m.GetReflection()->GetInt32(m, d->FindFieldByNumber(2));
  // The limits keep the year between 0001 and 9999, so it fits the four digits printed below.
  if (secs < -62135596800 || secs > 253402300799 || nanos < 0 || nanos > 999999999) return {};
  using namespace std::chrono;
  const sys_seconds t{seconds{secs}};
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1 second
  // falls on 1969-12-31 with 86399 seconds left, 23:59:59.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  char buf[64];
  // Prints all nine fraction digits, as trimFraction needs. 1705312205 seconds and 120000000 nanos
  // end up as 2024-01-15T09:50:05.120Z.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%09lld", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()),
                static_cast<long long>(nanos));
  return "\"" + trimFraction(buf) + "Z\"";
}

// Seconds with 0, 3, 6 or 9 fraction digits; empty when out of range.
std::string pjDuration(const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  int64_t secs = m.GetReflection()->GetInt64(m, d->FindFieldByNumber(1));
  int64_t nanos = m.GetReflection()->GetInt32(m, d->FindFieldByNumber(2));
  // Besides the range, this demands that seconds and nanos do not have opposite signs, so that one
  // leading sign can stand for both.
  if (secs < -315576000000 || secs > 315576000000 || nanos <= -1000000000 || nanos >= 1000000000 ||
      (secs > 0 && nanos < 0) || (secs < 0 && nanos > 0)) {
    return {};
  }
  std::string sign;
  // The sign is kept apart because zero seconds cannot carry it: 0 seconds and -500000000 nanos
  // give "-0.500s". The range check above means that negating cannot overflow.
  if (secs < 0 || nanos < 0) {
    sign = "-";
    secs = -secs;
    nanos = -nanos;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%lld.%09lld", sign.c_str(), static_cast<long long>(secs),
                static_cast<long long>(nanos));
  return "\"" + trimFraction(buf) + "s\"";
}

// Appends to out during one walk and records failure in ok. Use a new object per message and read
// out only if ok is still true after message() returns. The depth arguments give the level of the
// line on which a value starts; its closing bracket returns to that level.
class Multiline {
 public:
  std::string out;
  // Goes from true to false and not back. Writing carries on after a failure, so out may then hold
  // unusable text.
  bool ok = true;

  void message(const pb::Message& m, int depth) {
    const std::string& full = m.GetDescriptor()->full_name();
    // These two types are recognised by full name and become a single string in place of an
    // object.
    if (full == "google.protobuf.Timestamp" || full == "google.protobuf.Duration") {
      std::string text = full == "google.protobuf.Timestamp" ? pjTimestamp(m) : pjDuration(m);
      // An empty result is how the helpers report failure; a successful one holds at least its
      // quotes.
      ok = ok && !text.empty();
      out += text;
      return;
    }
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    bool any = false;
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      // HasField may not be called on repeated fields, so lists and maps are tested by size.
      if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !r->HasField(m, f)) continue;
      // The opening brace waits for the first field that is written, which lets a message with
      // none come out as "{}" on one line.
      out += any ? ",\n" : "{\n";
      any = true;
      indent(depth + 1);
      quote(f->json_name());
      out += ": ";
      if (f->is_map()) {
        map(m, f, depth + 1);
      } else if (f->is_repeated()) {
        out += "[\n";
        for (int k = 0; k < r->FieldSize(m, f); ++k) {
          if (k > 0) out += ",\n";
          indent(depth + 2);
          value(Field{m, f, k}, depth + 2);
        }
        out += '\n';
        indent(depth + 1);
        out += ']';
      } else {
        value(Field{m, f}, depth + 1);
      }
    }
    if (!any) {
      out += "{}";
      return;
    }
    out += '\n';
    indent(depth);
    out += '}';
  }

 private:
  void indent(int depth) { out.append(2 * depth, ' '); }
  // pjQuote stands first so that it runs even after an earlier failure, and the && keeps that
  // failure recorded.
  void quote(std::string_view s) { ok = pjQuote(out, s) && ok; }

  // Called for non-empty maps alone, since message() skips the others; it has no "{}" case.
  void map(const pb::Message& m, const FD* f, int depth) {
    out += "{\n";
    bool first = true;
    for (const pb::Message* e : sortedEntries(m, f)) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      const pb::Descriptor* ed = e->GetDescriptor();
      Field key{*e, ed->map_key()};
      if (key.f->cpp_type() == FD::CPPTYPE_STRING) {
        quote(key.str());
      } else {
        // Non-text keys are written as their value's text, quoted.
        std::string k;
        // Gives digits, true or false, so the quotes can be added without escaping.
        textValue(k, key);
        out += '"' + k + '"';
      }
      out += ": ";
      value(Field{*e, ed->map_value()}, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
  }

  void value(const Field& v, int depth) {
    switch (v.f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        out += std::to_string(v.i32());
        break;
      case FD::CPPTYPE_INT64:
        // 64-bit integers are quoted because JSON readers that use doubles lose exactness above
        // 2^53; 32-bit ones fit and stay bare.
        out += '"' + std::to_string(v.i64()) + '"';
        break;
      case FD::CPPTYPE_UINT32:
        out += std::to_string(v.u32());
        break;
      case FD::CPPTYPE_UINT64:
        out += '"' + std::to_string(v.u64()) + '"';
        break;
      case FD::CPPTYPE_DOUBLE:
        out += pjFloat(v.f64(), 64);
        break;
      case FD::CPPTYPE_FLOAT:
        out += pjFloat(v.f32(), 32);
        break;
      case FD::CPPTYPE_BOOL:
        out += v.b() ? "true" : "false";
        break;
      case FD::CPPTYPE_ENUM: {
        const int n = v.enumNumber();
        const pb::EnumValueDescriptor* e = v.f->enum_type()->FindValueByNumber(n);
        // A known value is its quoted name, an unknown one a bare number.
        out += e != nullptr ? '"' + e->name() + '"' : std::to_string(n);
        break;
      }
      case FD::CPPTYPE_STRING:
        if (v.isBytes()) {
          out += '"' + base64(v.str()) + '"';
        } else {
          quote(v.str());
        }
        break;
      case FD::CPPTYPE_MESSAGE:
        message(v.msg(), depth);
        break;
    }
  }
};

// Plain ASCII range, independent of the locale.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

// Drops an underscore or dot before a lower-case letter and raises that letter. An underscore
// before anything else reaches the last branch and is kept, so "foo_1" gives "Foo_1".
std::string goCamelCase(std::string_view s) {
  std::string b;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && i + 1 < s.size() && isLower(s[i + 1])) {
      // ".x" joins the words.
    } else if (c == '.') {
      b += '_';
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      // A leading underscore becomes 'X' so that the name starts with a capital: "_x" gives 'X'
      // for the underscore and 'X' for the letter, "XX".
      b += 'X';
    } else if (c == '_' && i + 1 < s.size() && isLower(s[i + 1])) {
      // "_x" starts a new word.
    } else if (c >= '0' && c <= '9') {
      b += c;
    } else {
      if (isLower(c)) c = char(c - 'a' + 'A');
      b += c;
      // Copies the rest of the lower-case run here; otherwise the outer loop would raise those
      // letters too.
      for (; i + 1 < s.size() && isLower(s[i + 1]); ++i) b += s[i + 1];
    }
  }
  return b;
}

json::Json encodeGoJSON(const pb::Message& m) { return goMessage(m); }

std::string textForm(const pb::Message& m) {
  std::string out;
  textMessage(out, m);
  return out;
}

std::string multilineJSON(const pb::Message& m) {
  Multiline w;
  w.message(m, 0);
  // Since an empty message gives "{}", an empty string can only mean failure.
  return w.ok ? std::move(w.out) : std::string();
}

}  // namespace lib::pbjson
