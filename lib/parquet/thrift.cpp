/*
 * Reads and writes Thrift's compact protocol, in which integers are varints, signed ones
 * zigzagged, and a field header usually holds just the distance from the previous field id. Both
 * classes therefore keep a stack of last ids, pushed by beginStruct() and popped by endStruct(),
 * and the two calls must pair up. The Reader never throws on bad input: the first fault is
 * recorded, and loops over fields or elements then stop. Callers read fields with nextField(),
 * pass unwanted ones to skip(), and check for failure at the end. The Writer appends to its output
 * as it goes, so fields must be written in their final order.
 */
#include "lib/parquet/thrift.h"

#include <cstring>

#include "lib/base/format.h"

namespace lib::parquet::thrift {

namespace {

// The fewest bytes one element of the type takes in a list.
size_t minElementBytes(Type t) {
  // Used to reject impossible list counts before anyone allocates for them. One byte is the floor
  // for the rest: a bool takes a byte, a binary at least its length, a struct at least its stop
  // byte.
  switch (t) {
    case Type::Double:
      return 8;
    case Type::Uuid:
      return 16;
    default:
      return 1;
  }
}

bool validType(uint8_t t) { return t >= 1 && t <= 13; }

}  // namespace

void Reader::fail(std::string what) {
  // Only the first fault is kept, because later ones tend to follow from it. The position is where
  // reading stood, often just past the offending byte.
  if (error_.empty()) error_ = lib::format("%s at byte %d", what, static_cast<int64_t>(pos_));
}

uint64_t Reader::readVarint(int max_bytes) {
  uint64_t v = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos_ >= in_.size()) {
      fail("truncated varint");
      return 0;
    }
    const uint8_t b = static_cast<uint8_t>(in_[pos_++]);
    // Nine bytes carry 63 bits, so the tenth may add only the top one; anything above 1 would be
    // lost in the shift.
    if (i == 9 && b > 1) {
      fail("varint overflows 64 bits");
      return 0;
    }
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  fail("varint too long");
  return 0;
}

// Counts one more nesting level, which bounds the recursion in skip(). On false the depth is
// unchanged, so the caller must not decrement it.
bool Reader::enter() {
  if (failed()) return false;
  if (depth_ >= max_depth_) {
    fail(lib::format("structures nest deeper than %d levels", max_depth_));
    return false;
  }
  ++depth_;
  return true;
}

void Reader::beginStruct() {
  // The stack is pushed even after a fault so that endStruct stays balanced.
  last_ids_.push_back(0);
  if (enter()) return;
  // enter() did not count this level, but endStruct() will take one off, so it is added here.
  ++depth_;
}

void Reader::endStruct() {
  if (!last_ids_.empty()) last_ids_.pop_back();
  if (depth_ > 0) --depth_;
}

// False means either the stop byte or a fault, so check failed() after the loop. Needs an open
// beginStruct(), whose last id it updates.
bool Reader::nextField(int16_t* id, Type* type) {
  if (failed()) return false;
  if (pos_ >= in_.size()) {
    fail("truncated struct");
    return false;
  }
  const uint8_t b = static_cast<uint8_t>(in_[pos_++]);
  if (b == 0) return false;
  const uint8_t t = b & 0x0f;
  if (!validType(t)) {
    fail(lib::format("unknown field type %d", t));
    return false;
  }
  // A zero delta means the full id follows as a zigzag varint. Otherwise the id is the previous
  // one plus 1 to 15.
  const int delta = b >> 4;
  int16_t& last = last_ids_.back();
  if (delta != 0) {
    *id = static_cast<int16_t>(last + delta);
  } else {
    *id = readI16();
    if (failed()) return false;
  }
  last = *id;
  *type = static_cast<Type>(t);
  return true;
}

int8_t Reader::readI8() {
  if (failed()) return 0;
  if (pos_ >= in_.size()) {
    fail("truncated byte");
    return 0;
  }
  return static_cast<int8_t>(in_[pos_++]);
}

