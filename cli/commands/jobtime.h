// Dates of the job commands: reading the --created-after/--created-before
// values (five accepted forms, local time or UTC) and showing job times
// (relative phrases near now, RFC 3339 otherwise). Pure functions of their
// inputs plus the process's time zone; they never fail on a time the commander
// sends, however far out of range.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <optional>
#include <string>

#include "lib/base/error.h"

namespace keldra {

// Reads a date filter: RFC 3339 with its own zone, or 2024-01-15,
// 2024-01-15T10:30:00, 20240115, 20240115103045 in UTC (`utc`) or local time.
// "" means no filter (nullopt). Any other text, an impossible date, or an
// instant a protobuf Timestamp cannot hold fails with the one "invalid
// timestamp format" message.
lib::Result<std::optional<google::protobuf::Timestamp>> parseTimestamp(const std::string& value, bool utc);

// A job time for people: a phrase ("now", "5 minutes ago", "1 hour from now")
// within 24 hours of `now`, else "2024-01-15T10:30:00Z" / "...+01:00" in UTC
// (`utc`) or the local zone. A time outside the years 1-9999 shows as
// "@<seconds>" (the epoch-seconds notation of date(1)).
std::string formatTime(const google::protobuf::Timestamp& t, bool utc, std::chrono::system_clock::time_point now);
std::string formatTime(const google::protobuf::Timestamp& t, bool utc);

}  // namespace keldra
