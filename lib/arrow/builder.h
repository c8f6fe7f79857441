// Builds Arrow arrays slot by slot for the IPC writer's callers (tests, fake
// Flight servers, local services), and validates arrays. Misuse of a builder
// is reported by finish(), never by a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/array.h"
#include "lib/base/error.h"

namespace lib::arrow {

class ArrayBuilder {
 public:
  explicit ArrayBuilder(TypePtr type);
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  const TypePtr& type() const { return type_; }
  int64_t length() const { return length_; }

  // A null slot. Struct and fixed-size list builders also append nulls to
  // their children, so that the children keep the right length.
  void appendNull();

  // One value; each setter serves the types named beside it.
  void appendBool(bool v);  // bool
  // Integers, dictionary indices, date32/64 (days/ms), time32/64, timestamp,
  // duration (in the type's unit), month_interval, and decimals.
  void appendInt(int64_t v);
  void appendUint(uint64_t v);  // unsigned integers
  void appendFloat(double v);   // float16 (rounded to half), float32, float64
  // utf8, large_utf8, binary, large_binary, fixed_size_binary (exact width),
  // and the raw little-endian bytes of any fixed-width type (decimal256).
  void appendBytes(std::string_view v);
  void appendDecimal(__int128 unscaled);  // decimal32..256, sign-extended
  void appendHalfBits(uint16_t bits);     // float16, raw
  void appendDayTime(int32_t days, int32_t milliseconds);
  void appendMonthDayNano(int32_t months, int32_t days, int64_t nanoseconds);

  // A valid slot of a nested type; its elements go to the children:
  // list kinds any number to child(0), fixed-size list exactly list_size,
  // struct one to each child, map one entry struct per pair to child(0).
  void appendValid();
  ArrayBuilder& child(size_t i);
  // The values of a dictionary-encoded array (slots take indices with appendInt).
  ArrayBuilder& dictionary();

  // The array, validated; the builder is empty afterwards.
  Result<ArrayPtr> finish();

 private:
  void setValid(bool valid);
  void misuse(std::string_view what);
  void appendFixed(const void* p, size_t n);

  TypePtr type_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  std::vector<uint8_t> validity_;
  std::vector<uint8_t> values_;  // fixed-width values, bool bits, offsets
  std::vector<uint8_t> data_;    // bytes of utf8/binary
  std::vector<std::unique_ptr<ArrayBuilder>> children_;
  std::unique_ptr<ArrayBuilder> dictionary_;
  std::unique_ptr<ArrayBuilder> scratch_;  // absorbs appends after a misused child()
  Error error_;
};

// Appends slot i of `src` (an array of the builder's type, not dictionary-
// encoded) to the builder: a copy of the value or a null.
void appendFrom(ArrayBuilder& b, const ArrayData& src, int64_t i);
// a followed by b, as a new array; both must have the same type.
Result<ArrayPtr> concatenate(const ArrayData& a, const ArrayData& b);

// A record batch from finished columns; fails when a column's length differs
// from the row count or its type from the schema's.
Result<std::shared_ptr<const RecordBatch>> makeBatch(std::shared_ptr<const Schema> schema,
                                                     std::vector<ArrayPtr> columns);

// Checks an array's structure: buffer sizes against the length, offsets
// monotonic and inside the data, children long enough, dictionary indices in
// range, nesting depth. The IPC reader runs it on everything it decodes.
Error validate(const ArrayData& a);

// Half-precision bits to float and back (round to nearest, ties to even).
float halfToFloat(uint16_t h);
uint16_t floatToHalf(float f);

}  // namespace lib::arrow
