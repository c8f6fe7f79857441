/*
 * Turns one slot of an Arrow array into text, appended to the caller's string. Two functions
 * switch on the type id: appendCell for the plain cell text and appendJSON for the JSON form.
 * appendCell passes the types it has no case for to appendJSON, which calls itself for list,
 * struct and dictionary children, so nested values are JSON all the way down. Both ask is_null
 * before reading a value. The zone and the date text that timestamps remember between calls are
 * thread_local, so threads do not share them.
 */
#include "lib/arrow/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/zone.h"
#include "lib/base/float_format.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace lib::arrow {

namespace {

constexpr int64_t kDay = 86400;

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ: floorDiv(-1, 1000) is 0 - 1 = -1, and the matching floorMod is 999.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

template <class T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// n as exactly `width` digits (n < 10^width).
void appendPadded(std::string& out, int64_t n, int width) {
  char buf[20];
  // Filled from the right, so short numbers get leading zeros. n must not be negative, since n %
  // 10 would then give characters below '0', and digits beyond width are lost.
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void appendBase64(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    out.append(quad, 4);
  }
  // One or two bytes are left. "hi" gives v = 0x686900, whose six-bit groups are 26, 6 and 36, so
  // the output is "aGk" and one '='; a single byte yields two characters and two '='.
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// Go's year layout: at least four digits, a minus sign before negative years.
void appendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out += '-';
    y = -y;
  }
  if (y < 10000) {
    appendPadded(out, y, 4);
  } else {
    appendInt(out, y);
  }
}

void appendDate(std::string& out, int64_t days) {
  CivilDate d = civilFromDays(days);
  appendYear(out, d.year);
  out += '-';
  appendPadded(out, d.month, 2);
  out += '-';
  appendPadded(out, d.day, 2);
}

// Fraction digits of `nanos` (0..999999999): all `digits` of them, or with
// trailing zeros (and then the point) dropped when trim is set.
void appendFraction(std::string& out, int64_t nanos, int digits, bool trim) {
  char buf[9];
  int64_t n = nanos;
  // All nine digits are produced first, so a smaller count simply cuts: 120000000 with digits = 3
  // gives ".120", and with trim ".12".
  for (int k = 8; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  int len = digits;
  if (trim) {
    len = 9;
    while (len > 0 && buf[len - 1] == '0') --len;
  }
  if (len == 0) return;
  out += '.';
  out.append(buf, static_cast<size_t>(len));
}

// Expects 0..86399; the hours are not reduced, so the caller wraps the value into one day first.
void appendClock(std::string& out, int64_t secs_of_day) {
  appendPadded(out, secs_of_day / 3600, 2);
  out += ':';
  appendPadded(out, secs_of_day / 60 % 60, 2);
  out += ':';
  appendPadded(out, secs_of_day % 60, 2);
}

int64_t unitPerSecond(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return 1;
    case TimeUnit::Milli:
      return 1000;
    case TimeUnit::Micro:
      return 1000000;
    case TimeUnit::Nano:
      return 1000000000;
  }
  return 1;
}

// A time of day: Go converts with time.Unix(0, v*unit) in UTC, so the product
// wraps like Go's int64 and days outside 0..24h wrap around the clock.
void appendTimeOfDay(std::string& out, int64_t v, TimeUnit unit, bool trim) {
  const int64_t mult = 1000000000 / unitPerSecond(unit);
  // Multiplied as unsigned because signed overflow is undefined. INT64_MAX microseconds times 1000
  // wraps to -1000 ns, and the floorMod below turns that into 23:59:59.999999.
  const auto ns = static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(mult));
  const int64_t in_day = floorMod(ns, kDay * 1000000000);
  appendClock(out, in_day / 1000000000);
  // Indexed by the enum's numeric value, so the table holds only while Second, Milli, Micro and
  // Nano count from 0 to 3.
  static constexpr int kDigits[] = {0, 3, 6, 9};
  appendFraction(out, in_day % 1000000000, kDigits[static_cast<int>(unit)], trim);
}

struct ZoneCache {
  std::string name;
  std::shared_ptr<const Zone> zone;
};

const Zone& zoneFor(const std::string& name) {
  // Cells of one column share the zone; remember the last one per thread.
  thread_local ZoneCache cache{std::string(1, '\0'), nullptr};
  // The null test covers the thread's first call. The cache backs the returned reference only
  // until the same thread asks for another name, so it has to be used at once, as appendTimestamp
  // does.
  if (!cache.zone || cache.name != name) {
    cache.zone = Zone::find(name);
    cache.name = name;
  }
  return *cache.zone;
}

