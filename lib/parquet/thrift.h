// Thrift's compact protocol, the encoding of Parquet's footer and page
// headers: a reader that trusts no length, count or nesting it is given and
// a writer for the structures we emit. Nothing here knows Parquet's
// structures; metadata.h maps them onto fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lib::parquet::thrift {

// Wire types of field headers and list elements.
enum class Type : uint8_t {
  Stop = 0,
  True = 1,  // a bool field holding true; in lists, any bool
  False = 2,
  I8 = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
  Uuid = 13,
};

// Reads values in the order the caller expects them. The first fault (a read
// past the end, an over-long varint, a count larger than the bytes left could
// hold, nesting past the limit, an unknown wire type) is kept and every later
// read yields zero or empty, so a decoder checks error() once when done. No
// allocation is ever sized by a number from the input.
class Reader {
 public:
  explicit Reader(std::string_view in, int max_depth = 16) : in_(in), max_depth_(max_depth) {}

  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }
  void fail(std::string what);
  size_t position() const { return pos_; }

  // A struct's fields: beginStruct, nextField until false (its stop or a
  // fault), endStruct. Unwanted fields are passed over with skip().
  void beginStruct();
  bool nextField(int16_t* id, Type* type);
  void endStruct();

  // A bool field's value travels in its header type.
  static bool fieldBool(Type t) { return t == Type::True; }
  int8_t readI8();
  int16_t readI16();
  int32_t readI32();
  int64_t readI64();
  double readDouble();
  // A view into the input; valid while the input is.
  std::string_view readBinary();
  // A list or set header; false on a fault. The count is checked against
  // the bytes left (every element takes at least one), so a loop over it is
  // bounded by the input.
  bool readListHeader(Type* elem, int64_t* count);
  // Passes over one value of the type, nested values included.
  void skip(Type t);

 private:
  uint64_t readVarint(int max_bytes);
  bool enter();

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
  std::vector<int16_t> last_ids_;
  std::string error_;
};

// Appends values to a byte string. Fields of a struct must be written in
// increasing id order inside beginStruct/endStruct.
class Writer {
 public:
  std::string& bytes() { return out_; }

  void beginStruct();
  void endStruct();  // writes the stop field

  void fieldBool(int16_t id, bool v);
  void fieldI8(int16_t id, int8_t v);
  void fieldI16(int16_t id, int16_t v);
  void fieldI32(int16_t id, int32_t v);
  void fieldI64(int16_t id, int64_t v);
  void fieldBinary(int16_t id, std::string_view v);
  // A struct-valued field: its header, then beginStruct; close with endStruct.
  void fieldStruct(int16_t id);
  // An empty struct-valued field (the unit members of Parquet's unions).
  void fieldEmptyStruct(int16_t id);
  // A list-valued field's header; its `count` elements follow.
  void fieldList(int16_t id, Type elem, size_t count);

  void elemI32(int32_t v);
  void elemBinary(std::string_view v);
  // A struct element of a list: beginStruct ... endStruct.

 private:
  void fieldHeader(int16_t id, Type t);
  void varint(uint64_t v);

  std::string out_;
  std::vector<int16_t> last_ids_;
  int16_t last_id_ = 0;
};

}  // namespace lib::parquet::thrift
