#include "cli/commands/jobtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace keldra {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// US Eastern with its summer rule, written so no zone database is needed.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kIndia = "IST-5:30";

// Sets the process's local zone for one test and restores it after.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

google::protobuf::Timestamp ts(int64_t s, int32_t n = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(s);
  t.set_nanos(n);
  return t;
}

TEST(ParseTimestamp, AcceptedForms) {
  struct Case {
    const char* tz;
    const char* value;
    bool utc;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      // The written zone wins whatever the switch and the local zone say.
      {kEastern, "2024-01-15T10:30:00Z", false, 1705314600, 0},
      {kEastern, "2024-01-15T10:30:00Z", true, 1705314600, 0},
      {"UTC", "2024-01-15T10:30:00.123456789+01:00", false, 1705311000, 123456789},
      {"UTC", "2024-01-15T10:30:00.5-05:30", false, 1705334400, 500000000},
      {"UTC", "2024-01-15T10:30:00.1234567891Z", false, 1705314600, 123456789},
      // Zone-less forms in UTC under the switch.
      {kEastern, "2024-01-15", true, 1705276800, 0},
      {kEastern, "2024-01-15T10:30:00", true, 1705314600, 0},
      {kEastern, "20240115", true, 1705276800, 0},
      {kEastern, "20240115103045", true, 1705314645, 0},
      {kEastern, "2024-02-29", true, 1709164800, 0},
      // ... and in the local zone without it, summer time included.
      {kEastern, "2024-01-15", false, 1705276800 + 5 * 3600, 0},
      {kEastern, "20240115", false, 1705276800 + 5 * 3600, 0},
      {kEastern, "2024-07-01T12:00:00", false, 1719849600, 0},
      {kEastern, "20240701120000", false, 1719849600, 0},
      {kIndia, "2024-01-15", false, 1705276800 - 5 * 3600 - 1800, 0},
      // The ends of what a Timestamp holds.
      {"UTC", "0001-01-01T00:00:00Z", false, -62135596800, 0},
      {"UTC", "9999-12-31T23:59:59Z", false, 253402300799, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " tz=" << c.tz << " utc=" << c.utc);
    LocalZone zone(c.tz);
    auto got = parseTimestamp(c.value, c.utc);
    ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().text();
    ASSERT_TRUE(got->has_value()) << c.value;
    EXPECT_EQ((*got)->seconds(), c.seconds) << c.value << " tz=" << c.tz << " utc=" << c.utc;
    EXPECT_EQ((*got)->nanos(), c.nanos) << c.value;
  }
}

TEST(ParseTimestamp, EmptyMeansNoFilter) {
  auto got = parseTimestamp("", false);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(ParseTimestamp, RefusedForms) {
  const char* cases[] = {
      "2024-13-45",                 // month and day out of range
      "2024-01-15T25:00:00",        // hour out of range
      "2024-01-15T10:60:00",        // minute
      "2024-01-15T10:30:60Z",       // no leap seconds
      "2024-02-30",                 // day past the month's end
      "2023-02-29",                 // not a leap year
      "202401151",                  // 9 digits
      "2024011510304",              // 13 digits
      "2024011",                    // 7 digits
      "2024-01-15x",                // trailing garbage
      "2024-01-15T10:30:00Zjunk",   // ... after a zone
      "20240115103045 ",            // ... a blank
      " 2024-01-15",                // leading blank
      "2024-1-15",                  // one-digit month
      "2024-01-15 10:30:00",        // blank instead of T
      "2024-01-15t10:30:00z",       // lower-case letters
      "2024-01-15T10:30",           // no seconds
      "2024-01-15T10:30:00.Z",      // point without digits
      "2024-01-15T10:30:00+0100",   // offset without colon
      "2024-01-15T10:30:00+24:00",  // offset hour out of range
      "2024-01-15T10:30:00.5",      // fraction needs a zone
      "0000-01-01",                 // before the first Timestamp
      "0001-01-01T00:00:00+01:00",  // ... by the written offset
      "abc",
  };
  for (const char* value : cases) {
    SCOPED_TRACE(value);
    LocalZone zone("UTC");
    auto got = parseTimestamp(value, false);
    ASSERT_FALSE(got.has_value()) << value;
    EXPECT_EQ(got.error().text(),
              "invalid timestamp format: \"" + std::string(value) +
                  "\" (expected: 2024-01-15, 20240115, 20240115103045, 2024-01-15T10:30:00, or 2024-01-15T10:30:00Z)");
  }
  // The value is quoted with escapes.
  auto got = parseTimestamp("2024\t01", true);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("invalid timestamp format: \"2024\\t01\" (expected: "))
      << got.error().text();
}

