// A small flatbuffer reader and writer for the Arrow IPC metadata. The
// reader bounds-checks every offset and vtable entry on each access and
// never trusts a peer's count: a bad one records an error and yields an
// empty value, so a malformed message can only fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lib::arrow::fb {

// The buffer being read and the first problem found in it.
class Buffer {
 public:
  explicit Buffer(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes() const { return bytes_; }
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }
  void fail(std::string what) const {
    if (error_.empty()) error_ = std::move(what);
  }
  // True when [pos, pos+n) lies inside the buffer.
  bool inBounds(uint64_t pos, uint64_t n) const { return pos <= bytes_.size() && n <= bytes_.size() - pos; }
  template <class T>
  T load(uint64_t pos) const {
    T v{};
    if (!inBounds(pos, sizeof(T))) {
      fail("flatbuffer read out of bounds");
      return v;
    }
    std::memcpy(&v, bytes_.data() + pos, sizeof(T));
    return v;
  }

 private:
  std::string_view bytes_;
  mutable std::string error_;
};

class Table;

// A vector's elements as they lie in the buffer.
class Vector {
 public:
  Vector() = default;
  Vector(const Buffer* buf, uint64_t pos, uint32_t count, uint32_t elem_size)
      : buf_(buf), pos_(pos), count_(count), elem_size_(elem_size) {}
  uint32_t size() const { return count_; }
  // Scalar element i, or a member at `offset` inside struct element i.
  template <class T>
  T scalar(uint32_t i, uint32_t offset = 0) const {
    if (!buf_ || i >= count_ || offset + sizeof(T) > elem_size_) return T{};
    return buf_->load<T>(pos_ + uint64_t{i} * elem_size_ + offset);
  }
  // Table element i of a vector of tables.
  Table table(uint32_t i) const;
  std::string_view string(uint32_t i) const;

 private:
  const Buffer* buf_ = nullptr;
  uint64_t pos_ = 0;
  uint32_t count_ = 0;
  uint32_t elem_size_ = 0;
};

class Table {
 public:
  Table() = default;
  // The root table of the buffer.
  static Table root(const Buffer& buf);
  // A table at `pos`; an invalid one records an error and is absent.
  static Table at(const Buffer& buf, uint64_t pos);

  explicit operator bool() const { return buf_ != nullptr; }

  bool has(int slot) const { return fieldPos(slot) != 0; }
  template <class T>
  T scalar(int slot, T def) const {
    uint64_t p = fieldPos(slot);
    return p ? buf_->load<T>(p) : def;
  }
  bool boolean(int slot, bool def) const { return scalar<uint8_t>(slot, def ? 1 : 0) != 0; }
  // Absent (or invalid) referenced objects are empty.
  Table table(int slot) const;
  std::string_view string(int slot) const;
  Vector vector(int slot, uint32_t elem_size) const;

 private:
  // Absolute position of the slot's field, 0 when absent.
  uint64_t fieldPos(int slot) const;
  // Follows the forward offset stored at `pos`; 0 (and an error) when it leaves the buffer.
  uint64_t deref(uint64_t pos) const;

  const Buffer* buf_ = nullptr;
  uint64_t pos_ = 0;
  uint64_t vtable_ = 0;
  uint16_t vtable_size_ = 0;
  friend class Vector;
};

// ---------------------------------------------------------------- writer

// Lays tables out front to back: each object before what it refers to, since
// flatbuffer offsets only point forward.
class Builder {
 public:
  using Ref = uint32_t;

  struct Field {
    int slot;
    uint8_t size;   // 1, 2, 4 or 8 for a scalar; 0 for a reference
    uint64_t bits;  // the scalar's bytes, or the Ref
  };
  template <class T>
  static Field scalar(int slot, T v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(T));
    return Field{slot, static_cast<uint8_t>(sizeof(T)), bits};
  }
  static Field ref(int slot, Ref r) { return Field{slot, 0, r}; }

  Ref string(std::string_view s);
  // Fields equal to their default may be left out by the caller.
  Ref table(std::vector<Field> fields);
  Ref tableVector(std::vector<Ref> tables);
  Ref stringVector(const std::vector<std::string>& strings);
  // Inline elements (scalars or structs) of `elem_size` bytes aligned to `align`.
  Ref rawVector(std::string_view bytes, uint32_t count, uint32_t align);

  // The finished buffer with `root` as its root table.
  std::string finish(Ref root) const;

 private:
  struct Node {
    enum Kind { String, Table, TableVector, RawVector } kind;
    std::string bytes;          // String, RawVector
    uint32_t count = 0;         // RawVector
    uint32_t align = 1;         // RawVector
    std::vector<Field> fields;  // Table
    std::vector<Ref> refs;      // TableVector
  };
  uint64_t place(std::string& out, Ref r) const;
  std::vector<Node> nodes_;
};

}  // namespace lib::arrow::fb