int16_t Reader::readI16() {
  const uint64_t z = readVarint(3);
  // Three varint bytes can carry 21 bits, so the range still has to be checked.
  if (z > 0xffff) {
    fail("i16 out of range");
    return 0;
  }
  // Undoes zigzag: the low bit turns into a mask of all zeros or all ones. 4 gives 2, and 3 gives
  // 1 ^ -1 = -2.
  return static_cast<int16_t>(static_cast<uint16_t>((z >> 1) ^ (~(z & 1) + 1)));
}

int32_t Reader::readI32() {
  const uint64_t z = readVarint(5);
  if (z > 0xffffffffu) {
    fail("i32 out of range");
    return 0;
  }
  return static_cast<int32_t>(static_cast<uint32_t>((z >> 1) ^ (~(z & 1) + 1)));
}

int64_t Reader::readI64() {
  const uint64_t z = readVarint(10);
  return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

double Reader::readDouble() {
  if (failed()) return 0;
  if (in_.size() - pos_ < 8) {
    fail("truncated double");
    return 0;
  }
  double d;
  std::memcpy(&d, in_.data() + pos_, 8);
  pos_ += 8;
  return d;
}

std::string_view Reader::readBinary() {
  const uint64_t n = readVarint(5);
  if (failed()) return {};
  // Compares with what is left instead of adding to `pos_`, so a huge length cannot wrap around.
  // The view returned below points into the input, which must outlive it.
  if (n > in_.size() - pos_) {
    fail(lib::format("binary of %d bytes runs past the end", static_cast<int64_t>(n)));
    return {};
  }
  std::string_view v = in_.substr(pos_, n);
  pos_ += n;
  return v;
}

bool Reader::readListHeader(Type* elem, int64_t* count) {
  if (failed()) return false;
  if (pos_ >= in_.size()) {
    fail("truncated list");
    return false;
  }
  const uint8_t b = static_cast<uint8_t>(in_[pos_++]);
  const uint8_t t = b & 0x0f;
  if (!validType(t)) {
    fail(lib::format("unknown list element type %d", t));
    return false;
  }
  uint64_t n = b >> 4;
  // Counts up to 14 fit in the upper four bits; 15 says that the real count follows as a varint.
  if (n == 15) {
    n = readVarint(5);
    if (failed()) return false;
  }
  *elem = static_cast<Type>(t);
  // Dividing the remaining bytes avoids overflow in a multiplication and stops a short input from
  // claiming billions of elements.
  if (n > (in_.size() - pos_) / minElementBytes(*elem)) {
    fail(lib::format("list of %d elements runs past the end", static_cast<int64_t>(n)));
    return false;
  }
  *count = static_cast<int64_t>(n);
  return true;
}

void Reader::skip(Type t) {
  if (failed()) return;
  switch (t) {
    case Type::True:
    case Type::False:
      return;  // a field's bool lives in its header
    case Type::I8:
      readI8();
      return;
    case Type::I16:
    case Type::I32:
    case Type::I64:
      // The value is dropped, so the longest varint is accepted whatever the declared width.
      readVarint(10);
      return;
    case Type::Double:
      readDouble();
      return;
    case Type::Binary:
      readBinary();
      return;
    case Type::Uuid:
      if (in_.size() - pos_ < 16) {
        fail("truncated uuid");
        return;
      }
      pos_ += 16;
      return;
    case Type::List:
    case Type::Set: {
      Type elem;
      int64_t n;
      if (!readListHeader(&elem, &n) || !enter()) return;
      for (int64_t i = 0; i < n && !failed(); ++i) {
        if (elem == Type::True || elem == Type::False)
          readI8();  // in a list, each bool is a byte
        else
          skip(elem);
      }
      --depth_;
      return;
    }
    case Type::Map: {
      const uint64_t n = readVarint(5);
      // An empty map is the zero count alone, with no byte for the key and value types.
      if (failed() || n == 0) return;
      const int8_t kv = readI8();
      const uint8_t k = static_cast<uint8_t>(kv) >> 4, v = kv & 0x0f;
      if (!validType(k) || !validType(v)) {
        fail("unknown map element type");
        return;
      }
      // Every entry takes at least one byte for its key and one for its value.
      if (n > (in_.size() - pos_) / 2) {
        fail(lib::format("map of %d entries runs past the end", static_cast<int64_t>(n)));
        return;
      }
      if (!enter()) return;
      for (uint64_t i = 0; i < n && !failed(); ++i) {
        for (uint8_t part : {k, v}) {
          const Type pt = static_cast<Type>(part);
          if (pt == Type::True || pt == Type::False)
            readI8();
          else
            skip(pt);
        }
      }
      --depth_;
      return;
    }
    case Type::Struct: {
      beginStruct();
      int16_t id;
      Type ft;
      while (nextField(&id, &ft)) skip(ft);
      endStruct();
      return;
    }
    case Type::Stop:
      break;
  }
  fail("unexpected stop type");
}

// ---------------------------------------------------------------- writing

void Writer::varint(uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits: seven of value and the continuation flag. 300 is written
    // as AC 02.
    out_.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::beginStruct() {
  // Saves the enclosing struct's last id, since ids in the new struct count from 0 again.
  // Top-level structs and list elements start here directly, without a field header.
  last_ids_.push_back(last_id_);
  last_id_ = 0;
}

void Writer::endStruct() {
  out_.push_back(0);
  last_id_ = last_ids_.empty() ? 0 : last_ids_.back();
  if (!last_ids_.empty()) last_ids_.pop_back();
}

void Writer::fieldHeader(int16_t id, Type t) {
  const int delta = id - last_id_;
  // Only steps of 1 to 15 fit in the upper four bits. Larger steps, or ids that go backwards,
  // leave those bits zero and write the whole id in zigzag form, as nextField() expects.
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>(delta << 4 | static_cast<int>(t)));
  } else {
    out_.push_back(static_cast<char>(t));
    const int32_t v = id;
    varint(static_cast<uint32_t>((v << 1) ^ (v >> 31)));
  }
  last_id_ = id;
}

