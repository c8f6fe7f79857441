// Time zones of timestamp types: tz database names (the system's zoneinfo
// files and their POSIX footer rule), "+hh:mm" offsets and UTC. Unknown
// names and malformed zoneinfo files fall back to UTC, never to a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lib::arrow {

class Zone {
 public:
  // The zone of a timestamp type's timezone text; cached per name.
  static std::shared_ptr<const Zone> find(std::string_view name);
  // Parses zoneinfo (TZif) bytes; nullptr when they are malformed.
  static std::shared_ptr<const Zone> parseTzif(std::string_view bytes);
  static std::shared_ptr<const Zone> fixed(int32_t offset_seconds);

  // Seconds east of UTC at the instant `unix_seconds`.
  int32_t offset(int64_t unix_seconds) const;

  struct Rule {
    enum Kind : uint8_t { Julian, Day, MonthWeekDay } kind = Julian;
    int32_t day = 0, week = 0, month = 0;
    int32_t time = 7200;  // seconds after local midnight
  };
  struct PosixRule {
    int32_t std_offset = 0;
    bool has_dst = false;
    int32_t dst_offset = 0;
    Rule start, end;
  };

 private:
  std::vector<int64_t> transitions_;
  std::vector<uint8_t> transition_types_;
  std::vector<int32_t> type_offsets_;
  bool has_rule_ = false;
  PosixRule rule_;
};

// Proleptic Gregorian calendar: days since 1970-01-01 to a date and back.
struct CivilDate {
  int64_t year;
  int32_t month;  // 1..12
  int32_t day;    // 1..31
};
CivilDate civilFromDays(int64_t days);
int64_t daysFromCivil(int64_t year, int32_t month, int32_t day);

// Parses a POSIX TZ rule ("EST5EDT,M3.2.0,M11.1.0"); false when malformed.
bool parsePosixRule(std::string_view s, Zone::PosixRule& out);

}  // namespace lib::arrow
