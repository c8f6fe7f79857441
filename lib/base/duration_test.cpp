/*
 * Checks formatDuration against a table of durations and expected texts, from zero up to hours and
 * down to the most negative value.
 */
#include "lib/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace lib {
namespace {

using namespace std::chrono_literals;

TEST(Duration, GoForm) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // One nanosecond short of a second must stay in milliseconds, unrounded.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1250ms, "1.25s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

}  // namespace
}  // namespace lib