// Two decimal digits of 0..99, for the clock fields.
constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// v must be 0..99, as it indexes the digit pairs directly: 42 reads positions 84 and 85.
char* put2(char* p, int64_t v) {
  p[0] = kTwoDigits[2 * v];
  p[1] = kTwoDigits[2 * v + 1];
  return p + 2;
}

// RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z" for
// a zero offset.
void appendTimestamp(std::string& out, int64_t v, const DataType& t) {
  const int64_t per = unitPerSecond(t.unit);
  // Flooring keeps the fraction positive before the epoch: -1 ms becomes second -1 and 999000000
  // ns, printed as 23:59:59.999 of the day before.
  int64_t secs = floorDiv(v, per);
  int64_t nanos = floorMod(v, per) * (1000000000 / per);
  int32_t offset = t.timezone.empty() ? 0 : zoneFor(t.timezone).offset(secs);
  int64_t days = floorDiv(secs, kDay);
  // The offset goes onto the second of the day, not onto secs, which could overflow near the ends
  // of int64. With offsets shorter than a day one step of correction suffices: second 0 at -05:30
  // gives -19800, then 66600 on day -1, or 18:30.
  int64_t sod = floorMod(secs, kDay) + offset;
  if (sod < 0) {
    sod += kDay;
    --days;
  } else if (sod >= kDay) {
    sod -= kDay;
    ++days;
  }
  // The cells of a column mostly fall on a few days: the last date's text is
  // kept per thread.
  thread_local int64_t last_days = INT64_MIN;
  thread_local std::string last_date;
  // days comes from a division by 86400 and cannot reach INT64_MIN, so a thread's first cell
  // always fills the cache.
  if (days != last_days) {
    last_date.clear();
    appendDate(last_date, days);
    last_days = days;
  }
  out += last_date;
  // hh:mm:ss.fffffffff+hh:mm at most.
  char buf[32];
  char* p = buf;
  *p++ = 'T';
  p = put2(p, sod / 3600);
  *p++ = ':';
  p = put2(p, sod / 60 % 60);
  *p++ = ':';
  p = put2(p, sod % 60);
  // Besides leaving out an empty fraction, this test guarantees a non-zero digit, which stops the
  // trimming loop below without a length check.
  if (nanos != 0) {
    char digits[9];
    int64_t n = nanos;
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    *p++ = '.';
    for (int k = 0; k < len; ++k) *p++ = digits[k];
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    // Sign removed first so that both divisions work on a positive number: -19800 prints as
    // -05:30. Seconds within the offset are not shown, and % 100 keeps the index inside put2's
    // table.
    int32_t a = offset < 0 ? -offset : offset;
    p = put2(p, a / 3600 % 100);
    *p++ = ':';
    p = put2(p, a / 60 % 60);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

// ---------------------------------------------------------------- decimals

// The magnitude of a little-endian two's complement integer of `bytes`
// bytes (4..32) in decimal digits, and its sign.
std::string decimalDigits(const uint8_t* p, int bytes, bool& negative) {
  uint64_t limbs[4] = {0, 0, 0, 0};
  const int n = (bytes + 7) / 8;
  if (bytes < 8) {
    int32_t v;
    std::memcpy(&v, p, 4);
    limbs[0] = static_cast<uint64_t>(static_cast<int64_t>(v));
    for (int k = 1; k < 4; ++k) limbs[k] = v < 0 ? ~uint64_t{0} : 0;
  } else {
    // The bytes land in the limbs unchanged, lowest limb first, which relies on a little-endian
    // host.
    std::memcpy(limbs, p, static_cast<size_t>(bytes));
  }
  negative = (limbs[n - 1] >> 63) != 0;
  // Inverting and adding one gives the magnitude, with the carry running up the limbs. The lowest
  // negative value works too, because its magnitude fits when read as unsigned.
  if (negative) {
    // Two's complement negate over n limbs.
    unsigned carry = 1;
    for (int k = 0; k < n; ++k) {
      limbs[k] = ~limbs[k];
      unsigned __int128 s = static_cast<unsigned __int128>(limbs[k]) + carry;
      limbs[k] = static_cast<uint64_t>(s);
      carry = static_cast<unsigned>(s >> 64);
    }
  }
  // Divide by 10^19 repeatedly, collecting groups of 19 digits.
  constexpr uint64_t kBase = 10000000000000000000ULL;
  std::vector<uint64_t> groups;
  int top = n;
  while (top > 0 && limbs[top - 1] == 0) --top;
  while (top > 0) {
    // Long division from the top limb down. rem stays below kBase, so rem and the next limb fit in
    // 128 bits and each quotient fits in 64. The final remainder is the next group of 19 digits,
    // lowest group first.
    unsigned __int128 rem = 0;
    for (int k = top - 1; k >= 0; --k) {
      unsigned __int128 cur = (rem << 64) | limbs[k];
      limbs[k] = static_cast<uint64_t>(cur / kBase);
      rem = cur % kBase;
    }
    groups.push_back(static_cast<uint64_t>(rem));
    while (top > 0 && limbs[top - 1] == 0) --top;
  }
  std::string d;
  for (size_t g = groups.size(); g-- > 0;) {
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, groups[g]);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    // Every group but the leading one is padded to 19 digits; without that 10^19, stored as the
    // groups 0 and 1, would print as "10".
    if (g + 1 != groups.size()) d.append(19 - s.size(), '0');
    d += s;
  }
  return d;  // empty for zero
}

// value = 0.digits x 10^dp, printed as Go's big.Float Text('g', prec): the
// digits rounded to `prec` significant ones (ties to even), exponent form
// when the exponent is below -4 or at least the precision.
void appendG(std::string& out, bool negative, std::string digits, int64_t dp, int prec) {
  if (prec <= 0) prec = 1;
  // Only the first dropped digit, whether something non-zero follows it and, on a tie, the digit
  // before it matter. At prec 2, 125 is a tie after an even 2 and stays 12, while 135 moves up to
  // 14.
  if (static_cast<int>(digits.size()) > prec) {
    const size_t p = static_cast<size_t>(prec);
    bool up = digits[p] > '5';
    if (digits[p] == '5') {
      bool rest = digits.find_first_not_of('0', p + 1) != std::string::npos;
      up = rest || ((digits[p - 1] - '0') & 1);
    }
    digits.resize(p);
    if (up) {
      // Trailing nines roll over to zeros and are cut, and the digit before them goes up: 1296 at
      // prec 3 becomes "13". If all are nines, as for 996 at prec 2, the result is "1" with the
      // point one place further right.
      size_t k = p;
      while (k > 0 && digits[k - 1] == '9') --k;
      if (k == 0) {
        digits = "1";
        ++dp;
      } else {
        ++digits[k - 1];
        digits.resize(k);
      }
    }
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) dp = 0;  // zero has no digits and no exponent
  const int64_t nd = static_cast<int64_t>(digits.size());
  if (negative) out += '-';
  int64_t eprec = prec;
  if (eprec > nd && nd >= dp) eprec = nd;
  // dp puts the point before the first digit, exponent form after it, hence one less. 1 at scale 5
  // has dp -4 and prints as 1e-05; 10 at scale 5 has exponent -4 and stays 0.0001.
  const int64_t exp = dp - 1;
  if (nd > 0 && (exp < -4 || exp >= eprec)) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int64_t a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    appendInt(out, a);
    return;
  }
  // Plain notation with max(nd - dp, 0) fraction digits.
  if (dp <= 0) {
    out += '0';
  } else {
    // Positions past the last digit are zeros: "42" with dp 4 prints as 4200.
    for (int64_t k = 0; k < dp; ++k) out += k < nd ? digits[static_cast<size_t>(k)] : '0';
  }
  if (nd > dp) {
    out += '.';
    for (int64_t k = dp; k < nd; ++k) out += k < 0 ? '0' : digits[static_cast<size_t>(k)];
  }
}

