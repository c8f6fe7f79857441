/*
 * Turns a time zone name into UTC offsets for given instants. Zone::find is the way in: it
 * consults a process-wide cache, then the system's zoneinfo files, then the "+hh:mm" form, and
 * settles on UTC when none of them fits. A zoneinfo file is decoded by parseTzif into a table of
 * transitions plus, where present, a POSIX rule for instants from the last transition onward.
 * Zone::offset searches that table or evaluates the rule, which leans on the calendar conversions
 * defined here. Offsets are seconds east of UTC and instants are seconds since 1970.
 */
#include "lib/arrow/zone.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace lib::arrow {

namespace {

constexpr int64_t kDay = 86400;
// zoneinfo files are a few kilobytes; anything far larger is not one.
constexpr std::streamsize kMaxTzifBytes = 1 << 20;

// C++ division truncates toward zero, which would put instants before 1970 in the wrong day. Here
// -1 / 86400 gives -1, not 0. Callers pass a positive divisor.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int32_t daysInMonth(int64_t y, int32_t m) {
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads big-endian values from a byte view without copying it. A read that would run past the end
// returns false and leaves the position unchanged. The viewed bytes must outlive the cursor.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool take(size_t n, std::string_view& out) {
    // Written as a subtraction because pos_ never exceeds the size, whereas pos_ + n could wrap
    // around for a huge n.
    if (n > s_.size() - pos_) return false;
    out = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    std::string_view ignored;
    return take(n, ignored);
  }
  bool u32(uint32_t& v) {
    std::string_view b;
    if (!take(4, b)) return false;
    v = 0;
    // The cast stops a byte of 0x80 or above from being sign-extended and overwriting the higher
    // bits.
    for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
    return true;
  }
  bool i64(int64_t& v) {
    std::string_view b;
    if (!take(8, b)) return false;
    // Accumulates in an unsigned value so that shifting into the top bit is well defined; the sign
    // appears only in the final cast.
    uint64_t u = 0;
    for (char c : b) u = u << 8 | static_cast<uint8_t>(c);
    v = static_cast<int64_t>(u);
    return true;
  }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
};

// Consumes 44 bytes: the magic, a version byte, 15 reserved bytes and six counts. The counts must
// be read in exactly this order, which the && chain guarantees.
bool readHeader(Cursor& c, char& version, Counts& n) {
  std::string_view magic;
  if (!c.take(4, magic) || magic != "TZif") return false;
  std::string_view v;
  if (!c.take(1, v) || !c.skip(15)) return false;
  version = v[0];
  return c.u32(n.isut) && c.u32(n.isstd) && c.u32(n.leap) && c.u32(n.time) && c.u32(n.type) && c.u32(n.chars);
}

