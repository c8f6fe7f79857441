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

struct SampleColumn {
  std::string name;
  TypePtr type;
  std::function<void(ArrayBuilder&)> fill;
  std::vector<std::string> cells;
};

inline ArrayPtr build_column(const SampleColumn& c) {
  ArrayBuilder b(c.type);
  c.fill(b);
  auto r = b.finish();
  return r ? *r : nullptr;
}

inline std::vector<SampleColumn> sample_columns() {
  return {
      {"null",
       null_type(),
       [](ArrayBuilder& b) { b.append_null(), b.append_null(), b.append_null(); },
       {"(null)", "(null)", "(null)"}},
      {"bool",
       boolean(),
       [](ArrayBuilder& b) { b.append_bool(true), b.append_null(), b.append_bool(false); },
       {"true", "(null)", "false"}},
      {"int8",
       int8(),
       [](ArrayBuilder& b) { b.append_int(-128), b.append_null(), b.append_int(127); },
       {"-128", "(null)", "127"}},
      {"int16",
       int16(),
       [](ArrayBuilder& b) { b.append_int(-32768), b.append_null(), b.append_int(32767); },
       {"-32768", "(null)", "32767"}},
      {"int32",
       int32(),
       [](ArrayBuilder& b) { b.append_int(INT32_MIN), b.append_null(), b.append_int(7); },
       {"-2147483648", "(null)", "7"}},
      {"int64",
       int64(),
       [](ArrayBuilder& b) { b.append_int(INT64_MIN), b.append_null(), b.append_int(INT64_MAX); },
       {"-9223372036854775808", "(null)", "9223372036854775807"}},
      {"uint8",
       uint8(),
       [](ArrayBuilder& b) { b.append_uint(255), b.append_null(), b.append_uint(0); },
       {"255", "(null)", "0"}},
      {"uint16",
       uint16(),
       [](ArrayBuilder& b) { b.append_uint(65535), b.append_null(), b.append_uint(1); },
       {"65535", "(null)", "1"}},
      {"uint32",
       uint32(),
       [](ArrayBuilder& b) { b.append_uint(UINT32_MAX), b.append_null(), b.append_uint(2); },
       {"4294967295", "(null)", "2"}},
      {"uint64",
       uint64(),
       [](ArrayBuilder& b) { b.append_uint(UINT64_MAX), b.append_null(), b.append_uint(3); },
       {"18446744073709551615", "(null)", "3"}},
      {"float16",
       float16(),
       [](ArrayBuilder& b) { b.append_float(0.1), b.append_null(), b.append_float(-2.5); },
       {"0.099975586", "(null)", "-2.5"}},
      {"float32",
       float32(),
       [](ArrayBuilder& b) { b.append_float(16777216.0), b.append_null(), b.append_float(0.1); },
       {"1.6777216e+07", "(null)", "0.1"}},
      {"float64",
       float64(),
       [](ArrayBuilder& b) { b.append_float(1e-7), b.append_null(), b.append_float(123456789.0); },
       {"1e-07", "(null)", "1.23456789e+08"}},
      {"utf8",
       utf8(),
       [](ArrayBuilder& b) { b.append_bytes("héllo <&>"), b.append_null(), b.append_bytes(""); },
       {"héllo <&>", "(null)", ""}},
      {"large_utf8",
       large_utf8(),
       [](ArrayBuilder& b) { b.append_bytes("large"), b.append_null(), b.append_bytes("日本"); },
       {"large", "(null)", "日本"}},
      {"binary",
       binary(),
       [](ArrayBuilder& b) { b.append_bytes("hi"), b.append_null(), b.append_bytes(std::string(1, '\0')); },
       {"aGk=", "(null)", "AA=="}},
      {"large_binary",
       large_binary(),
       [](ArrayBuilder& b) { b.append_bytes("abc"), b.append_null(), b.append_bytes(""); },
       {"YWJj", "(null)", ""}},
      {"fixed_size_binary",
       fixed_size_binary(3),
       [](ArrayBuilder& b) { b.append_bytes("abc"), b.append_null(), b.append_bytes("xyz"); },
       {"YWJj", "(null)", "eHl6"}},
      {"date32",
       date32(),
       [](ArrayBuilder& b) { b.append_int(19737), b.append_null(), b.append_int(-1); },
       {"2024-01-15", "(null)", "1969-12-31"}},
      {"date64",
       date64(),
       [](ArrayBuilder& b) { b.append_int(1705312205120), b.append_null(), b.append_int(0); },
       {"2024-01-15", "(null)", "1970-01-01"}},
      {"time32s",
       time32(TimeUnit::Second),
       [](ArrayBuilder& b) { b.append_int(3723), b.append_null(), b.append_int(0); },
       {"01:02:03", "(null)", "00:00:00"}},
      {"time32ms",
       time32(TimeUnit::Milli),
       [](ArrayBuilder& b) { b.append_int(3723120), b.append_null(), b.append_int(1); },
       {"01:02:03.120", "(null)", "00:00:00.001"}},
      {"time64us",
       time64(TimeUnit::Micro),
       [](ArrayBuilder& b) { b.append_int(3723120000), b.append_null(), b.append_int(1); },
       {"01:02:03.120000", "(null)", "00:00:00.000001"}},
      {"time64ns",
       time64(TimeUnit::Nano),
       [](ArrayBuilder& b) { b.append_int(3723120000000), b.append_null(), b.append_int(1); },
       {"01:02:03.120000000", "(null)", "00:00:00.000000001"}},
      {"timestamp_s",
       timestamp(TimeUnit::Second, ""),
       [](ArrayBuilder& b) { b.append_int(1705312205), b.append_null(), b.append_int(0); },
       {"2024-01-15T09:50:05Z", "(null)", "1970-01-01T00:00:00Z"}},
      {"timestamp_ms_utc",
       timestamp(TimeUnit::Milli, "UTC"),
       [](ArrayBuilder& b) { b.append_int(1705312205120), b.append_null(), b.append_int(-1); },
       {"2024-01-15T09:50:05.12Z", "(null)", "1969-12-31T23:59:59.999Z"}},
      {"timestamp_us_offset",
       timestamp(TimeUnit::Micro, "+02:00"),
       [](ArrayBuilder& b) { b.append_int(1705312205120000), b.append_null(), b.append_int(1); },
       {"2024-01-15T11:50:05.12+02:00", "(null)", "1970-01-01T02:00:00.000001+02:00"}},
      {"timestamp_ns",
       timestamp(TimeUnit::Nano, ""),
       [](ArrayBuilder& b) { b.append_int(1705312205123456789), b.append_null(), b.append_int(0); },
       {"2024-01-15T09:50:05.123456789Z", "(null)", "1970-01-01T00:00:00Z"}},
      {"duration_s",
       duration(TimeUnit::Second),
       [](ArrayBuilder& b) { b.append_int(90), b.append_null(), b.append_int(-1); },
       {"90s", "(null)", "-1s"}},
      {"duration_ms",
       duration(TimeUnit::Milli),
       [](ArrayBuilder& b) { b.append_int(1500), b.append_null(), b.append_int(0); },
       {"1500ms", "(null)", "0ms"}},
      {"duration_us",
       duration(TimeUnit::Micro),
       [](ArrayBuilder& b) { b.append_int(7), b.append_null(), b.append_int(8); },
       {"7us", "(null)", "8us"}},
      {"duration_ns",
       duration(TimeUnit::Nano),
       [](ArrayBuilder& b) { b.append_int(9), b.append_null(), b.append_int(10); },
       {"9ns", "(null)", "10ns"}},
      {"month_interval",
       month_interval(),
       [](ArrayBuilder& b) { b.append_int(14), b.append_null(), b.append_int(-1); },
       {"14", "(null)", "-1"}},
      {"day_time_interval",
       day_time_interval(),
       [](ArrayBuilder& b) { b.append_day_time(1, 2), b.append_null(), b.append_day_time(-3, 0); },
       {R"({"days":1,"milliseconds":2})", "(null)", R"({"days":-3,"milliseconds":0})"}},
      {"month_day_nano_interval",
       month_day_nano_interval(),
       [](ArrayBuilder& b) { b.append_month_day_nano(1, 2, 3), b.append_null(), b.append_month_day_nano(0, 0, -1); },
       {R"({"months":1,"days":2,"nanoseconds":3})", "(null)", R"({"months":0,"days":0,"nanoseconds":-1})"}},
      {"decimal128",
       decimal(128, 10, 2),
       [](ArrayBuilder& b) { b.append_decimal(12345), b.append_null(), b.append_decimal(-100); },
       {"123.45", "(null)", "-1"}},
      {"decimal256",
       decimal(256, 76, 4),
       [](ArrayBuilder& b) { b.append_decimal(-123456789), b.append_null(), b.append_decimal(50000); },
       {"-12345.6789", "(null)", "5"}},
      {"decimal32",
       decimal(32, 9, 3),
       [](ArrayBuilder& b) { b.append_decimal(-1500), b.append_null(), b.append_decimal(1); },
       {"-1.5", "(null)", "0.001"}},
      {"decimal64",
       decimal(64, 18, 4),
       [](ArrayBuilder& b) { b.append_decimal(123456789012345678), b.append_null(), b.append_decimal(0); },
       {"12345678901234.5678", "(null)", "0"}},
      {"list",
       list(field("item", int64())),
       [](ArrayBuilder& b) {
         b.append_valid(), b.child(0).append_int(1), b.child(0).append_int(2), b.child(0).append_null();
         b.append_null();
         b.append_valid();
       },
       {"[1,2,null]", "(null)", "[]"}},
      {"list_utf8",
       list(field("item", utf8(), false)),
       [](ArrayBuilder& b) {
         b.append_valid(), b.child(0).append_bytes("a<b"), b.child(0).append_bytes("c");
         b.append_null();
         b.append_valid(), b.child(0).append_bytes("");
       },
       {R"(["a\u003cb","c"])", "(null)", R"([""])"}},
      {"large_list",
       large_list(field("item", float64())),
       [](ArrayBuilder& b) {
         b.append_valid(), b.child(0).append_float(1.5), b.child(0).append_float(1e21), b.child(0).append_float(1e-7);
         b.append_null();
         b.append_valid(), b.child(0).append_float(std::numeric_limits<double>::quiet_NaN());
       },
       {"[1.5,1e+21,1e-7]", "(null)", R"(["NaN"])"}},
      {"fixed_size_list",
       fixed_size_list(field("item", float32()), 2),
       [](ArrayBuilder& b) {
         b.append_valid(), b.child(0).append_float(1), b.child(0).append_null();
         b.append_null();
         b.append_valid(), b.child(0).append_float(0.5), b.child(0).append_float(-2);
       },
       {"[1,null]", "(null)", "[0.5,-2]"}},
      {"struct",
       struct_({field("z", int32()), field("a", utf8()), field("t", timestamp(TimeUnit::Second, ""))}),
       [](ArrayBuilder& b) {
         b.append_valid(), b.child(0).append_int(7), b.child(1).append_bytes("x"), b.child(2).append_int(0);
         b.append_null();
         b.append_valid(), b.child(0).append_null(), b.child(1).append_bytes("<"), b.child(2).append_null();
       },
       {R"({"a":"x","t":"1970-01-01T00:00:00Z","z":7})", "(null)", R"({"a":"\u003c","t":null,"z":null})"}},
      {"map",
       map(utf8(), field("value", int64()), false),
       [](ArrayBuilder& b) {
         b.append_valid();
         auto& e = b.child(0);
         e.append_valid(), e.child(0).append_bytes("k1"), e.child(1).append_int(1);
         e.append_valid(), e.child(0).append_bytes("k2"), e.child(1).append_null();
         b.append_null();
         b.append_valid();
       },
       {R"([{"key":"k1","value":1},{"key":"k2","value":null}])", "(null)", "[]"}},
      {"dictionary",
       dictionary(int32(), utf8(), false),
       [](ArrayBuilder& b) {
         b.dictionary().append_bytes("red"), b.dictionary().append_bytes("green");
         b.append_int(1), b.append_null(), b.append_int(0);
       },
       {"green", "(null)", "red"}},
      {"list_of_struct",
       list(field("item", struct_({field("b", binary()), field("d", date32())}))),
       [](ArrayBuilder& b) {
         b.append_valid();
         auto& s = b.child(0);
         s.append_valid(), s.child(0).append_bytes("\x01"), s.child(1).append_int(19737);
         s.append_null();
         b.append_null();
         b.append_valid();
       },
       {R"([{"b":"AQ==","d":"2024-01-15"},null])", "(null)", "[]"}},
  };
}

// All sample columns in one batch.
inline std::shared_ptr<const RecordBatch> sample_batch() {
  auto schema = std::make_shared<Schema>();
  std::vector<ArrayPtr> columns;
  for (const auto& c : sample_columns()) {
    schema->fields.push_back(field(c.name, c.type));
    columns.push_back(build_column(c));
  }
  auto r = make_batch(schema, std::move(columns));
  return r ? *r : nullptr;
}

// Every cell of a batch, row by row.
inline std::vector<std::vector<std::string>> cells_of(const RecordBatch& b) {
  std::vector<std::vector<std::string>> rows;
  for (int64_t i = 0; i < b.num_rows; ++i) {
    std::vector<std::string> row;
    for (const auto& c : b.columns) row.push_back(cell_text(*c, i));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace lib::arrow::testing
