// The job commands' date filters and job times on hostile values. A filter
// that parses is an instant a protobuf Timestamp holds, and printing it and
// reading the print back in UTC gives the same second; any instant the commander
// sends prints without failing, in UTC and in a zone with daylight saving.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cli/commands/jobtime.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

void filter(const std::string& text, bool utc) {
  auto ts = keldra::parseTimestamp(text, utc);
  if (!ts) {
    if (ts.error().text().find("invalid timestamp format") == std::string::npos) std::abort();
    return;
  }
  if (!*ts) {
    if (!text.empty()) std::abort();
    return;
  }
  const auto& t = **ts;
  if (t.seconds() < kMinSeconds || t.seconds() > kMaxSeconds || t.nanos() < 0 || t.nanos() > 999999999) std::abort();
  // Far from `now`, the time prints as RFC 3339 and, in UTC, reads back to
  // the same second (local zones' early offsets have seconds RFC 3339 cannot
  // carry, and may move year 1 into year 0).
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(t.seconds() > 0 ? -86400 * 3 : 86400 * 3));
  std::string printed = keldra::formatTime(t, utc, now);
  if (printed.empty()) std::abort();
  if (printed[0] == '@' || !utc) return;
  auto back = keldra::parseTimestamp(printed, utc);
  if (!back || !*back || (*back)->seconds() != t.seconds()) std::abort();
}

void show(fuzz::Input& in) {
  google::protobuf::Timestamp t;
  t.set_seconds(static_cast<int64_t>(in.u64()));
  t.set_nanos(static_cast<int32_t>(in.u64()));
  // The process's clock lies within a few centuries of the epoch (nanoseconds in 64 bits).
  auto now = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(static_cast<int64_t>(in.u64() % (uint64_t{1} << 34)) - (int64_t{1} << 33))));
  bool utc = in.boolean();
  if (keldra::formatTime(t, utc, now).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Local times in a zone with daylight saving and a half-hour history.
  setenv("TZ", "Europe/Dublin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t mode = in.byte();
  if (mode % 3 == 2) {
    show(in);
  } else {
    filter(in.rest(), mode % 3 == 0);
  }
  return 0;
}