// POSIX rule text parsing -------------------------------------------------

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool name() {
    // The bracketed form allows names with digits and signs, as in "<+03>-3". The name itself is
    // discarded, as only offsets matter here.
    if (eat('<')) {
      size_t close = s_.find('>', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
      return true;
    }
    size_t start = i_;
    while (i_ < s_.size() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z'))) ++i_;
    return i_ - start >= 3;
  }
  bool number(int32_t& v, int32_t max) {
    size_t start = i_;
    v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_] - '0');
      // Checking after every digit keeps v small, so a long run of digits is rejected before it
      // can overflow.
      if (v > max) return false;
      ++i_;
    }
    return i_ > start;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  bool offset(int32_t& secs, int32_t max_hours) {
    // The sign is kept apart and applied to the whole sum, so "-3:30" becomes -12600 and not
    // -9000.
    int sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    int32_t h = 0, m = 0, sec = 0;
    if (!number(h, max_hours)) return false;
    if (eat(':')) {
      if (!number(m, 59)) return false;
      if (eat(':') && !number(sec, 59)) return false;
    }
    secs = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool rule(Zone::Rule& r) {
    if (eat('J')) {
      r.kind = Zone::Rule::Julian;
      if (!number(r.day, 365) || r.day < 1) return false;
    } else if (eat('M')) {
      r.kind = Zone::Rule::MonthWeekDay;
      if (!number(r.month, 12) || r.month < 1 || !eat('.') || !number(r.week, 5) || r.week < 1 || !eat('.') ||
          !number(r.day, 6))
        return false;
    } else {
      r.kind = Zone::Rule::Day;
      if (!number(r.day, 365)) return false;
    }
    // Two o'clock local time is the POSIX default when no "/time" follows. An explicit time may be
    // negative or reach 167 hours, which moves the change to another day.
    r.time = 7200;
    if (eat('/') && !offset(r.time, 167)) return false;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Seconds from the start of `year` (local midnight of Jan 1) to the rule's moment.
int64_t ruleSeconds(int64_t year, const Zone::Rule& r) {
  int64_t day = 0;  // zero-based day of the year
  switch (r.kind) {
    case Zone::Rule::Julian:
      day = r.day - 1;
      // This form never counts February 29, so day 60 is March 1 in every year. In a leap year the
      // days from there on move up by one to make room.
      if (is_leap(year) && r.day >= 60) ++day;
      break;
    case Zone::Rule::Day:
      day = r.day;
      break;
    case Zone::Rule::MonthWeekDay: {
      int64_t first = daysFromCivil(year, r.month, 1);
      int64_t jan1 = daysFromCivil(year, 1, 1);
      // 1970-01-01 was a Thursday (4).
      int32_t wday = static_cast<int32_t>(((first % 7) + 7 + 4) % 7);
      // Finds the first matching weekday as a zero-based day of the month, then steps by weeks.
      // For M3.2.0 in 2024, March 1 is a Friday (5), so d goes from -5 to 2 and then to 9, which
      // is March 10.
      int32_t d = r.day - wday;
      if (d < 0) d += 7;
      for (int32_t k = 1; k < r.week; ++k) {
        // Week 5 means the last such weekday, so the stepping stops before leaving the month. For
        // M10.5.0 in 2024, d runs 5, 12, 19, 26 and stops, giving October 27.
        if (d + 7 >= daysInMonth(year, r.month)) break;
        d += 7;
      }
      day = first - jan1 + d;
      break;
    }
  }
  return day * kDay + r.time;
}

int32_t ruleOffset(const Zone::PosixRule& p, int64_t t) {
  // Beyond a few billion years the calendar arithmetic below would overflow;
  // such instants keep standard time.
  constexpr int64_t kFar = int64_t{1} << 56;
  if (!p.has_dst || t > kFar || t < -kFar) return p.std_offset;
  // The year is taken from local standard time, because the rules are stated in local time and an
  // instant near New Year can fall in a different UTC year.
  const int64_t year = civilFromDays(floorDiv(t + p.std_offset, kDay)).year;
  const int64_t year_start = daysFromCivil(year, 1, 1) * kDay;  // as if local midnight were UTC
  // A transition happens at a local time read in the offset in force before it.
  const int64_t start = year_start + ruleSeconds(year, p.start) - p.std_offset;
  // The end is read on the daylight clock. With offsets of -18000 and -14400 and both changes at
  // 02:00, daylight time starts at 07:00 UTC and ends at 06:00 UTC.
  const int64_t end = year_start + ruleSeconds(year, p.end) - p.dst_offset;
  if (start < end) return (t >= start && t < end) ? p.dst_offset : p.std_offset;
  // Southern hemisphere: daylight time spans the new year.
  return (t >= end && t < start) ? p.std_offset : p.dst_offset;
}

// Accepts exactly six characters and returns null for anything else. "-05:30" gives 5 * 3600 + 30
// * 60 = 19800, negated to -19800.
std::shared_ptr<const Zone> parseOffsetName(std::string_view name) {
  // Go's time.Parse("-07:00", tz): a sign, two hour digits, a colon, two minute digits.
  if (name.size() != 6 || (name[0] != '+' && name[0] != '-') || name[3] != ':') return nullptr;
  for (size_t i : {1, 2, 4, 5})
    if (name[i] < '0' || name[i] > '9') return nullptr;
  int32_t h = (name[1] - '0') * 10 + (name[2] - '0');
  int32_t m = (name[4] - '0') * 10 + (name[5] - '0');
  if (h > 23 || m > 59) return nullptr;
  int32_t off = h * 3600 + m * 60;
  return Zone::fixed(name[0] == '-' ? -off : off);
}

// The name is appended to a directory path, so absolute names, a leading dot and ".." are refused.
// A colon is refused too, which is why names like "+07:00" never reach the file system.
bool safeZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
          c == '-' || c == '+'))
      return false;
  return true;
}

