/*
 * Checks type names, cell texts, JSON texts and time zone parsing against literal expected values.
 * Most cell tests are tables: each row gives a type, a lambda that fills an ArrayBuilder and one
 * expected text per slot, and checkCells builds the array through build and compares slot by slot.
 * Values travel the whole way from builder to finished array to text, so a failing row can come
 * from the builder as well as from the printing. The zone tests at the end use no arrays and feed
 * Zone rule strings and hand-made TZif bytes directly.
 */
#include "lib/arrow/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/zone.h"

namespace lib::arrow {
namespace {

using Fill = std::function<void(ArrayBuilder&)>;

// Runs fill on a fresh builder and finishes it. An error is reported with EXPECT_TRUE and comes
// back as a null pointer: the ASSERT macros return void and cannot be used in a function with a
// result, so each caller follows with ASSERT_TRUE on the pointer.
ArrayPtr build(const TypePtr& type, const Fill& fill) {
  ArrayBuilder b(type);
  fill(b);
  auto r = b.finish();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : nullptr;
}

// 2024-01-15T09:50:05.12Z in milliseconds since the epoch.
constexpr int64_t kMs = 1705312205120;

// Nullability is written in three ways that are easy to mix up: ", nullable" after a list's item,
// " nullable" without a comma after a struct field, and items_nullable or items_non_nullable for a
// map. The 128-bit decimal leaves its width out of the name, while decimal32, decimal64 and
// decimal256 show theirs.
TEST(TypeText, AsTheGoLibraryWritesThem) {
  struct Case {
    TypePtr type;
    std::string want;
  };
  const Case cases[] = {
      {nullType(), "null"},
      {boolean(), "bool"},
      {int8(), "int8"},
      {int16(), "int16"},
      {int32(), "int32"},
      {int64(), "int64"},
      {uint8(), "uint8"},
      {uint16(), "uint16"},
      {uint32(), "uint32"},
      {uint64(), "uint64"},
      {float16(), "float16"},
      {float32(), "float32"},
      {float64(), "float64"},
      {utf8(), "utf8"},
      {largeUtf8(), "large_utf8"},
      {binary(), "binary"},
      {largeBinary(), "large_binary"},
      {fixedSizeBinary(16), "fixed_size_binary[16]"},
      {date32(), "date32"},
      {date64(), "date64"},
      {time32(TimeUnit::Second), "time32[s]"},
      {time32(TimeUnit::Milli), "time32[ms]"},
      {time64(TimeUnit::Micro), "time64[us]"},
      {time64(TimeUnit::Nano), "time64[ns]"},
      {timestamp(TimeUnit::Micro, ""), "timestamp[us]"},
      {timestamp(TimeUnit::Micro, "UTC"), "timestamp[us, tz=UTC]"},
      {timestamp(TimeUnit::Second, "+02:00"), "timestamp[s, tz=+02:00]"},
      {timestamp(TimeUnit::Nano, "America/New_York"), "timestamp[ns, tz=America/New_York]"},
      {duration(TimeUnit::Milli), "duration[ms]"},
      {duration(TimeUnit::Nano), "duration[ns]"},
      {decimal(128, 10, 2), "decimal(10, 2)"},
      {decimal(256, 76, 4), "decimal256(76, 4)"},
      {decimal(32, 9, 3), "decimal32(9, 3)"},
      {decimal(64, 18, -2), "decimal64(18, -2)"},
      {list(field("item", int64())), "list<item: int64, nullable>"},
      {list(field("item", int64(), false)), "list<item: int64>"},
      {list(field("element", utf8())), "list<element: utf8, nullable>"},
      {largeList(field("item", utf8())), "large_list<item: utf8, nullable>"},
      {fixedSizeList(field("item", float32()), 3), "fixed_size_list<item: float32, nullable>[3]"},
      {struct_({field("a", int8()), field("b", utf8(), false)}), "struct<a: int8 nullable, b: utf8>"},
      {struct_({}), "struct<>"},
      {map(utf8(), field("value", int64()), false), "map<utf8, int64, items_nullable>"},
      {map(utf8(), field("value", int64(), false), true), "map<utf8, int64, keys_sorted, items_non_nullable>"},
      {dictionary(int32(), utf8(), false), "dictionary<values=utf8, indices=int32, ordered=false>"},
      {dictionary(uint8(), int64(), true), "dictionary<values=int64, indices=uint8, ordered=true>"},
      {monthInterval(), "month_interval"},
      {dayTimeInterval(), "day_time_interval"},
      {monthDayNanoInterval(), "month_day_nano_interval"},
      {list(field("item", struct_({field("x", list(field("item", int8())))}))),
       "list<item: struct<x: list<item: int8, nullable> nullable>, nullable>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type->to_string(), c.want);
}

// One table row. want holds one text per slot in order, and its size is also the array length
// checkCells demands, so each append at the top level needs an entry.
struct CellCase {
  std::string name;
  TypePtr type;
  Fill fill;
  std::vector<std::string> want;
};

// ASSERT returns from this whole function, so an array that cannot be built or has the wrong
// length also ends the rows after it; a wrong text is only recorded and the loop goes on.
void checkCells(const std::vector<CellCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayPtr a = build(c.type, c.fill);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->length, static_cast<int64_t>(c.want.size()));
    for (int64_t i = 0; i < a->length; ++i) {
      EXPECT_EQ(cellText(*a, i), c.want[static_cast<size_t>(i)]) << "row " << i;
      // The append form writes the same bytes after what is already there.
      std::string s = "x";
      appendCell(s, *a, i);
      EXPECT_EQ(s, "x" + c.want[static_cast<size_t>(i)]) << "row " << i;
    }
  }
}

// Several rows sit on the negative side of zero, where plain division would round the wrong way:
// date64 -1 is 1969-12-31, time32 -1 ms wraps to 23:59:59.999 and timestamp -1 ms is
// 1969-12-31T23:59:59.999Z. Times of day keep the unit's full digits, so 3723120 ms prints .120,
// while a timestamp of the same unit drops the zero and prints .12.
TEST(CellText, Scalars) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The zone rows shift one instant: kMs is 09:50:05.12 in UTC and 11:50:05.12 at +02:00, and
  // second 0 at -05:30 falls on the day before. A zone name that is not known prints as UTC.
  // 253402300800 is the first second of year 10000, where the year grows to five digits; one day
  // before year 0 gives -0001-12-31.
  checkCells({
      {"null type", nullType(), [](ArrayBuilder& b) { b.appendNull(), b.appendNull(); }, {"(null)", "(null)"}},
      {"bool",
       boolean(),
       [](ArrayBuilder& b) {
         // With the seven values below this makes ten slots, so the packed bits for values and
         // nulls run into a second byte.
         b.appendBool(true), b.appendNull(), b.appendBool(false);
         for (int k = 0; k < 7; ++k) b.appendBool(k % 2);
       },
       {"true", "(null)", "false", "false", "true", "false", "true", "false", "true", "false"}},
      {"int8",
       int8(),
       [](ArrayBuilder& b) { b.appendInt(-128), b.appendInt(127), b.appendNull(); },
       {"-128", "127", "(null)"}},
      {"int16", int16(), [](ArrayBuilder& b) { b.appendInt(-32768); }, {"-32768"}},
      {"int32", int32(), [](ArrayBuilder& b) { b.appendInt(INT32_MIN); }, {"-2147483648"}},
      {"int64",
       int64(),
       [](ArrayBuilder& b) { b.appendInt(INT64_MIN), b.appendInt(INT64_MAX); },
       {"-9223372036854775808", "9223372036854775807"}},
      {"uint8", uint8(), [](ArrayBuilder& b) { b.appendUint(255); }, {"255"}},
      {"uint16", uint16(), [](ArrayBuilder& b) { b.appendUint(65535); }, {"65535"}},
      {"uint32", uint32(), [](ArrayBuilder& b) { b.appendUint(UINT32_MAX); }, {"4294967295"}},
      {"uint64", uint64(), [](ArrayBuilder& b) { b.appendUint(UINT64_MAX); }, {"18446744073709551615"}},
      {"float64",
       float64(),
       [&](ArrayBuilder& b) {
         // These values sit on both sides of the switch to exponent form: 100000 and 0.0001 are
         // plain, 1e6 and 0.00001 are not. 123456789 shows that the size decides, not the number
         // of digits, and -0.0 keeps its sign.
         for (double v : {0.1, 1e6, 123456789.0, 1e-7, nan, -inf, -0.0, inf, 100000.0, 0.0001, 0.00001, 1e21})
           b.appendFloat(v);
       },
       {"0.1", "1e+06", "1.23456789e+08", "1e-07", "NaN", "-Inf", "-0", "+Inf", "100000", "0.0001", "1e-05", "1e+21"}},
      {"float32",
       float32(),
       [](ArrayBuilder& b) { b.appendFloat(16777216.0), b.appendFloat(0.1); },
       {"1.6777216e+07", "0.1"}},
      {"float16",
       float16(),
       [](ArrayBuilder& b) { b.appendFloat(0.1), b.appendFloat(65504), b.appendFloat(-2.5), b.appendNull(); },
       {"0.099975586", "65504", "-2.5", "(null)"}},
      {"utf8",
       utf8(),
       [](ArrayBuilder& b) { b.appendBytes("a<b & \"c\""), b.appendBytes(""), b.appendNull(); },
       {"a<b & \"c\"", "", "(null)"}},
      {"large_utf8", largeUtf8(), [](ArrayBuilder& b) { b.appendBytes("héllo"); }, {"héllo"}},
      {"binary",
       binary(),
       [](ArrayBuilder& b) { b.appendBytes("hi"), b.appendBytes(""), b.appendBytes("\x01"), b.appendBytes("abc"); },
       {"aGk=", "", "AQ==", "YWJj"}},
      {"large_binary", largeBinary(), [](ArrayBuilder& b) { b.appendBytes("hi"); }, {"aGk="}},
      {"fixed_size_binary",
       fixedSizeBinary(2),
       [](ArrayBuilder& b) { b.appendBytes("hi"), b.appendNull(); },
       {"aGk=", "(null)"}},
      {"date32",
       date32(),
       [](ArrayBuilder& b) { b.appendInt(0), b.appendInt(-1), b.appendInt(19737); },
       {"1970-01-01", "1969-12-31", "2024-01-15"}},
      {"date64",
       date64(),
       [](ArrayBuilder& b) { b.appendInt(86400000 + 5), b.appendInt(-1), b.appendInt(kMs); },
       {"1970-01-02", "1969-12-31", "2024-01-15"}},
      {"time32[s]",
       time32(TimeUnit::Second),
       [](ArrayBuilder& b) { b.appendInt(3723), b.appendInt(0); },
       {"01:02:03", "00:00:00"}},
      {"time32[ms]",
       time32(TimeUnit::Milli),
       [](ArrayBuilder& b) { b.appendInt(3723120), b.appendInt(-1); },
       {"01:02:03.120", "23:59:59.999"}},
      {"time64[us]", time64(TimeUnit::Micro), [](ArrayBuilder& b) { b.appendInt(3723120000); }, {"01:02:03.120000"}},
      {"time64[ns]",
       time64(TimeUnit::Nano),
       [](ArrayBuilder& b) { b.appendInt(3723120000000); },
       {"01:02:03.120000000"}},
      {"timestamp[ms]",
       timestamp(TimeUnit::Milli, ""),
       [](ArrayBuilder& b) { b.appendInt(kMs), b.appendInt(0), b.appendInt(-1); },
       {"2024-01-15T09:50:05.12Z", "1970-01-01T00:00:00Z", "1969-12-31T23:59:59.999Z"}},
      {"timestamp[s]",
       timestamp(TimeUnit::Second, ""),
       [](ArrayBuilder& b) { b.appendInt(kMs / 1000); },
       {"2024-01-15T09:50:05Z"}},
      {"timestamp[us]",
       timestamp(TimeUnit::Micro, ""),
       [](ArrayBuilder& b) { b.appendInt(kMs * 1000 + 1); },
       {"2024-01-15T09:50:05.120001Z"}},
      {"timestamp[ns]",
       timestamp(TimeUnit::Nano, ""),
       [](ArrayBuilder& b) { b.appendInt(kMs * 1000000 + 7); },
       {"2024-01-15T09:50:05.120000007Z"}},
      {"timestamp UTC",
       timestamp(TimeUnit::Milli, "UTC"),
       [](ArrayBuilder& b) { b.appendInt(kMs); },
       {"2024-01-15T09:50:05.12Z"}},
      {"timestamp +02:00",
       timestamp(TimeUnit::Milli, "+02:00"),
       [](ArrayBuilder& b) { b.appendInt(kMs); },
       {"2024-01-15T11:50:05.12+02:00"}},
      {"timestamp -05:30",
       timestamp(TimeUnit::Second, "-05:30"),
       [](ArrayBuilder& b) { b.appendInt(0); },
       {"1969-12-31T18:30:00-05:30"}},
      {"timestamp unknown zone",
       timestamp(TimeUnit::Second, "Nowhere/Special"),
       [](ArrayBuilder& b) { b.appendInt(0); },
       {"1970-01-01T00:00:00Z"}},
      {"timestamp far years",
       timestamp(TimeUnit::Second, ""),
       [](ArrayBuilder& b) { b.appendInt(253402300800), b.appendInt(-62167219200 - 86400); },
       {"10000-01-01T00:00:00Z", "-0001-12-31T00:00:00Z"}},
      {"duration",
       duration(TimeUnit::Milli),
       [](ArrayBuilder& b) { b.appendInt(1500), b.appendInt(-3); },
       {"1500ms", "-3ms"}},
      {"duration[ns]", duration(TimeUnit::Nano), [](ArrayBuilder& b) { b.appendInt(7); }, {"7ns"}},
      {"month_interval", monthInterval(), [](ArrayBuilder& b) { b.appendInt(14), b.appendNull(); }, {"14", "(null)"}},
      {"day_time_interval",
       dayTimeInterval(),
       [](ArrayBuilder& b) { b.appendDayTime(1, 2); },
       {R"({"days":1,"milliseconds":2})"}},
      {"month_day_nano_interval",
       monthDayNanoInterval(),
       [](ArrayBuilder& b) { b.appendMonthDayNano(1, 2, -3); },
       {R"({"months":1,"days":2,"nanoseconds":-3})"}},
  });
}

// The same zone appears with two instants, since its offset must be looked up for each one: New
// York is -05:00 in January and -04:00 in July, while Sydney runs the other way round with +11:00
// in January.
TEST(CellText, NamedZoneFromTheZoneDatabase) {
  // An unknown zone prints as UTC, so without the database the rows below would differ with no
  // hint of the reason. The test stops here with the cause instead, as a failure and not as a
  // skip.
  if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York"))
    GTEST_FAIL() << "the tz database (Debian package tzdata) is needed for named zones";
  checkCells({
      {"winter",
       timestamp(TimeUnit::Second, "America/New_York"),
       [](ArrayBuilder& b) { b.appendInt(kMs / 1000); },
       {"2024-01-15T04:50:05-05:00"}},
      {"summer",
       timestamp(TimeUnit::Second, "America/New_York"),
       [](ArrayBuilder& b) { b.appendInt(1721036400); },  // 2024-07-15T09:40:00Z
       {"2024-07-15T05:40:00-04:00"}},
      {"beyond the file's transitions",
       timestamp(TimeUnit::Second, "Europe/Berlin"),
       [](ArrayBuilder& b) { b.appendInt(4102444800 + 180 * 86400), b.appendInt(4102444800); },  // 2100
       {"2100-06-30T02:00:00+02:00", "2100-01-01T01:00:00+01:00"}},
      {"southern hemisphere",
       timestamp(TimeUnit::Second, "Australia/Sydney"),
       [](ArrayBuilder& b) { b.appendInt(1705312205), b.appendInt(1721036400); },
       {"2024-01-15T20:50:05+11:00", "2024-07-15T19:40:00+10:00"}},
  });
}

TEST(CellText, ExtremeInstantsInEveryZoneKind) {
  // Values at the ends of int64 must print without overflow in any zone.
  for (const char* tz : {"", "UTC", "+14:00", "-12:00", "America/New_York", "Australia/Sydney"}) {
    // Each unit reaches different years: INT64_MAX nanoseconds ends in 2262, while the same count
    // of seconds lies some 292 billion years ahead. Seconds are the hard case, as adding a
    // positive offset to INT64_MAX itself would overflow.
    for (TimeUnit u : {TimeUnit::Second, TimeUnit::Milli, TimeUnit::Micro, TimeUnit::Nano}) {
      SCOPED_TRACE(std::string(tz) + " " + std::string(unitSuffix(u)));
      ArrayPtr a = build(timestamp(u, tz),
                         [](ArrayBuilder& b) { b.appendInt(INT64_MAX), b.appendInt(INT64_MIN), b.appendInt(0); });
      ASSERT_TRUE(a);
      for (int64_t i = 0; i < 3; ++i) EXPECT_FALSE(cellText(*a, i).empty());
    }
  }
  checkCells({
      {"date64 extremes",
       date64(),
       [](ArrayBuilder& b) { b.appendInt(INT64_MAX), b.appendInt(INT64_MIN); },
       {"292278994-08-17", "-292275055-05-16"}},
      {"time64 wraps like Go",
       time64(TimeUnit::Micro),
       [](ArrayBuilder& b) { b.appendInt(INT64_MAX); },
       {"23:59:59.999999"}},
  });
}

// A decimal's text depends on the type's precision as well as its scale: the precision limits the
// digits and sets where exponent form starts. 1000 in decimal(3, 0) has exponent 3, not below the
// precision, and prints as 1e+03, while 999 stays plain. Trailing zeros go too, so 100 at scale 2
// is just 1.
TEST(CellText, Decimals) {
  // In decimal(2, 0), 125 and 135 are exact ties and go to the even digit, giving 1.2e+02 and
  // 1.4e+02; 996 carries through both nines to 1e+03. A negative scale multiplies: 42 at scale -2
  // is 4200.
  checkCells({
      {"decimal(10, 2)",
       decimal(128, 10, 2),
       [](ArrayBuilder& b) {
         b.appendDecimal(12345), b.appendDecimal(100), b.appendDecimal(-12345), b.appendDecimal(0), b.appendDecimal(1),
             b.appendNull();
       },
       {"123.45", "1", "-123.45", "0", "0.01", "(null)"}},
      {"decimal(38, 2)", decimal(128, 38, 2), [](ArrayBuilder& b) { b.appendDecimal(10); }, {"0.1"}},
      {"decimal(38, 10)", decimal(128, 38, 10), [](ArrayBuilder& b) { b.appendDecimal(1); }, {"1e-10"}},
      {"decimal(10, -2)", decimal(128, 10, -2), [](ArrayBuilder& b) { b.appendDecimal(42); }, {"4200"}},
      {"decimal(3, 0) exponent from the precision",
       decimal(128, 3, 0),
       [](ArrayBuilder& b) { b.appendDecimal(999), b.appendDecimal(1000), b.appendDecimal(12345); },
       {"999", "1e+03", "1.23e+04"}},
      {"decimal(5, 5) small",
       decimal(128, 5, 5),
       [](ArrayBuilder& b) { b.appendDecimal(1), b.appendDecimal(10); },
       {"1e-05", "0.0001"}},
      {"decimal(38, 0) extremes",
       decimal(128, 38, 0),
       [](ArrayBuilder& b) {
         __int128 big = 1;
         for (int k = 0; k < 37; ++k) big *= 10;
         // Both numbers have 38 digits, the most decimal(38, 0) prints without an exponent, and
         // more than the 19 that decimalDigits takes from one division, so the zeros of the lower
         // group must be filled in.
         b.appendDecimal(big * 9), b.appendDecimal(-big);
       },
       {"9" + std::string(37, '0'), "-1" + std::string(37, '0')}},
      {"decimal(2, 0) rounds half to even",
       decimal(128, 2, 0),
       [](ArrayBuilder& b) { b.appendDecimal(125), b.appendDecimal(135), b.appendDecimal(996); },
       {"1.2e+02", "1.4e+02", "1e+03"}},
      {"decimal256",
       decimal(256, 76, 4),
       [](ArrayBuilder& b) { b.appendDecimal(-123456789), b.appendDecimal(50000); },
       {"-12345.6789", "5"}},
      {"decimal256 wide",
       decimal(256, 76, 0),
       [](ArrayBuilder& b) {
         // 2^128 as 32 little-endian bytes.
         std::string bytes(32, '\0');
         // Byte 16 is the lowest byte of the third 64-bit limb, so this bit is worth 2^(8 x 16).
         // The value is beyond __int128 and goes in as raw bytes; its 39 digits come out in three
         // groups of 1, 19 and 19.
         bytes[16] = 1;
         b.appendBytes(bytes);
       },
       {"340282366920938463463374607431768211456"}},
      {"decimal32",
       decimal(32, 9, 3),
       [](ArrayBuilder& b) { b.appendDecimal(-1500), b.appendDecimal(999999999); },
       {"-1.5", "999999.999"}},
      {"decimal64",
       decimal(64, 18, 4),
       [](ArrayBuilder& b) { b.appendDecimal(123456789012345678); },
       {"12345678901234.5678"}},
  });
}

// A null inside a nested value prints as null, but a null slot of the column itself as (null),
// because only the outer level is appendCell's. The inner values follow JSON's forms: 1e-7 where a
// plain float cell has 1e-07, and 01:02:03.12 where a time cell has 01:02:03.120000.
TEST(CellText, NestedValuesAreJson) {
  checkCells({
      {"list of int64",
       list(field("item", int64())),
       [](ArrayBuilder& b) {
         // appendValid opens a list slot, and the child values appended after it belong to that
         // slot until the next one is opened. A slot opened without children is an empty list, not
         // a null.
         b.appendValid(), b.child(0).appendInt(1), b.child(0).appendInt(2), b.child(0).appendNull();
         b.appendValid();
         b.appendNull();
       },
       {"[1,2,null]", "[]", "(null)"}},
      {"list of utf8 escapes HTML",
       list(field("item", utf8())),
       [](ArrayBuilder& b) {
         b.appendValid(), b.child(0).appendBytes("a<b"), b.child(0).appendBytes("c");
         b.appendValid(), b.child(0).appendBytes("\xff\xe2\x80\xa8\t&>");
       },
       {R"(["a\u003cb","c"])", R"(["\ufffd\u2028\t\u0026\u003e"])"}},
      {"list of float64",
       list(field("item", float64())),
       [](ArrayBuilder& b) {
         b.appendValid(), b.child(0).appendFloat(1.5), b.child(0).appendFloat(1e21), b.child(0).appendFloat(1e-7);
         b.appendValid(), b.child(0).appendFloat(std::nan("")), b.child(0).appendFloat(HUGE_VAL),
             b.child(0).appendFloat(0.5), b.child(0).appendFloat(-HUGE_VAL);
         b.appendValid(), b.child(0).appendFloat(1e20), b.child(0).appendFloat(0.000001), b.child(0).appendFloat(-0.0);
       },
       {"[1.5,1e+21,1e-7]", R"(["NaN","+Inf",0.5,"-Inf"])", "[100000000000000000000,0.000001,-0]"}},
      {"list of float32 and float16 use single precision digits",
       list(field("item", float32())),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendFloat(0.1), b.child(0).appendFloat(1e-7); },
       {"[0.1,1e-7]"}},
      {"list of float16",
       list(field("item", float16())),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendFloat(0.1); },
       {"[0.099975586]"}},
      {"list of dates and times",
       list(field("item", date32())),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendInt(19737); },
       {R"(["2024-01-15"])"}},
      {"list of time64 drops trailing zeros",
       list(field("item", time64(TimeUnit::Micro))),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendInt(3723120000), b.child(0).appendInt(3723000000); },
       {R"(["01:02:03.12","01:02:03"])"}},
      {"list of binary",
       list(field("item", binary())),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendBytes("hi"); },
       {R"(["aGk="])"}},
      {"list of decimals",
       list(field("item", decimal(128, 10, 2))),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendDecimal(12345); },
       {R"(["123.45"])"}},
      {"list of timestamps, durations, bools, intervals",
       list(field("item", timestamp(TimeUnit::Milli, "+01:00"))),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendInt(0); },
       {R"(["1970-01-01T01:00:00+01:00"])"}},
      {"list of durations",
       list(field("item", duration(TimeUnit::Second))),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendInt(90); },
       {R"(["90s"])"}},
      {"list of intervals",
       list(field("item", monthInterval())),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendInt(3); },
       {R"([{"months":3}])"}},
      {"list of bools",
       list(field("item", boolean())),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendBool(true), b.child(0).appendNull(); },
       {"[true,null]"}},
      {"list of uint64 is exact",
       list(field("item", uint64())),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendUint(UINT64_MAX); },
       {"[18446744073709551615]"}},
      {"list of lists",
       list(field("item", list(field("item", int8())))),
       [](ArrayBuilder& b) {
         b.appendValid();
         auto& inner = b.child(0);
         inner.appendValid(), inner.child(0).appendInt(1), inner.child(0).appendInt(2);
         inner.appendNull();
         inner.appendValid();
       },
       {"[[1,2],null,[]]"}},
      {"large_list",
       largeList(field("item", utf8())),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendBytes("x"); },
       {R"(["x"])"}},
      {"fixed_size_list",
       fixedSizeList(field("item", float32()), 2),
       [](ArrayBuilder& b) {
         b.appendValid(), b.child(0).appendFloat(1), b.child(0).appendNull();
         b.appendNull();
       },
       {"[1,null]", "(null)"}},
      {"struct keys sorted",
       struct_({field("z", int32()), field("a", utf8())}),
       [](ArrayBuilder& b) {
         // A struct slot takes one append on each child. child(0) is z and child(1) is a, the
         // order of the fields; only the printed keys are sorted.
         b.appendValid(), b.child(0).appendInt(7), b.child(1).appendBytes("x");
         b.appendNull();
       },
       {R"({"a":"x","z":7})", "(null)"}},
      {"struct of binary, null and timestamp",
       struct_({field("t", timestamp(TimeUnit::Second, "")), field("n", int64()), field("b", binary())}),
       [](ArrayBuilder& b) {
         b.appendValid(), b.child(0).appendInt(0), b.child(1).appendNull(), b.child(2).appendBytes("\x01");
       },
       {R"({"b":"AQ==","n":null,"t":"1970-01-01T00:00:00Z"})"}},
      {"struct with a repeated name keeps the last",
       struct_({field("a", int8()), field("a", utf8())}),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendInt(1), b.child(1).appendBytes("two"); },
       {R"({"a":"two"})"}},
      {"struct name escaped",
       struct_({field("<k>", int8())}),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendInt(1); },
       {R"({"\u003ck\u003e":1})"}},
      {"list of structs",
       list(field("item", struct_({field("b", int8()), field("a", int8())}))),
       [](ArrayBuilder& b) {
         b.appendValid();
         auto& s = b.child(0);
         s.appendValid(), s.child(0).appendInt(2), s.child(1).appendInt(1);
         s.appendNull();
       },
       {R"([{"a":1,"b":2},null])"}},
      {"map",
       map(utf8(), field("value", int64()), false),
       [](ArrayBuilder& b) {
         b.appendValid();
         // child(0) of a map is a struct builder for its entries, with the key as its child(0) and
         // the value as its child(1). Entries keep their stored order, so k1 prints before k0.
         auto& e = b.child(0);
         e.appendValid(), e.child(0).appendBytes("k1"), e.child(1).appendInt(1);
         e.appendValid(), e.child(0).appendBytes("k0"), e.child(1).appendNull();
         b.appendValid();
         b.appendNull();
       },
       {R"([{"key":"k1","value":1},{"key":"k0","value":null}])", "[]", "(null)"}},
      {"struct of intervals",
       struct_({field("d", dayTimeInterval()), field("m", monthDayNanoInterval())}),
       [](ArrayBuilder& b) { b.appendValid(), b.child(0).appendDayTime(1, 2), b.child(1).appendMonthDayNano(3, 4, 5); },
       {R"({"d":{"days":1,"milliseconds":2},"m":{"months":3,"days":4,"nanoseconds":5}})"}},
  });
}

