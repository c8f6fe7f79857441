/*
 * Finds where a slot's value, list range or dictionary index lies in an array's raw buffers. The
 * accessors read offsets or indices from buffers[1] without bounds checks, so the array must have
 * passed validate() first.
 */
#include "lib/arrow/array.h"

namespace lib::arrow {

namespace {

// Copies through memcpy because a buffer may start at an address that is not aligned for T.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace

int64_t readIndex(const uint8_t* p, TypeId index_type) {
  switch (index_type) {
    case TypeId::Int8:
      return load<int8_t>(p);
    case TypeId::UInt8:
      return load<uint8_t>(p);
    case TypeId::Int16:
      return load<int16_t>(p);
    case TypeId::UInt16:
      return load<uint16_t>(p);
    case TypeId::Int32:
      return load<int32_t>(p);
    case TypeId::UInt32:
      return load<uint32_t>(p);
    case TypeId::Int64:
      return load<int64_t>(p);
    case TypeId::UInt64:
      // Indices beyond INT64_MAX are refused when the array is validated.
      return static_cast<int64_t>(load<uint64_t>(p));
    default:
      return 0;
  }
}

// Value i lies between offsets i and i + 1: with offsets 0, 3, 3, 7, value 2 is the four bytes
// from 3 and value 1 is empty.
std::string_view ArrayData::bytes_value(int64_t i) const {
  int64_t begin, end;
  if (type->id == TypeId::LargeUtf8 || type->id == TypeId::LargeBinary) {
    begin = load<int64_t>(buffers[1].data + i * 8);
    end = load<int64_t>(buffers[1].data + (i + 1) * 8);
  } else {
    begin = load<int32_t>(buffers[1].data + i * 4);
    end = load<int32_t>(buffers[1].data + (i + 1) * 4);
  }
  if (end <= begin) return {};
  return {reinterpret_cast<const char*>(buffers[2].data) + begin, static_cast<size_t>(end - begin)};
}

std::pair<int64_t, int64_t> ArrayData::listRange(int64_t i) const {
  switch (type->id) {
    // Fixed-size lists store no offsets; with list_size 3, slot 2 covers [6, 9).
    case TypeId::FixedSizeList:
      return {i * type->list_size, (i + 1) * type->list_size};
    case TypeId::LargeList:
      return {load<int64_t>(buffers[1].data + i * 8), load<int64_t>(buffers[1].data + (i + 1) * 8)};
    default:
      return {load<int32_t>(buffers[1].data + i * 4), load<int32_t>(buffers[1].data + (i + 1) * 4)};
  }
}

int64_t ArrayData::dictionaryIndex(int64_t i) const {
  const TypeId it = type->index_type->id;
  return readIndex(buffers[1].data + i * fixedWidth(*type->index_type), it);
}

}  // namespace lib::arrow
