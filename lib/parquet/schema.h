// Flat Parquet schemas and their Arrow types, both ways. A nested column
// (a group, LIST, MAP or a repeated field) is refused by name, never
// flattened into something else.
//
// Reading (legacy converted types read as the logical type they stand for;
// TIMESTAMP_MILLIS/MICROS and TIME_MILLIS/MICROS as UTC-adjusted):
//
//   Parquet column                            lib/arrow type
//   BOOLEAN                                   bool
//   INT32                                     int32
//   INT32 INT(8|16|32, signed)                int8 | int16 | int32
//   INT32 INT(8|16|32, unsigned)              uint8 | uint16 | uint32
//   INT32 DATE                                date32
//   INT32 TIME(MILLIS)                        time32[ms]
//   INT64                                     int64
//   INT64 INT(64, signed | unsigned)          int64 | uint64
//   INT64 TIME(MICROS | NANOS)                time64[us | ns]
//   INT64 TIMESTAMP(unit, UTC-adjusted)       timestamp[ms | us | ns, tz=UTC]
//   INT64 TIMESTAMP(unit, local)              timestamp[ms | us | ns] (no zone)
//   INT96                                     timestamp[ns] (no zone)
//   INT32 | INT64 | FIXED_LEN_BYTE_ARRAY |
//     BYTE_ARRAY DECIMAL(p, s)                decimal128(p, s), decimal256(p, s) when p > 38
//   FLOAT | DOUBLE                            float32 | float64
//   BYTE_ARRAY STRING | ENUM                  utf8
//   BYTE_ARRAY JSON                           utf8, field metadata ARROW:extension:name=arrow.json
//   BYTE_ARRAY (none | BSON)                  binary
//   FIXED_LEN_BYTE_ARRAY(n)                   fixed_size_binary(n)
//   FIXED_LEN_BYTE_ARRAY(16) UUID             fixed_size_binary(16), ARROW:extension:name=arrow.uuid
//   FIXED_LEN_BYTE_ARRAY(2) FLOAT16           float16
//   any UNKNOWN                               null
//   REQUIRED | OPTIONAL                       nullable false | true
//
// Writing reads the table right to left, and also takes:
//
//   lib/arrow type                            Parquet column
//   int32 | int64                             INT32 | INT64 without annotation
//   large_utf8 | large_binary                 as utf8 | binary
//   float16                                   FLOAT (reads back as float32)
//   date64                                    INT32 DATE (whole days, rounded down)
//   time32[s]                                 INT32 TIME(MILLIS), scaled
//   timestamp[s]                              INT64 TIMESTAMP(MILLIS), scaled
//   timestamp with any zone                   UTC-adjusted (reads back with tz=UTC)
//   decimal32 | 64 | 128 | 256 (p, s)         INT32 (p <= 9) | INT64 (p <= 18) |
//                                             FIXED_LEN_BYTE_ARRAY of the fewest bytes for p
//   dictionary<values>                        as its values
//   null                                      INT32 UNKNOWN, OPTIONAL
//
// Duration, intervals and nested types cannot be written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/arrow/type.h"
#include "lib/base/error.h"
#include "lib/parquet/metadata.h"

namespace lib::parquet {

// How a column's physical values become Arrow values, and back.
enum class Conversion : uint8_t {
  Copy,         // same bytes: bool, int32/64, uint32/64, floats, dates, times, timestamps, binary
  Narrow,       // INT32 to int8/16, uint8/16, checked
  Int96,        // INT96 to timestamp[ns]
  Decimal,      // INT32, INT64 or big-endian bytes to decimal128/256
  Null,         // UNKNOWN: every value null
  Scale,        // time32[s], timestamp[s] to milliseconds (writing)
  DateFromMs,   // date64 to days (writing)
  HalfToFloat,  // float16 to FLOAT (writing)
};

struct Column {
  std::string name;
  PhysicalType physical = PhysicalType::Int32;
  int32_t type_length = 0;  // FIXED_LEN_BYTE_ARRAY
  bool optional = true;
  LogicalType logical;  // after legacy converted types are resolved
  std::optional<ConvertedType> converted_type;
  lib::arrow::Field field;
  Conversion conversion = Conversion::Copy;
};

// The flat columns of a file's schema, in order. A group or repeated field
// fails with `nested column "name" is not supported` (kUnsupported).
Result<std::vector<Column>> columnsFromSchema(const std::vector<SchemaElement>& schema);

// The columns an Arrow schema is written as (kUnsupported for a type that
// cannot be), and the schema elements describing them under a root.
Result<std::vector<Column>> columnsForArrow(const lib::arrow::Schema& schema);
std::vector<SchemaElement> schemaElements(const std::vector<Column>& columns);

// Fewest bytes of a two's-complement integer holding `precision` digits.
int32_t decimalBytes(int32_t precision);

}  // namespace lib::parquet