void appendDecimal(std::string& out, const ArrayData& a, int64_t i) {
  const DataType& t = *a.type;
  const int32_t w = fixedWidth(t);
  bool negative;
  std::string digits = decimalDigits(a.fixedBytes(i, w), w, negative);
  // 12345 at scale 2 has five digits, so dp is 3 and the value 0.12345 x 10^3 = 123.45. A stored
  // number with more digits than the type's precision is rounded to it.
  const int64_t dp = static_cast<int64_t>(digits.size()) - t.scale;
  appendG(out, negative, std::move(digits), dp, t.precision);
}

// ---------------------------------------------------------------- JSON

void appendJSONFloat(std::string& out, double v, int bits) {
  if (lib::json::appendNumber(out, v, bits)) return;
  // Reached when appendNumber returns false; JSON has no number for NaN and the infinities, so
  // they become strings.
  out += std::isnan(v) ? "\"NaN\"" : (v > 0 ? "\"+Inf\"" : "\"-Inf\"");
}

void appendListJSON(std::string& out, const ArrayData& a, int64_t i) {
  auto [begin, end] = a.listRange(i);
  const ArrayData& child = *a.children[0];
  out += '[';
  // begin and end index the child array. A map's child holds its entries as structs, so a map
  // comes out as an array of objects in stored order.
  for (int64_t k = begin; k < end; ++k) {
    if (k != begin) out += ',';
    appendJSON(out, child, k);
  }
  out += ']';
}

