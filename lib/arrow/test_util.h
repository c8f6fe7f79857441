// Test data for the Arrow layer's tests only: one sample column of every
// supported type (three rows, the middle one null) with the cell texts the
// Go library prints for it. Not part of the library.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/text.h"

namespace lib::arrow::testing {

// Supplies columns with known contents and turns columns back into text for comparison. A sample
// joins a type, a function that fills a builder of that type, and the texts expected from the
// result. buildColumn() makes the builder and runs the function; sampleBatch() does so for the
// whole list and joins the arrays under one schema. cellsOf() goes the other way, from a batch to
// rows of text that can be held against the expected cells. Nothing is cached, so every call
// builds its data afresh.
struct SampleColumn {
  // Serves as the field name in the schema, and in the Node tests also as the file name and lookup
  // key, so it must be unique.
  std::string name;
  TypePtr type;
  // Must append exactly as many rows as cells has entries. It gets a builder already made for
  // type, so the append calls have to suit that type.
  std::function<void(ArrayBuilder&)> fill;
  // Expected text per row, in the order fill appends them. A null row reads "(null)", which
  // differs from the empty text of an empty string.
  std::vector<std::string> cells;
};

// Builds a new array on each call. If finish() fails the error is dropped and null is returned, so
// a caller that needs the reason must run the builder itself.
inline ArrayPtr buildColumn(const SampleColumn& c) {
  ArrayBuilder b(c.type);
  c.fill(b);
  auto r = b.finish();
  return r ? *r : nullptr;
}

// Returns the samples by value, in a fixed order that sampleBatch() keeps for its columns. The
// fill functions chain calls with the comma operator, which runs them left to right, so the rows
// are appended in the order written.
inline std::vector<SampleColumn> sampleColumns() {
  // The texts pin down formatting as well as values. Times keep all the digits of their unit
  // ("01:02:03.120"), while timestamps drop trailing zeros ("09:50:05.12Z"). An offset shifts the
  // printed clock: 09:50:05 UTC reads 11:50:05 at +02:00. Decimals lose trailing zeros too, so
  // 50000 at scale 4 is "5" and -100 at scale 2 is "-1". Integer samples mostly sit at the limits
  // of their type, where a wrong width or sign would show.
  return {
      {"null",
       nullType(),
       [](ArrayBuilder& b) { b.appendNull(), b.appendNull(), b.appendNull(); },
       {"(null)", "(null)", "(null)"}},
      {"bool",
       boolean(),
       [](ArrayBuilder& b) { b.appendBool(true), b.appendNull(), b.appendBool(false); },
       {"true", "(null)", "false"}},
      {"int8",
       int8(),
       [](ArrayBuilder& b) { b.appendInt(-128), b.appendNull(), b.appendInt(127); },
       {"-128", "(null)", "127"}},
      {"int16",
       int16(),
       [](ArrayBuilder& b) { b.appendInt(-32768), b.appendNull(), b.appendInt(32767); },
       {"-32768", "(null)", "32767"}},
      {"int32",
       int32(),
       [](ArrayBuilder& b) { b.appendInt(INT32_MIN), b.appendNull(), b.appendInt(7); },
       {"-2147483648", "(null)", "7"}},
      {"int64",
       int64(),
       [](ArrayBuilder& b) { b.appendInt(INT64_MIN), b.appendNull(), b.appendInt(INT64_MAX); },
       {"-9223372036854775808", "(null)", "9223372036854775807"}},
      {"uint8",
       uint8(),
       [](ArrayBuilder& b) { b.appendUint(255), b.appendNull(), b.appendUint(0); },
       {"255", "(null)", "0"}},
      {"uint16",
       uint16(),
       [](ArrayBuilder& b) { b.appendUint(65535), b.appendNull(), b.appendUint(1); },
       {"65535", "(null)", "1"}},
      {"uint32",
       uint32(),
       [](ArrayBuilder& b) { b.appendUint(UINT32_MAX), b.appendNull(), b.appendUint(2); },
       {"4294967295", "(null)", "2"}},
      {"uint64",
       uint64(),
       [](ArrayBuilder& b) { b.appendUint(UINT64_MAX), b.appendNull(), b.appendUint(3); },
       {"18446744073709551615", "(null)", "3"}},
      {"float16",
       float16(),
       [](ArrayBuilder& b) { b.appendFloat(0.1), b.appendNull(), b.appendFloat(-2.5); },
       {"0.099975586", "(null)", "-2.5"}},
      {"float32",
       float32(),
       [](ArrayBuilder& b) { b.appendFloat(16777216.0), b.appendNull(), b.appendFloat(0.1); },
       {"1.6777216e+07", "(null)", "0.1"}},
      {"float64",
       float64(),
       [](ArrayBuilder& b) { b.appendFloat(1e-7), b.appendNull(), b.appendFloat(123456789.0); },
       {"1e-07", "(null)", "1.23456789e+08"}},
      {"utf8",
       utf8(),
       [](ArrayBuilder& b) { b.appendBytes("héllo <&>"), b.appendNull(), b.appendBytes(""); },
       {"héllo <&>", "(null)", ""}},
      {"large_utf8",
       largeUtf8(),
       [](ArrayBuilder& b) { b.appendBytes("large"), b.appendNull(), b.appendBytes("日本"); },
       {"large", "(null)", "日本"}},
      {"binary",
       binary(),
       [](ArrayBuilder& b) { b.appendBytes("hi"), b.appendNull(), b.appendBytes(std::string(1, '\0')); },
       {"aGk=", "(null)", "AA=="}},
      {"large_binary",
       largeBinary(),
       [](ArrayBuilder& b) { b.appendBytes("abc"), b.appendNull(), b.appendBytes(""); },
       {"YWJj", "(null)", ""}},
      {"fixed_size_binary",
       fixedSizeBinary(3),
       [](ArrayBuilder& b) { b.appendBytes("abc"), b.appendNull(), b.appendBytes("xyz"); },
       {"YWJj", "(null)", "eHl6"}},
      {"date32",
       date32(),
       [](ArrayBuilder& b) { b.appendInt(19737), b.appendNull(), b.appendInt(-1); },
       {"2024-01-15", "(null)", "1969-12-31"}},
      {"date64",
       date64(),
       [](ArrayBuilder& b) { b.appendInt(1705312205120), b.appendNull(), b.appendInt(0); },
       {"2024-01-15", "(null)", "1970-01-01"}},
      {"time32s",
       time32(TimeUnit::Second),
       [](ArrayBuilder& b) { b.appendInt(3723), b.appendNull(), b.appendInt(0); },
       {"01:02:03", "(null)", "00:00:00"}},
      {"time32ms",
       time32(TimeUnit::Milli),
       [](ArrayBuilder& b) { b.appendInt(3723120), b.appendNull(), b.appendInt(1); },
       {"01:02:03.120", "(null)", "00:00:00.001"}},
      {"time64us",
       time64(TimeUnit::Micro),
       [](ArrayBuilder& b) { b.appendInt(3723120000), b.appendNull(), b.appendInt(1); },
       {"01:02:03.120000", "(null)", "00:00:00.000001"}},
      {"time64ns",
       time64(TimeUnit::Nano),
       [](ArrayBuilder& b) { b.appendInt(3723120000000), b.appendNull(), b.appendInt(1); },
       {"01:02:03.120000000", "(null)", "00:00:00.000000001"}},
      {"timestamp_s",
       timestamp(TimeUnit::Second, ""),
       [](ArrayBuilder& b) { b.appendInt(1705312205), b.appendNull(), b.appendInt(0); },
       {"2024-01-15T09:50:05Z", "(null)", "1970-01-01T00:00:00Z"}},
      {"timestamp_ms_utc",
       timestamp(TimeUnit::Milli, "UTC"),
       [](ArrayBuilder& b) { b.appendInt(1705312205120), b.appendNull(), b.appendInt(-1); },
       {"2024-01-15T09:50:05.12Z", "(null)", "1969-12-31T23:59:59.999Z"}},
      {"timestamp_us_offset",
       timestamp(TimeUnit::Micro, "+02:00"),
       [](ArrayBuilder& b) { b.appendInt(1705312205120000), b.appendNull(), b.appendInt(1); },
       {"2024-01-15T11:50:05.12+02:00", "(null)", "1970-01-01T02:00:00.000001+02:00"}},
      {"timestamp_ns",
       timestamp(TimeUnit::Nano, ""),
       [](ArrayBuilder& b) { b.appendInt(1705312205123456789), b.appendNull(), b.appendInt(0); },
       {"2024-01-15T09:50:05.123456789Z", "(null)", "1970-01-01T00:00:00Z"}},
      {"duration_s",
       duration(TimeUnit::Second),
       [](ArrayBuilder& b) { b.appendInt(90), b.appendNull(), b.appendInt(-1); },
       {"90s", "(null)", "-1s"}},
      {"duration_ms",
       duration(TimeUnit::Milli),
       [](ArrayBuilder& b) { b.appendInt(1500), b.appendNull(), b.appendInt(0); },
       {"1500ms", "(null)", "0ms"}},
      {"duration_us",
       duration(TimeUnit::Micro),
       [](ArrayBuilder& b) { b.appendInt(7), b.appendNull(), b.appendInt(8); },
       {"7us", "(null)", "8us"}},
      {"duration_ns",
       duration(TimeUnit::Nano),
       [](ArrayBuilder& b) { b.appendInt(9), b.appendNull(), b.appendInt(10); },
       {"9ns", "(null)", "10ns"}},
      {"month_interval",
       monthInterval(),
       [](ArrayBuilder& b) { b.appendInt(14), b.appendNull(), b.appendInt(-1); },
       {"14", "(null)", "-1"}},
      {"day_time_interval",
       dayTimeInterval(),
       [](ArrayBuilder& b) { b.appendDayTime(1, 2), b.appendNull(), b.appendDayTime(-3, 0); },
       {R"({"days":1,"milliseconds":2})", "(null)", R"({"days":-3,"milliseconds":0})"}},
      {"month_day_nano_interval",
       monthDayNanoInterval(),
       [](ArrayBuilder& b) { b.appendMonthDayNano(1, 2, 3), b.appendNull(), b.appendMonthDayNano(0, 0, -1); },
       {R"({"months":1,"days":2,"nanoseconds":3})", "(null)", R"({"months":0,"days":0,"nanoseconds":-1})"}},
      {"decimal128",
       decimal(128, 10, 2),
       [](ArrayBuilder& b) { b.appendDecimal(12345), b.appendNull(), b.appendDecimal(-100); },
       {"123.45", "(null)", "-1"}},
      {"decimal256",
       decimal(256, 76, 4),
       [](ArrayBuilder& b) { b.appendDecimal(-123456789), b.appendNull(), b.appendDecimal(50000); },
       {"-12345.6789", "(null)", "5"}},
      {"decimal32",
       decimal(32, 9, 3),
       [](ArrayBuilder& b) { b.appendDecimal(-1500), b.appendNull(), b.appendDecimal(1); },
       {"-1.5", "(null)", "0.001"}},
      {"decimal64",
       decimal(64, 18, 4),
       [](ArrayBuilder& b) { b.appendDecimal(123456789012345678), b.appendNull(), b.appendDecimal(0); },
       {"12345678901234.5678", "(null)", "0"}},
      {"list",
       list(field("item", int64())),
       [](ArrayBuilder& b) {
         // appendValid() opens the list row, and the child values appended after it belong to that
         // row until the next one is opened. The last element is a null inside a valid list,
         // printed as null and not as "(null)".
         b.appendValid(), b.child(0).appendInt(1), b.child(0).appendInt(2), b.child(0).appendNull();
         // A null list, with nothing added to the child.
         b.appendNull();
         // A valid list with no elements, which must read "[]" and stay distinct from the null row
         // above.
         b.appendValid();
       },
       {"[1,2,null]", "(null)", "[]"}},
      {"list_utf8",
       list(field("item", utf8(), false)),
       [](ArrayBuilder& b) {
         b.appendValid(), b.child(0).appendBytes("a<b"), b.child(0).appendBytes("c");
         b.appendNull();
         // One empty string, so the row is [""] and not the empty list.
         b.appendValid(), b.child(0).appendBytes("");
       },
       {R"(["a\u003cb","c"])", "(null)", R"([""])"}},
      {"large_list",
       largeList(field("item", float64())),
       [](ArrayBuilder& b) {
         // Nested floats follow JSON style: 1e-7 here, against 1e-07 for the same number in the
         // top-level float64 sample.
         b.appendValid(), b.child(0).appendFloat(1.5), b.child(0).appendFloat(1e21), b.child(0).appendFloat(1e-7);
         b.appendNull();
         // JSON cannot express NaN as a number, so the expected text has it as a quoted string.
         b.appendValid(), b.child(0).appendFloat(std::numeric_limits<double>::quiet_NaN());
       },
       {"[1.5,1e+21,1e-7]", "(null)", R"(["NaN"])"}},
      {"fixed_size_list",
       fixedSizeList(field("item", float32()), 2),
       [](ArrayBuilder& b) {
         // Each valid row must get exactly two child values, the size given in the type; a null
         // child counts as one of them.
         b.appendValid(), b.child(0).appendFloat(1), b.child(0).appendNull();
         // In Arrow's layout a null fixed-size list still takes up its child slots. Nothing is
         // appended for them here, so the third row reads [0.5,-2] only if appendNull() keeps the
         // child in step.
         b.appendNull();
         b.appendValid(), b.child(0).appendFloat(0.5), b.child(0).appendFloat(-2);
       },
       {"[1,null]", "(null)", "[0.5,-2]"}},
      {"struct",
       struct_({field("z", int32()), field("a", utf8()), field("t", timestamp(TimeUnit::Second, ""))}),
       [](ArrayBuilder& b) {
         // Children are filled by position, z, a, t, and each needs one value per valid row. The
         // expected text lists the keys sorted, a, t, z.
         b.appendValid(), b.child(0).appendInt(7), b.child(1).appendBytes("x"), b.child(2).appendInt(0);
         // One call makes the whole struct row null. The children get no values here, yet must
         // stay aligned with the parent for the next row.
         b.appendNull();
         // The struct itself is valid while two of its fields are null, so the row prints as an
         // object with null members.
         b.appendValid(), b.child(0).appendNull(), b.child(1).appendBytes("<"), b.child(2).appendNull();
       },
       {R"({"a":"x","t":"1970-01-01T00:00:00Z","z":7})", "(null)", R"({"a":"\u003c","t":null,"z":null})"}},
      {"map",
       map(utf8(), field("value", int64()), false),
       [](ArrayBuilder& b) {
         b.appendValid();
         // The map's single child builds the entries, each a struct with the key in child 0 and
         // the value in child 1.
         auto& e = b.child(0);
         // Every entry has to be opened with its own appendValid() before its key and value are
         // added.
         e.appendValid(), e.child(0).appendBytes("k1"), e.child(1).appendInt(1);
         // A map value may be null; the key is still given.
         e.appendValid(), e.child(0).appendBytes("k2"), e.child(1).appendNull();
         b.appendNull();
         b.appendValid();
       },
       {R"([{"key":"k1","value":1},{"key":"k2","value":null}])", "(null)", "[]"}},
      {"dictionary",
       dictionary(int32(), utf8(), false),
       [](ArrayBuilder& b) {
         // The distinct values go into a builder of their own, and their order sets their index:
         // red is 0, green is 1.
         b.dictionary().appendBytes("red"), b.dictionary().appendBytes("green");
         // These integers are indices into the dictionary, not values, so 1, null, 0 reads green,
         // (null), red.
         b.appendInt(1), b.appendNull(), b.appendInt(0);
       },
       {"green", "(null)", "red"}},
      {"list_of_struct",
       list(field("item", struct_({field("b", binary()), field("d", date32())}))),
       [](ArrayBuilder& b) {
         b.appendValid();
         // The list's child is itself a struct builder, so elements are opened on s and rows on b.
         auto& s = b.child(0);
         // Nested binary is Base64 as at top level: the single byte 1 gives "AQ==". Day 19737
         // after 1970-01-01 is 2024-01-15.
         s.appendValid(), s.child(0).appendBytes("\x01"), s.child(1).appendInt(19737);
         // A null element within the first list, not a null row: it prints as null and the list
         // has two elements.
         s.appendNull();
         b.appendNull();
         b.appendValid();
       },
       {R"([{"b":"AQ==","d":"2024-01-15"},null])", "(null)", "[]"}},
  };
}

// All sample columns in one batch.
inline std::shared_ptr<const RecordBatch> sampleBatch() {
  // Kept non-const while the fields are added; makeBatch() is called only once it is complete.
  auto schema = std::make_shared<Schema>();
  std::vector<ArrayPtr> columns;
  for (const auto& c : sampleColumns()) {
    // Field and column are added in the same pass, so position k in the schema describes column k.
    schema->fields.push_back(field(c.name, c.type));
    columns.push_back(buildColumn(c));
  }
  auto r = makeBatch(schema, std::move(columns));
  // Failure is reported as a null pointer without the reason, so check the result before using it.
  return r ? *r : nullptr;
}

// Every cell of a batch, row by row.
inline std::vector<std::vector<std::string>> cellsOf(const RecordBatch& b) {
  std::vector<std::vector<std::string>> rows;
  // Rows form the outer level although the batch stores columns. A batch with rows but no columns
  // gives that many empty rows, and one with no rows gives an empty result.
  for (int64_t i = 0; i < b.num_rows; ++i) {
    std::vector<std::string> row;
    // Nulls need no check here, as cellText() gives "(null)" for them, the same text the samples
    // expect.
    for (const auto& c : b.columns) row.push_back(cellText(*c, i));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace lib::arrow::testing
