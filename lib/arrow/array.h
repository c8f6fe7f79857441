// Arrow arrays and record batches as immutable views over memory kept alive
// by shared ownership (an IPC message body, a builder's buffers). Accessors
// do not check bounds: they must only ever see arrays that passed validate().
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/arrow/type.h"

namespace lib::arrow {

static_assert(std::endian::native == std::endian::little, "the Arrow layer reads little-endian data in place");

struct Buffer {
  const uint8_t* data = nullptr;
  int64_t size = 0;
};

struct ArrayData;
using ArrayPtr = std::shared_ptr<const ArrayData>;

// The buffers follow the IPC layout of the type, always starting with the
// validity bitmap (absent for the null type):
//   fixed width, bool, fixed-size binary: validity, values
//   utf8/binary (large too): validity, offsets, data
//   list, large list, map: validity, offsets; one child
//   fixed-size list, struct: validity; the children
//   dictionary: validity, indices; `dictionary` holds the values
// Arrays always start at offset 0 of their buffers.
struct ArrayData {
  TypePtr type;
  int64_t length = 0;
  int64_t null_count = 0;
  std::vector<Buffer> buffers;
  std::vector<ArrayPtr> children;
  ArrayPtr dictionary;
  // Keeps the memory behind `buffers` alive.
  std::shared_ptr<const void> owner;

  bool is_null(int64_t i) const {
    if (null_count == 0) return false;
    if (type->id == TypeId::Null || buffers.empty() || buffers[0].data == nullptr) return true;
    return (buffers[0].data[i >> 3] >> (i & 7) & 1) == 0;
  }

  // Fixed-width value i of the values buffer.
  template <class T>
  T value(int64_t i) const {
    T v;
    std::memcpy(&v, buffers[1].data + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
    return v;
  }
  bool bool_value(int64_t i) const { return (buffers[1].data[i >> 3] >> (i & 7) & 1) != 0; }
  // Bytes of value i of a fixed-width type (fixed-size binary, decimals, intervals).
  const uint8_t* fixedBytes(int64_t i, int32_t width) const { return buffers[1].data + i * width; }
  // Value i of a utf8/binary (large too) array.
  std::string_view bytes_value(int64_t i) const;
  // [begin, end) of list entry i in the child (list, large list, map, fixed-size list).
  std::pair<int64_t, int64_t> listRange(int64_t i) const;
  // The dictionary index of slot i of a dictionary-encoded array.
  int64_t dictionaryIndex(int64_t i) const;
};

struct RecordBatch {
  std::shared_ptr<const Schema> schema;
  int64_t num_rows = 0;
  std::vector<ArrayPtr> columns;
};

// Reads a little-endian integer of the width of the index type.
int64_t readIndex(const uint8_t* p, TypeId index_type);

}  // namespace lib::arrow