std::shared_ptr<const Zone> loadNamed(std::string_view name) {
  if (!safeZoneName(name)) return nullptr;
  // The first directory with a file that opens decides the result. If its content is too large or
  // does not parse, the later directories are not tried.
  for (const char* dir : {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/", "/usr/share/lib/zoneinfo/"}) {
    std::ifstream in(std::string(dir) + std::string(name), std::ios::binary);
    if (!in) continue;
    std::string bytes(static_cast<size_t>(kMaxTzifBytes) + 1, '\0');
    // Asks for one byte more than the limit, so an oversized file can be told from one that
    // exactly fits.
    in.read(bytes.data(), kMaxTzifBytes + 1);
    std::streamsize got = in.gcount();
    if (got > kMaxTzifBytes) return nullptr;
    bytes.resize(static_cast<size_t>(got));
    return Zone::parseTzif(bytes);
  }
  return nullptr;
}

}  // namespace

CivilDate civilFromDays(int64_t z) {
  // Howard Hinnant's days-to-civil algorithm (public domain).
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int32_t d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  const int32_t m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Inverse of civilFromDays, using the same March-based years: January and February belong to the
// previous year. 1970-01-01 becomes year 1969, day 306, and the result is 0.
int64_t daysFromCivil(int64_t y, int32_t m, int32_t d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Writes to out only on success, so a failed parse leaves the caller's rule untouched. "EST5EDT"
// gives a standard offset of -18000 and a daylight offset of -14400.
bool parsePosixRule(std::string_view s, Zone::PosixRule& out) {
  RuleParser p(s);
  Zone::PosixRule r;
  if (!p.name() || !p.offset(r.std_offset, 24)) return false;
  r.std_offset = -r.std_offset;  // POSIX counts hours west of UTC
  if (p.done()) {
    out = r;
    return true;
  }
  if (!p.name()) return false;
  r.has_dst = true;
  // Daylight time is one hour ahead of standard unless the text gives its own offset, which is
  // then negated like the standard one.
  r.dst_offset = r.std_offset + 3600;
  if (!p.peek(',')) {
    if (!p.offset(r.dst_offset, 24)) return false;
    r.dst_offset = -r.dst_offset;
  }
  if (p.done()) {
    // No rule given: the customary US rule.
    r.start = {Zone::Rule::MonthWeekDay, 0, 2, 3, 7200};
    r.end = {Zone::Rule::MonthWeekDay, 0, 1, 11, 7200};
    out = r;
    return true;
  }
  if (!p.eat(',') || !p.rule(r.start) || !p.eat(',') || !p.rule(r.end) || !p.done()) return false;
  out = r;
  return true;
}

std::shared_ptr<const Zone> Zone::fixed(int32_t offset_seconds) {
  auto z = std::make_shared<Zone>();
  z->type_offsets_ = {offset_seconds};
  return z;
}

std::shared_ptr<const Zone> Zone::parseTzif(std::string_view bytes) {
  Cursor c(bytes);
  char version;
  Counts n;
  if (!readHeader(c, version, n)) return nullptr;
  bool v2 = version >= '2';
  if (v2) {
    // Skip the 32-bit block; the 64-bit one after it has the same data.
    uint64_t v1 = uint64_t{n.time} * 5 + uint64_t{n.type} * 6 + n.chars + uint64_t{n.leap} * 8 + n.isstd + n.isut;
    if (v1 > bytes.size() || !c.skip(static_cast<size_t>(v1)) || !readHeader(c, version, n)) return nullptr;
  }
  // At least one type is needed for an offset to exist, and more than 256 could not be addressed
  // by a one-byte index. Bounding the transition count by the input size keeps the reserve below
  // from asking for gigabytes.
  if (n.type == 0 || n.type > 256 || n.time > bytes.size() || n.chars > bytes.size()) return nullptr;
  auto z = std::make_shared<Zone>();
  z->transitions_.reserve(n.time);
  for (uint32_t i = 0; i < n.time; ++i) {
    int64_t t;
    if (v2) {
      if (!c.i64(t)) return nullptr;
    } else {
      uint32_t u;
      if (!c.u32(u)) return nullptr;
      t = static_cast<int32_t>(u);
    }
    z->transitions_.push_back(t);
  }
  std::string_view idx;
  if (!c.take(n.time, idx)) return nullptr;
  for (char k : idx) {
    // Checked here so that Zone::offset can index type_offsets_ without a test of its own.
    if (static_cast<uint8_t>(k) >= n.type) return nullptr;
    z->transition_types_.push_back(static_cast<uint8_t>(k));
  }
  for (uint32_t i = 0; i < n.type; ++i) {
    uint32_t off;
    // Only the offset is kept; the two skipped bytes are the daylight flag and the abbreviation
    // index.
    if (!c.u32(off) || !c.skip(2)) return nullptr;
    z->type_offsets_.push_back(static_cast<int32_t>(off));
  }
  uint64_t rest = n.chars + uint64_t{n.leap} * (v2 ? 12 : 8) + n.isstd + n.isut;
  if (rest > bytes.size() || !c.skip(static_cast<size_t>(rest))) return nullptr;
  if (v2) {
    std::string_view footer = c.rest();
    // The footer is the rule text between two newlines. If it is empty or does not parse,
    // has_rule_ stays false and the last transition's offset applies from then on.
    if (footer.size() >= 2 && footer.front() == '\n') {
      size_t end = footer.find('\n', 1);
      if (end != std::string_view::npos && end > 1) z->has_rule_ = parsePosixRule(footer.substr(1, end - 1), z->rule_);
    }
  }
  return z;
}

// Before the first transition the first type applies. A zone with no transitions uses its rule if
// it has one, otherwise its first type, which is how fixed zones work.
int32_t Zone::offset(int64_t t) const {
  if (transitions_.empty() || t < transitions_.front()) {
    if (transitions_.empty() && has_rule_) return ruleOffset(rule_, t);
    return type_offsets_.empty() ? 0 : type_offsets_.front();
  }
  if (t >= transitions_.back() && has_rule_) return ruleOffset(rule_, t);
  // Finds the first transition after t; the one before it is in force, so an instant equal to a
  // transition already has the new offset. This needs ascending transitions, and the checks above
  // ensure k is not negative.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  size_t k = static_cast<size_t>(it - transitions_.begin()) - 1;
  return type_offsets_[transition_types_[k]];
}

// Never returns null: an unknown name yields UTC, and that answer is cached as well. The lock is
// held while a file is loaded, so concurrent callers wait instead of loading the same zone twice.
std::shared_ptr<const Zone> Zone::find(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  std::shared_ptr<const Zone> z;
  if (name != "UTC" && !name.empty()) {
    z = loadNamed(name);
    if (!z) z = parseOffsetName(name);
  }
  if (!z) z = fixed(0);
  // Bounded: a stream naming endless distinct zones must not grow memory without end.
  if (cache.size() < 256) cache.emplace(std::string(name), z);
  return z;
}

}  // namespace lib::arrow