TEST(FormatTime, Distances) {
  const int64_t base = 1705314600;  // 2024-01-15T10:30:00Z
  const system_clock::time_point now{seconds(base)};
  struct Case {
    nanoseconds offset;  // of the shown time from now
    const char* want;
  } cases[] = {
      {nanoseconds(0), "now"},
      {-nanoseconds(999999999), "now"},
      {nanoseconds(999999999), "now"},
      {-seconds(1), "1 second ago"},
      {-nanoseconds(1999999999), "1 second ago"},
      {-seconds(2), "2 seconds ago"},
      {-nanoseconds(59999999999), "59 seconds ago"},
      {-seconds(60), "1 minute ago"},
      {-seconds(90), "1 minute ago"},
      {-seconds(119), "1 minute ago"},
      {-seconds(120), "2 minutes ago"},
      {-seconds(3599), "59 minutes ago"},
      {-seconds(3600), "1 hour ago"},
      {-seconds(7199), "1 hour ago"},
      {-seconds(7200), "2 hours ago"},
      {-(seconds(86400) - nanoseconds(1)), "23 hours ago"},
      {-seconds(86400), "2024-01-14T10:30:00Z"},
      {-seconds(25 * 3600), "2024-01-14T09:30:00Z"},
      {seconds(1), "1 second from now"},
      {seconds(90), "1 minute from now"},
      {seconds(5 * 3600), "5 hours from now"},
      {seconds(86400) - nanoseconds(1), "23 hours from now"},
      {seconds(86400), "2024-01-16T10:30:00Z"},
  };
  LocalZone zone("UTC");
  for (const auto& c : cases) {
    const int64_t ns = int64_t{base} * 1000000000 + c.offset.count();
    const auto t = ts(ns / 1000000000, static_cast<int32_t>(ns % 1000000000));
    EXPECT_EQ(formatTime(t, false, now), c.want) << c.offset.count();
    EXPECT_EQ(formatTime(t, true, now), c.want) << c.offset.count();
  }
}

TEST(FormatTime, ZonesAndOddTimes) {
  const system_clock::time_point now{seconds(1705314600)};
  const int64_t day_before = 1705314600 - 25 * 3600;  // 2024-01-14T09:30:00Z
  const int64_t summer = 1719849600;                  // 2024-07-01T16:00:00Z
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* tz;
    bool utc;
    google::protobuf::Timestamp t;
    const char* want;
  } cases[] = {
      {kEastern, false, ts(day_before), "2024-01-14T04:30:00-05:00"},
      {kEastern, true, ts(day_before), "2024-01-14T09:30:00Z"},
      {kEastern, false, ts(summer), "2024-07-01T12:00:00-04:00"},
      {kIndia, false, ts(day_before), "2024-01-14T15:00:00+05:30"},
      {"UTC", false, ts(day_before), "2024-01-14T09:30:00Z"},
      // A missing time is the zero Timestamp: the epoch.
      {"UTC", false, google::protobuf::Timestamp(), "1970-01-01T00:00:00Z"},
      {kEastern, false, google::protobuf::Timestamp(), "1969-12-31T19:00:00-05:00"},
      // Nanos outside their range are carried into the seconds.
      {"UTC", true, ts(1705314600 - 10, -500000000), "10 seconds ago"},
      {"UTC", true, ts(1705314600 - 12, 2000000000), "10 seconds ago"},
      // Far from now both ways: the full date, never a phrase.
      {"UTC", false, ts(14319714600), "2423-10-10T10:30:00Z"},
      {"UTC", false, ts(443874600), "1984-01-25T10:30:00Z"},
      // The ends of the Timestamp range, and beyond.
      {"UTC", true, ts(253402300799), "9999-12-31T23:59:59Z"},
      {"UTC", true, ts(-62135596800), "0001-01-01T00:00:00Z"},
      {"UTC", true, ts(253402300800), "@253402300800"},
      {"UTC", true, ts(-62135596801), "@-62135596801"},
      {"UTC", true, ts(253402300799, 1000000000), "@253402300800"},
      {"UTC", true, ts(kMax, 999999999), "@9223372036854775807"},
      {"UTC", false, ts(kMin, -999999999), "@-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tz << " utc=" << c.utc << " " << c.t.seconds() << "s " << c.t.nanos()
                                      << "ns");
    LocalZone zone(c.tz);
    EXPECT_EQ(formatTime(c.t, c.utc, now), c.want) << c.tz << " " << c.t.seconds();
  }
}

}  // namespace
}  // namespace keldra