// The type in the header is the value itself, so no byte follows.
void Writer::fieldBool(int16_t id, bool v) { fieldHeader(id, v ? Type::True : Type::False); }

void Writer::fieldI8(int16_t id, int8_t v) {
  fieldHeader(id, Type::I8);
  out_.push_back(static_cast<char>(v));
}

void Writer::fieldI16(int16_t id, int16_t v) {
  fieldHeader(id, Type::I16);
  elemI32(v);
}

void Writer::fieldI32(int16_t id, int32_t v) {
  fieldHeader(id, Type::I32);
  varint(static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31)));
}

void Writer::fieldI64(int16_t id, int64_t v) {
  fieldHeader(id, Type::I64);
  varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

void Writer::fieldBinary(int16_t id, std::string_view v) {
  fieldHeader(id, Type::Binary);
  varint(v.size());
  out_.append(v);
}

// Leaves the struct open: write its fields, then call endStruct(). The header comes first so that
// the id saved for the parent is this field's.
void Writer::fieldStruct(int16_t id) {
  fieldHeader(id, Type::Struct);
  beginStruct();
}

void Writer::fieldEmptyStruct(int16_t id) {
  fieldStruct(id);
  endStruct();
}

// Writes only the header. The caller must follow it with exactly `count` elements of type `elem`.
void Writer::fieldList(int16_t id, Type elem, size_t count) {
  fieldHeader(id, Type::List);
  if (count < 15) {
    out_.push_back(static_cast<char>(count << 4 | static_cast<size_t>(elem)));
  } else {
    out_.push_back(static_cast<char>(0xf0 | static_cast<int>(elem)));
    varint(count);
  }
}

void Writer::elemI32(int32_t v) {
  varint(static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31)));
}

void Writer::elemBinary(std::string_view v) {
  varint(v.size());
  out_.append(v);
}

}  // namespace lib::parquet::thrift
