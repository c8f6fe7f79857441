#include "cli/commands/jobtime.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "lib/base/format.h"

namespace keldra {

namespace {

// The instants a protobuf Timestamp may hold: 0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59Z.
constexpr int64_t kMinSeconds = -62135596800;
constexpr int64_t kMaxSeconds = 253402300799;
constexpr int64_t kNanosPerSecond = 1000000000;

// A wall-clock reading as written, before a zone gives it an instant.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  std::optional<int> offset;  // seconds east of UTC, when the text names its zone
};

// Reads exactly n ASCII digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool is_leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

bool valid(const Civil& c) {
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= daysInMonth(c.year, c.month) && c.hour <= 23 &&
         c.minute <= 59 && c.second <= 59;
}

// "YYYY-MM-DD" at the start of s.
bool dashedDate(std::string_view s, Civil& c) {
  return s.size() >= 10 && digits(s, 0, 4, c.year) && s[4] == '-' && digits(s, 5, 2, c.month) && s[7] == '-' &&
         digits(s, 8, 2, c.day);
}

// "YYYY-MM-DDTHH:MM:SS" at the start of s.
bool dashedDateTime(std::string_view s, Civil& c) {
  return s.size() >= 19 && dashedDate(s, c) && s[10] == 'T' && digits(s, 11, 2, c.hour) && s[13] == ':' &&
         digits(s, 14, 2, c.minute) && s[16] == ':' && digits(s, 17, 2, c.second);
}

// The RFC 3339 form: date, T, time, an optional fraction, then Z or ±hh:mm.
bool rfc3339(std::string_view s, Civil& c) {
  if (!dashedDateTime(s, c)) return false;
  size_t pos = 19;
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int64_t scale = kNanosPerSecond;
    int64_t nanos = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      // Digits past the ninth are read and dropped.
      if (scale > 1) {
        scale /= 10;
        nanos += (s[pos] - '0') * scale;
      }
    }
    c.nanos = static_cast<int32_t>(nanos);
  }
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    c.offset = 0;
    return true;
  }
  int hh = 0, mm = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, hh) || zone[3] != ':' ||
      !digits(zone, 4, 2, mm) || hh > 23 || mm > 59) {
    return false;
  }
  c.offset = (zone[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
  return true;
}

bool allDigits(std::string_view s) {
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// The forms in the order they are tried; the first that reads the whole text wins.
bool readCivil(std::string_view s, Civil& c) {
  if (rfc3339(s, c)) return true;
  c = {};
  if (s.size() == 10 && dashedDate(s, c)) return true;
  c = {};
  if (s.size() == 19 && dashedDateTime(s, c)) return true;
  c = {};
  if (s.size() == 8 && allDigits(s)) {
    digits(s, 0, 4, c.year);
    digits(s, 4, 2, c.month);
    digits(s, 6, 2, c.day);
    return true;
  }
  if (s.size() == 14 && allDigits(s)) {
    digits(s, 0, 4, c.year);
    digits(s, 4, 2, c.month);
    digits(s, 6, 2, c.day);
    digits(s, 8, 2, c.hour);
    digits(s, 10, 2, c.minute);
    digits(s, 12, 2, c.second);
    return true;
  }
  return false;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds since the epoch of a wall-clock reading in the zone it names, else
// UTC or the local zone.
std::optional<int64_t> toUnix(const Civil& c, bool utc) {
  const int64_t wall = daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  if (c.offset) return wall - *c.offset;
  if (utc) return wall;
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;  // let the zone rules decide
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::string zoneText(long offset) {
  if (offset == 0) return "Z";
  const long a = offset < 0 ? -offset : offset;
  return lib::format("%s%02d:%02d", offset < 0 ? "-" : "+", a / 3600, a % 3600 / 60);
}

std::string rfc3339Text(int64_t seconds, bool utc) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  const bool ok = utc ? gmtime_r(&t, &tm) != nullptr : localtime_r(&t, &tm) != nullptr;
  if (!ok) return lib::format("@%d", seconds);
  return lib::format("%04d-%02d-%02dT%02d:%02d:%02d%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, utc ? std::string("Z") : zoneText(tm.tm_gmtoff));
}

// The phrase for a distance below 24 hours, in whole units rounded down.
std::string relative(int64_t d_nanos, const char* direction) {
  const int64_t secs = d_nanos / kNanosPerSecond;
  if (secs < 1) return "now";
  if (secs < 2) return lib::format("1 second %s", direction);
  if (secs < 60) return lib::format("%d seconds %s", secs, direction);
  if (secs < 120) return lib::format("1 minute %s", direction);
  if (secs < 3600) return lib::format("%d minutes %s", secs / 60, direction);
  if (secs < 7200) return lib::format("1 hour %s", direction);
  return lib::format("%d hours %s", secs / 3600, direction);
}

}  // namespace

lib::Result<std::optional<google::protobuf::Timestamp>> parseTimestamp(const std::string& value, bool utc) {
  if (value.empty()) return std::nullopt;
  auto invalid = [&] {
    return lib::fail(lib::errorf(
        "invalid timestamp format: %q (expected: 2024-01-15, 20240115, 20240115103045, 2024-01-15T10:30:00, or "
        "2024-01-15T10:30:00Z)",
        value));
  };
  Civil c;
  if (!readCivil(value, c) || !valid(c)) return invalid();
  const auto seconds = toUnix(c, utc);
  if (!seconds || *seconds < kMinSeconds || *seconds > kMaxSeconds) return invalid();
  google::protobuf::Timestamp ts;
  ts.set_seconds(*seconds);
  ts.set_nanos(c.nanos);
  return ts;
}

std::string formatTime(const google::protobuf::Timestamp& t, bool utc, std::chrono::system_clock::time_point now) {
  // Nanos outside [0, 1e9) are carried into the seconds, as a time library
  // would normalise them; the range test comes first so nothing overflows.
  int64_t seconds = t.seconds();
  if (seconds < kMinSeconds - 1 || seconds > kMaxSeconds + 1) return lib::format("@%d", seconds);
  int64_t nanos = t.nanos();
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return lib::format("@%d", seconds);

  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t nowSeconds = nowNs / kNanosPerSecond;
  int64_t now_nanos = nowNs % kNanosPerSecond;
  if (now_nanos < 0) {
    now_nanos += kNanosPerSecond;
    --nowSeconds;
  }
  // Both readings are within ±3e11 seconds, so the difference fits; only a
  // difference of about a day is turned into nanoseconds.
  const int64_t ds = nowSeconds - seconds;
  if (ds > -2 * 86400 && ds < 2 * 86400) {
    int64_t d = ds * kNanosPerSecond + (now_nanos - nanos);
    const char* direction = "ago";
    if (d < 0) {
      d = -d;
      direction = "from now";
    }
    if (d < int64_t{24} * 3600 * kNanosPerSecond) return relative(d, direction);
  }
  return rfc3339Text(seconds, utc);
}

std::string formatTime(const google::protobuf::Timestamp& t, bool utc) {
  return formatTime(t, utc, std::chrono::system_clock::now());
}

}  // namespace keldra
