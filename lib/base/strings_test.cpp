#include "lib/base/strings.h"

#include <gtest/gtest.h>

namespace lib {
namespace {

TEST(ToUpper, GoStringsToUpper) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"created_at", "CREATED_AT"},
      {"Mixed Case 123", "MIXED CASE 123"},
      {"größe", "GRÖßE"},  // no single upper-case rune for ß
      {"éclair", "ÉCLAIR"},
      {"ǆ", "Ǆ"},
      {"ωμέγα", "ΩΜΈΓΑ"},
      {"日本", "日本"},
      {"a\xff"
       "b",
       "A\xef\xbf\xbd"
       "B"},  // non-ASCII text: a bad byte becomes U+FFFD
      {"tab\tand\x01", "TAB\tAND\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toUpper(c.in), c.want);
  }
}

}  // namespace
}  // namespace lib
