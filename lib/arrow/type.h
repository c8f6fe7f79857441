// Arrow's logical types, fields and schemas, with the type texts of the Go
// Arrow library ("int64", "timestamp[us, tz=UTC]", "list<item: utf8, nullable>")
// that users see in schema listings. Types are immutable values shared by
// pointer; nothing here reads or writes bytes of the IPC format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::arrow {

enum class TypeId : uint8_t {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Binary,
  LargeBinary,
  FixedSizeBinary,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  IntervalMonths,
  IntervalDayTime,
  IntervalMonthDayNano,
  Decimal32,
  Decimal64,
  Decimal128,
  Decimal256,
  List,
  LargeList,
  FixedSizeList,
  Struct,
  Map,
  Dictionary,
};

enum class TimeUnit : uint8_t { Second, Milli, Micro, Nano };

// "s", "ms", "us", "ns".
std::string_view unitSuffix(TimeUnit u);

struct DataType;
using TypePtr = std::shared_ptr<const DataType>;
using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct Field {
  std::string name;
  TypePtr type;
  bool nullable = true;
  KeyValues metadata;
  // The IPC dictionary id of a dictionary-encoded field; -1 lets the writer choose.
  int64_t dictionary_id = -1;
};

// One struct for every type: the members a type does not use keep their
// defaults. Build types with the factories below.
struct DataType {
  TypeId id = TypeId::Null;
  TimeUnit unit = TimeUnit::Second;  // time32/64, timestamp, duration
  std::string timezone;              // timestamp; empty for none
  int32_t byte_width = 0;            // fixed_size_binary
  int32_t precision = 0;             // decimals
  int32_t scale = 0;
  int32_t list_size = 0;     // fixed_size_list
  bool keys_sorted = false;  // map
  // list kinds and map: one child (a map's is the non-null struct of key and
  // value); struct: its fields.
  std::vector<Field> children;
  // dictionary: the index type (an integer type), the value type and whether
  // the dictionary is ordered.
  TypePtr index_type;
  TypePtr value_type;
  bool ordered = false;

  // The Go Arrow library's DataType.String().
  std::string to_string() const;
  bool equals(const DataType& other) const;
};

struct Schema {
  std::vector<Field> fields;
  KeyValues metadata;

  bool equals(const Schema& other) const;
};

// Bytes per value of a fixed-width type (bool and null give 0; variable-width
// and nested types give 0 too).
int32_t fixedWidth(const DataType& t);
bool is_integer(TypeId id);
bool isSignedInteger(TypeId id);

TypePtr nullType();
TypePtr boolean();
TypePtr int8();
TypePtr int16();
TypePtr int32();
TypePtr int64();
TypePtr uint8();
TypePtr uint16();
TypePtr uint32();
TypePtr uint64();
TypePtr float16();
TypePtr float32();
TypePtr float64();
TypePtr utf8();
TypePtr largeUtf8();
TypePtr binary();
TypePtr largeBinary();
TypePtr fixedSizeBinary(int32_t byte_width);
TypePtr date32();
TypePtr date64();
TypePtr time32(TimeUnit unit);  // seconds or milliseconds
TypePtr time64(TimeUnit unit);  // microseconds or nanoseconds
TypePtr timestamp(TimeUnit unit, std::string timezone);
TypePtr duration(TimeUnit unit);
TypePtr monthInterval();
TypePtr dayTimeInterval();
TypePtr monthDayNanoInterval();
// bit_width 32, 64, 128 or 256.
TypePtr decimal(int bit_width, int32_t precision, int32_t scale);
TypePtr list(Field item);
TypePtr largeList(Field item);
TypePtr fixedSizeList(Field item, int32_t list_size);
TypePtr struct_(std::vector<Field> fields);
// The entries child is the non-null struct<key: key (non-null), value: item>.
TypePtr map(TypePtr key, Field item, bool keys_sorted);
TypePtr dictionary(TypePtr index_type, TypePtr value_type, bool ordered);

// A field in one call: field("a", int64()).
Field field(std::string name, TypePtr type, bool nullable = true);

}  // namespace lib::arrow