// Go marshals a struct value as a map: keys sorted, a repeated name keeping
// its last field.
void appendStructJSON(std::string& out, const ArrayData& a, int64_t i) {
  const auto& fields = a.type->children;
  std::vector<size_t> order(fields.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  // An index list is sorted, leaving fields and children in step. The sort must be stable: equal
  // names stay in field order, so the skip below, which passes over a name followed by itself,
  // keeps the last one.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return fields[x].name < fields[y].name; });
  out += '{';
  bool first = true;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && fields[order[k + 1]].name == fields[order[k]].name) continue;
    // Tracked apart from k, since a skipped duplicate at the start would otherwise leave a leading
    // comma.
    if (!first) out += ',';
    first = false;
    lib::json::appendQuoted(out, fields[order[k]].name);
    out += ':';
    appendJSON(out, *a.children[order[k]], i);
  }
  out += '}';
}

void appendDayTimeJSON(std::string& out, const ArrayData& a, int64_t i) {
  int32_t v[2];
  std::memcpy(v, a.fixedBytes(i, 8), 8);
  out += "{\"days\":";
  appendInt(out, v[0]);
  out += ",\"milliseconds\":";
  appendInt(out, v[1]);
  out += '}';
}

void appendMonthDayNanoJSON(std::string& out, const ArrayData& a, int64_t i) {
  int32_t md[2];
  int64_t ns;
  const uint8_t* p = a.fixedBytes(i, 16);
  std::memcpy(md, p, 8);
  std::memcpy(&ns, p + 8, 8);
  out += "{\"months\":";
  appendInt(out, md[0]);
  out += ",\"days\":";
  appendInt(out, md[1]);
  out += ",\"nanoseconds\":";
  appendInt(out, ns);
  out += '}';
}

// Appends the text of a value that JSON writes as a string, quoted.
template <class F>
void quoted(std::string& out, F&& write) {
  // Nothing is escaped here, so write may only produce text without quotes, backslashes or control
  // characters, as digits, dates and Base64 are. Utf8 values go through appendQuoted.
  out += '"';
  write();
  out += '"';
}

}  // namespace