TEST(CellText, DictionaryPrintsTheReferencedValue) {
  checkCells({
      {"utf8 values",
       dictionary(int32(), utf8(), false),
       [](ArrayBuilder& b) {
         // The dictionary's values have a builder of their own; the column holds indices into
         // them. Value 2 is itself null.
         b.dictionary().appendBytes("red"), b.dictionary().appendBytes("green"), b.dictionary().appendNull();
         // Null is reached in two ways: slot 2 has no index, while slot 4 has the index of a null
         // value. Both print as (null).
         b.appendInt(1), b.appendInt(0), b.appendNull(), b.appendInt(1), b.appendInt(2);
       },
       {"green", "red", "(null)", "green", "(null)"}},
      {"decimal values",
       dictionary(uint8(), decimal(128, 5, 1), false),
       [](ArrayBuilder& b) { b.dictionary().appendDecimal(15), b.appendUint(0); },
       {"1.5"}},
      {"inside a list",
       list(field("item", dictionary(int8(), utf8(), false))),
       [](ArrayBuilder& b) {
         auto& d = b.child(0);
         d.dictionary().appendBytes("a<");
         b.appendValid(), d.appendInt(0), d.appendNull();
       },
       {R"(["a\u003c",null])"}},
  });
}

// Calls appendJSON on the column itself, where the result differs from the cell text: null instead
// of (null), .12 instead of .120, 16777216 instead of 1.6777216e+07. A decimal is a quoted string
// even when it looks like a number.
TEST(CellText, JsonOfTopLevelValues) {
  struct Case {
    std::string name;
    TypePtr type;
    Fill fill;
    std::string want;
  };
  const Case cases[] = {
      {"utf8", utf8(), [](ArrayBuilder& b) { b.appendBytes("a\"<"); }, R"("a\"\u003c")"},
      {"null slot", int64(), [](ArrayBuilder& b) { b.appendNull(); }, "null"},
      {"time32[ms]", time32(TimeUnit::Milli), [](ArrayBuilder& b) { b.appendInt(3723120); }, R"("01:02:03.12")"},
      {"float32", float32(), [](ArrayBuilder& b) { b.appendFloat(16777216.0); }, "16777216"},
      {"decimal", decimal(128, 38, 10), [](ArrayBuilder& b) { b.appendDecimal(1); }, R"("1e-10")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayPtr a = build(c.type, c.fill);
    ASSERT_TRUE(a);
    std::string s;
    appendJSON(s, *a, 0);
    EXPECT_EQ(s, c.want);
  }
}

// Acceptance by the parser is checked first; an accepted rule is then wrapped in a minimal TZif
// file, so that the offset comes through parseTzif and not from the parsed rule alone.
TEST(Zone, PosixRules) {
  struct Case {
    std::string rule;
    bool ok;
    int64_t at;
    int32_t want;
  };
  // POSIX gives offsets with the sign reversed, west being positive: EST5 is -5 hours, and -5:30
  // in a rule means +05:30. The Australian rule starts in October and ends in April, so its
  // daylight time spans the new year. Among the refused ones are a month 13, a start without an
  // end and a name whose bracket is never closed.
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", true, 1705312205, -5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", true, 1721036400, -4 * 3600},
      // 2024-03-10 06:59:59Z is 01:59:59 EST; a second later daylight time begins.
      {"EST5EDT,M3.2.0,M11.1.0", true, 1710053999, -5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", true, 1710054000, -4 * 3600},
      {"<+0530>-5:30", true, 0, 5 * 3600 + 30 * 60},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, 1721036400, 2 * 3600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", true, 1705312205, 11 * 3600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", true, 1721036400, 10 * 3600},
      {"XX", false, 0, 0},
      {"EST5EDT,M13.1.0,M11.1.0", false, 0, 0},
      {"EST5EDT,M3.2.0", false, 0, 0},
      {"<+05", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Zone::PosixRule r;
    ASSERT_EQ(parsePosixRule(c.rule, r), c.ok);
    if (!c.ok) continue;
    // A zone of no transitions and only the rule.
    std::string tzif = "TZif2";
    // Pads the magic and version to 20 bytes; the six four-byte counts that follow complete the
    // 44-byte header.
    tzif.append(15, '\0');
    // Writes the counts in TZif's order, highest byte first: three that stay zero, then
    // transitions, local time types and abbreviation characters.
    auto counts = [&](uint32_t time, uint32_t type) {
      for (uint32_t v : {0u, 0u, 0u, time, type, 1u})
        for (int k = 3; k >= 0; --k) tzif += static_cast<char>(v >> (8 * k));
    };
    counts(0, 1);
    // One time type of six zero bytes, meaning offset 0, standard time and abbreviation at 0, then
    // a one-byte abbreviation that is just the terminator. The length is passed because the
    // literal starts with a zero byte and would otherwise be read as empty.
    tzif += std::string("\0\0\0\0\0\0", 6) + std::string(1, '\0');
    // From version 2 on the header and data come twice, the second time with 64-bit transition
    // times. With no transitions there are no times to store, so both blocks have the same bytes.
    tzif += "TZif2";
    tzif.append(15, '\0');
    counts(0, 1);
    tzif += std::string("\0\0\0\0\0\0", 6) + std::string(1, '\0');
    // The footer between two newlines carries the rule, which applies after the last transition,
    // here to every instant.
    tzif += "\n" + c.rule + "\n";
    auto z = Zone::parseTzif(tzif);
    ASSERT_TRUE(z);
    // The only time type has offset 0 and no accepted case wants 0, so a match shows that the rule
    // decided.
    EXPECT_EQ(z->offset(c.at), c.want);
  }
}

TEST(Zone, MalformedZoneinfoIsRefused) {
  std::string good = "TZif2";
  good.append(15, '\0');
  // Completes a 44-byte header whose counts are all zero. Despite its name the string is refused:
  // TZif demands at least one local time type.
  for (int k = 0; k < 24; ++k) good += '\0';
  const std::string cases[] = {"", "TZif", "TZjf2" + std::string(40, '\0'), good};
  for (const auto& c : cases) EXPECT_FALSE(Zone::parseTzif(c)) << c.size();
}

}  // namespace
}  // namespace lib::arrow