void appendJSON(std::string& out, const ArrayData& a, int64_t i) {
  if (a.is_null(i)) {
    out += "null";
    return;
  }
  const DataType& t = *a.type;
  switch (t.id) {
    case TypeId::Null:
      out += "null";
      return;
    case TypeId::Bool:
      out += a.bool_value(i) ? "true" : "false";
      return;
    case TypeId::Int8:
      return appendInt(out, a.value<int8_t>(i));
    case TypeId::Int16:
      return appendInt(out, a.value<int16_t>(i));
    case TypeId::Int32:
      return appendInt(out, a.value<int32_t>(i));
    case TypeId::Int64:
      return appendInt(out, a.value<int64_t>(i));
    case TypeId::UInt8:
      return appendInt(out, a.value<uint8_t>(i));
    case TypeId::UInt16:
      return appendInt(out, a.value<uint16_t>(i));
    case TypeId::UInt32:
      return appendInt(out, a.value<uint32_t>(i));
    case TypeId::UInt64:
      return appendInt(out, a.value<uint64_t>(i));
    case TypeId::Float16:
      return appendJSONFloat(out, halfToFloat(a.value<uint16_t>(i)), 32);
    case TypeId::Float32:
      return appendJSONFloat(out, a.value<float>(i), 32);
    case TypeId::Float64:
      return appendJSONFloat(out, a.value<double>(i), 64);
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return lib::json::appendQuoted(out, a.bytes_value(i));
    case TypeId::Binary:
    case TypeId::LargeBinary:
      return quoted(out, [&] { appendBase64(out, a.bytes_value(i)); });
    case TypeId::FixedSizeBinary:
      return quoted(out, [&] {
        appendBase64(out,
                     {reinterpret_cast<const char*>(a.fixedBytes(i, t.byte_width)), static_cast<size_t>(t.byte_width)});
      });
    case TypeId::Date32:
      return quoted(out, [&] { appendDate(out, a.value<int32_t>(i)); });
    case TypeId::Date64:
      // Stored as milliseconds; flooring puts -1 on 1969-12-31 instead of the epoch day.
      return quoted(out, [&] { appendDate(out, floorDiv(a.value<int64_t>(i), kDay * 1000)); });
    case TypeId::Time32:
      return quoted(out, [&] { appendTimeOfDay(out, a.value<int32_t>(i), t.unit, true); });
    case TypeId::Time64:
      return quoted(out, [&] { appendTimeOfDay(out, a.value<int64_t>(i), t.unit, true); });
    case TypeId::Timestamp:
      return quoted(out, [&] { appendTimestamp(out, a.value<int64_t>(i), t); });
    case TypeId::Duration:
      return quoted(out, [&] {
        appendInt(out, a.value<int64_t>(i));
        out += unitSuffix(t.unit);
      });
    case TypeId::IntervalMonths:
      out += "{\"months\":";
      appendInt(out, a.value<int32_t>(i));
      out += '}';
      return;
    case TypeId::IntervalDayTime:
      return appendDayTimeJSON(out, a, i);
    case TypeId::IntervalMonthDayNano:
      return appendMonthDayNanoJSON(out, a, i);
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return quoted(out, [&] { appendDecimal(out, a, i); });
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::Map:
      return appendListJSON(out, a, i);
    case TypeId::Struct:
      return appendStructJSON(out, a, i);
    case TypeId::Dictionary:
      // The referenced value may itself be null; the inner call tests for that.
      return appendJSON(out, *a.dictionary, a.dictionaryIndex(i));
  }
}

void appendCell(std::string& out, const ArrayData& a, int64_t i) {
  if (a.is_null(i)) {
    out += kNullText;
    return;
  }
  const DataType& t = *a.type;
  switch (t.id) {
    case TypeId::Null:
      out += kNullText;
      return;
    case TypeId::Float16:
      return lib::appendFloatShortest(out, halfToFloat(a.value<uint16_t>(i)), 32);
    case TypeId::Float32:
      return lib::appendFloatShortest(out, a.value<float>(i), 32);
    case TypeId::Float64:
      return lib::appendFloatShortest(out, a.value<double>(i), 64);
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      out += a.bytes_value(i);
      return;
    case TypeId::Binary:
    case TypeId::LargeBinary:
      return appendBase64(out, a.bytes_value(i));
    case TypeId::FixedSizeBinary:
      return appendBase64(
          out, {reinterpret_cast<const char*>(a.fixedBytes(i, t.byte_width)), static_cast<size_t>(t.byte_width)});
    case TypeId::Date32:
      return appendDate(out, a.value<int32_t>(i));
    case TypeId::Date64:
      return appendDate(out, floorDiv(a.value<int64_t>(i), kDay * 1000));
    case TypeId::Time32:
      return appendTimeOfDay(out, a.value<int32_t>(i), t.unit, false);
    case TypeId::Time64:
      return appendTimeOfDay(out, a.value<int64_t>(i), t.unit, false);
    case TypeId::Timestamp:
      return appendTimestamp(out, a.value<int64_t>(i), t);
    case TypeId::IntervalMonths:
      return appendInt(out, a.value<int32_t>(i));
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return appendDecimal(out, a, i);
    case TypeId::Dictionary:
      // Stays in appendCell, so a dictionary of strings prints unquoted like a plain column.
      return appendCell(out, *a.dictionary, a.dictionaryIndex(i));
    case TypeId::Duration:
      appendInt(out, a.value<int64_t>(i));
      out += unitSuffix(t.unit);
      return;
    default:
      // Integers and booleans print as in JSON; intervals and nested values
      // are their JSON text.
      return appendJSON(out, a, i);
  }
}

std::string cellText(const ArrayData& a, int64_t i) {
  std::string out;
  appendCell(out, a, i);
  return out;
}

}  // namespace lib::arrow
