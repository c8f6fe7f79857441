/*
 * Builds columns slot by slot in growing byte vectors and checks arrays against the layout of
 * their type. Apart from slots of the null type, an append goes through setValid(), which writes
 * the validity bit and, for binary and list types, the start offset; the value bytes follow in
 * values_ or data_, and nested elements go to the child builders. The first wrong call is kept in
 * error_ and returned by finish(), which otherwise closes the offsets, moves the vectors into
 * shared storage and validates the result. appendFrom() and concatenate() copy existing arrays
 * through the same builder.
 */
#include "lib/arrow/builder.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace lib::arrow {

namespace {

// Deeper nesting than this is refused, so that recursive walks stay shallow.
constexpr int kMaxDepth = 64;

// Owns the bytes of a finished array. finish() makes it the array's owner, which keeps the raw
// pointers in the Buffers valid.
struct Storage {
  std::vector<std::vector<uint8_t>> buffers;
};

// An empty vector becomes a null pointer of size 0, which validateImpl() accepts. The view owns
// nothing, so v must not be changed while it is in use.
Buffer view(const std::vector<uint8_t>& v) {
  return Buffer{v.empty() ? nullptr : v.data(), static_cast<int64_t>(v.size())};
}

bool isBinaryLike(TypeId id) {
  return id == TypeId::Utf8 || id == TypeId::LargeUtf8 || id == TypeId::Binary || id == TypeId::LargeBinary;
}
// These types have 64-bit offsets; the other binary and list types, Map included, have 32-bit
// ones.
bool isLarge(TypeId id) { return id == TypeId::LargeUtf8 || id == TypeId::LargeBinary || id == TypeId::LargeList; }
bool isListLike(TypeId id) { return id == TypeId::List || id == TypeId::LargeList || id == TypeId::Map; }

// Callers name T explicitly, since it decides how many bytes an offset takes in the buffer.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof(T));
}

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

Error invalid(std::string_view what, const DataType& t) {
  return Error(lib::format("arrow: invalid %s array: %s", t.to_string(), what));
}

// Bytes needed for n values of width w, or -1 on overflow.
int64_t bytesFor(int64_t n, int64_t w) {
  // -1 can mean overflow because callers pass only non-negative n and w. They must test for it
  // before comparing the result with a buffer size.
  int64_t r;
  if (__builtin_mul_overflow(n, w, &r)) return -1;
  return r;
}

// Rounds up without first adding 7, which could overflow for a huge n: 8 values need 1 byte, 9
// need 1 + 1 = 2.
int64_t bitmapBytes(int64_t n) { return n / 8 + (n % 8 != 0); }

// Offsets of n entries (n+1 values of type O): non-negative, monotonic and
// ending within `limit`.
template <class O>
Error checkOffsets(const ArrayData& a, int64_t limit, std::string_view limit_name) {
  const Buffer& b = a.buffers[1];
  // An array without slots may omit its offsets. Otherwise one more offset than entries is needed:
  // 3 strings with 32-bit offsets take 16 bytes.
  if (a.length == 0 && b.size == 0) return {};
  int64_t need = bytesFor(a.length + 1, sizeof(O));
  if (need < 0 || b.size < need)
    return invalid(lib::format("offsets buffer of %d bytes is too short for %d entries", b.size, a.length), *a.type);
  // A non-negative start, no step backwards and an end within the limit together place each offset
  // inside 0..limit, which is what bytes_value() and listRange() rely on. Offsets 0, 3, 3, 7 pass
  // with a limit of 7; the equal pair is an empty entry.
  O prev = load<O>(b.data);
  if (prev < 0) return invalid(lib::format("first offset %d is negative", static_cast<int64_t>(prev)), *a.type);
  for (int64_t i = 1; i <= a.length; ++i) {
    O cur = load<O>(b.data + i * static_cast<int64_t>(sizeof(O)));
    if (cur < prev)
      return invalid(lib::format("offset %d (%d) is less than the one before (%d)", i, static_cast<int64_t>(cur),
                                 static_cast<int64_t>(prev)),
                     *a.type);
    prev = cur;
  }
  if (static_cast<int64_t>(prev) > limit)
    return invalid(lib::format("last offset %d is beyond the %s (%d)", static_cast<int64_t>(prev), limit_name, limit),
                   *a.type);
  return {};
}

Error validateImpl(const ArrayData& a, int depth);

// min_length is how many child slots the parent can reach by position: the row count for a struct,
// length times list_size for a fixed-size list. Offset-based lists pass 0 because their offsets
// have already been held against the child's length. A longer child is accepted. The caller must
// have made sure that child i exists in both the array and its type.
Error validateChild(const ArrayData& parent, size_t i, int64_t min_length, int depth) {
  const ArrayPtr& c = parent.children[i];
  if (!c) return invalid("missing child array", *parent.type);
  const Field& f = parent.type->children[i];
  if (!c->type || !f.type || !c->type->equals(*f.type))
    return invalid(lib::format("child %d has type %s, want %s", static_cast<int64_t>(i),
                               c->type ? c->type->to_string() : "<nil>", f.type ? f.type->to_string() : "<nil>"),
                   *parent.type);
  if (c->length < min_length)
    return invalid(
        lib::format("child %d has %d values, want at least %d", static_cast<int64_t>(i), c->length, min_length),
        *parent.type);
  return validateImpl(*c, depth + 1);
}

// The order matters: the checks by type at the end index buffers and children directly, so they
// must stay behind the checks of their counts. depth rises by one for each child or dictionary
// level, which bounds the recursion.
Error validateImpl(const ArrayData& a, int depth) {
  if (!a.type) return Error("arrow: array without a type");
  const DataType& t = *a.type;
  if (depth > kMaxDepth) return Error(lib::format("arrow: nesting deeper than %d levels", kMaxDepth));
  if (a.length < 0) return invalid(lib::format("negative length %d", a.length), t);
  // The null type has no validity bitmap, so its slots must all be counted as null. It returns
  // early because the checks below expect a bitmap in buffers[0].
  if (t.id == TypeId::Null) {
    if (a.null_count != a.length) return invalid("null count differs from the length", t);
    return {};
  }
  if (a.null_count < 0 || a.null_count > a.length)
    return invalid(lib::format("null count %d outside 0..%d", a.null_count, a.length), t);

  // Validity plus one buffer of values, offsets or indices is the default, and the cases below
  // cover the layouts that differ. Dictionary arrays keep the default, as their values hang off
  // `dictionary` and not `children`.
  size_t want_buffers = 2;
  size_t want_children = 0;
  switch (t.id) {
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
    case TypeId::LargeBinary:
      want_buffers = 3;
      break;
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map:
      want_children = 1;
      break;
    case TypeId::FixedSizeList:
      want_buffers = 1;
      want_children = 1;
      break;
    case TypeId::Struct:
      want_buffers = 1;
      want_children = t.children.size();
      break;
    default:
      break;
  }
  if (a.buffers.size() != want_buffers)
    return invalid(
        lib::format("%d buffers, want %d", static_cast<int64_t>(a.buffers.size()), static_cast<int64_t>(want_buffers)),
        t);
  // The type's own child count is checked too, because validateChild() indexes both lists with the
  // same i.
  if (a.children.size() != want_children || t.children.size() != want_children)
    return invalid(lib::format("%d children, want %d", static_cast<int64_t>(a.children.size()),
                               static_cast<int64_t>(want_children)),
                   t);
  for (const Buffer& b : a.buffers)
    if (b.size < 0 || (b.size > 0 && b.data == nullptr)) return invalid("buffer without memory", t);
  // The bitmap may be missing when there are no nulls, since is_null() does not read it then.
  if (a.null_count > 0 && a.buffers[0].size < bitmapBytes(a.length))
    return invalid(lib::format("validity bitmap of %d bytes is too short for %d values", a.buffers[0].size, a.length),
                   t);

  switch (t.id) {
    case TypeId::Bool:
      if (a.buffers[1].size < bitmapBytes(a.length))
        return invalid(lib::format("values buffer of %d bytes is too short for %d values", a.buffers[1].size, a.length),
                       t);
      return {};
    case TypeId::Utf8:
    case TypeId::Binary:
      return checkOffsets<int32_t>(a, a.buffers[2].size, "data size");
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
      return checkOffsets<int64_t>(a, a.buffers[2].size, "data size");
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: {
      // checkOffsets() needs the child's length, so the null test inside validateChild() would
      // come too late.
      if (!a.children[0]) return invalid("missing child array", t);
      if (t.id == TypeId::Map) {
        const TypePtr& et = t.children[0].type;
        if (!et || et->id != TypeId::Struct || et->children.size() != 2)
          return invalid("entries are not a struct of key and value", t);
      }
      Error e = t.id == TypeId::LargeList ? checkOffsets<int64_t>(a, a.children[0]->length, "child length")
                                          : checkOffsets<int32_t>(a, a.children[0]->length, "child length");
      if (e) return e;
      return validateChild(a, 0, 0, depth);
    }
    case TypeId::FixedSizeList: {
      if (t.list_size < 0) return invalid("negative list size", t);
      // Here the product counts child values, not bytes: 3 lists of size 4 need a child with at
      // least 12 slots.
      int64_t need = bytesFor(a.length, t.list_size);
      if (need < 0) return invalid("child length overflows", t);
      return validateChild(a, 0, need, depth);
    }
    case TypeId::Struct:
      for (size_t i = 0; i < a.children.size(); ++i)
        if (Error e = validateChild(a, i, a.length, depth)) return e;
      return {};
    case TypeId::Dictionary: {
      if (!t.index_type || !is_integer(t.index_type->id)) return invalid("dictionary indices are not integers", t);
      if (!t.value_type) return invalid("dictionary without a value type", t);
      if (!a.dictionary) return invalid("missing dictionary", t);
      if (!a.dictionary->type || !a.dictionary->type->equals(*t.value_type))
        return invalid("dictionary values have another type", t);
      // The dictionary comes before the indices because its length is the bound they are checked
      // against.
      if (Error e = validateImpl(*a.dictionary, depth + 1)) return e;
      const int32_t w = fixedWidth(*t.index_type);
      int64_t need = bytesFor(a.length, w);
      if (need < 0 || a.buffers[1].size < need)
        return invalid(
            lib::format("indices buffer of %d bytes is too short for %d values", a.buffers[1].size, a.length), t);
      const bool is_u64 = t.index_type->id == TypeId::UInt64;
      for (int64_t i = 0; i < a.length; ++i) {
        // The index of a null slot has no meaning. appendNull() stores zero bytes there, which
        // would be out of range for an empty dictionary.
        if (a.is_null(i)) continue;
        const uint8_t* p = a.buffers[1].data + i * w;
        int64_t idx = readIndex(p, t.index_type->id);
        if ((is_u64 && load<uint64_t>(p) > static_cast<uint64_t>(INT64_MAX)) || idx < 0 || idx >= a.dictionary->length)
          return invalid(
              lib::format("index %d at slot %d is outside the dictionary of %d values",
                          is_u64 ? static_cast<int64_t>(load<uint64_t>(p) & INT64_MAX) : idx, i, a.dictionary->length),
              t);
      }
      return {};
    }
    default: {
      const int32_t w = fixedWidth(t);
      if (w <= 0) {
        // Zero-width binary values take no bytes, so there is no values buffer size to check.
        if (t.id == TypeId::FixedSizeBinary && w == 0) return {};
        return invalid("unsupported layout", t);
      }
      int64_t need = bytesFor(a.length, w);
      if (need < 0 || a.buffers[1].size < need)
        return invalid(lib::format("values buffer of %d bytes is too short for %d values", a.buffers[1].size, a.length),
                       t);
      return {};
    }
  }
}

}  // namespace

Error validate(const ArrayData& a) { return validateImpl(a, 0); }

// Creates the whole tree of child and dictionary builders from the type. A missing type at some
// level is replaced by the null type, so that later calls can dereference type_, and the recorded
// error makes finish() fail.
ArrayBuilder::ArrayBuilder(TypePtr type) : type_(std::move(type)) {
  if (!type_) {
    type_ = nullType();
    error_ = Error("arrow: builder without a type");
  }
  for (const Field& f : type_->children) children_.push_back(std::make_unique<ArrayBuilder>(f.type));
  if (type_->id == TypeId::Dictionary) dictionary_ = std::make_unique<ArrayBuilder>(type_->value_type);
}

// Keeps the first error only, since later ones may just follow from it.
void ArrayBuilder::misuse(std::string_view what) {
  if (!error_) error_ = Error(lib::format("arrow: %s on a %s builder", what, type_->to_string()));
}

// Opens the slot at index length_. It must run before the slot's bytes or elements are added,
// because the start offset is the current size of data_ or of the child. Appending "ab", a null
// and "c" records starts 0, 2, 2, and finish() adds the end 3. The bitmap gains a zero byte at
// slots 0, 8, 16 and so on, so a null needs no bit written.
void ArrayBuilder::setValid(bool valid) {
  if ((length_ & 7) == 0) validity_.push_back(0);
  if (valid) {
    validity_.back() |= static_cast<uint8_t>(1u << (length_ & 7));
  } else {
    ++null_count_;
  }
  // Offsets record where each slot starts; finish() adds the end of the last.
  const TypeId id = type_->id;
  if (isBinaryLike(id) || isListLike(id)) {
    int64_t start = isListLike(id) ? children_[0]->length() : static_cast<int64_t>(data_.size());
    if (isLarge(id)) {
      put<int64_t>(values_, start);
    } else {
      put<int32_t>(values_, static_cast<int32_t>(start));
    }
  }
  ++length_;
}

void ArrayBuilder::appendFixed(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  values_.insert(values_.end(), b, b + n);
}

// A null still takes its room in the buffers, or later slots would be read from the wrong place.
// Fixed-width types get zero bytes; binary and offset-based lists add nothing, as two equal
// offsets already describe an empty entry.
void ArrayBuilder::appendNull() {
  const TypeId id = type_->id;
  if (id == TypeId::Null) {
    ++length_;
    ++null_count_;
    return;
  }
  setValid(false);
  switch (id) {
    case TypeId::Bool:
      // setValid() has already counted this slot, so its index is length_ - 1.
      if (((length_ - 1) & 7) == 0) values_.push_back(0);
      break;
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map:
      break;
    case TypeId::FixedSizeList:
      // listRange() locates these elements by multiplying, so a null list must fill list_size
      // child slots as well.
      for (int32_t k = 0; k < type_->list_size; ++k) children_[0]->appendNull();
      break;
    case TypeId::Struct:
      for (auto& c : children_) c->appendNull();
      break;
    case TypeId::Dictionary:
      values_.resize(values_.size() + fixedWidth(*type_->index_type));
      break;
    default:
      values_.resize(values_.size() + fixedWidth(*type_));
      break;
  }
}

void ArrayBuilder::appendBool(bool v) {
  if (type_->id != TypeId::Bool) return misuse("append_bool");
  setValid(true);
  if (((length_ - 1) & 7) == 0) values_.push_back(0);
  if (v) values_.back() |= static_cast<uint8_t>(1u << ((length_ - 1) & 7));
}

// For a dictionary type v is an index, and the index type picks the width. Narrow types keep the
// low bits without a range check: 300 is stored as 44 in an Int8 or UInt8 column. Signed and
// unsigned types share a case because the stored bytes are the same.
void ArrayBuilder::appendInt(int64_t v) {
  const TypeId id = type_->id == TypeId::Dictionary ? type_->index_type->id : type_->id;
  switch (id) {
    case TypeId::Int8:
    case TypeId::UInt8: {
      auto x = static_cast<int8_t>(v);
      setValid(true);
      return appendFixed(&x, 1);
    }
    case TypeId::Int16:
    case TypeId::UInt16: {
      auto x = static_cast<int16_t>(v);
      setValid(true);
      return appendFixed(&x, 2);
    }
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Date32:
    case TypeId::Time32:
    case TypeId::IntervalMonths: {
      auto x = static_cast<int32_t>(v);
      setValid(true);
      return appendFixed(&x, 4);
    }
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
      setValid(true);
      return appendFixed(&v, 8);
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      // v widens to 128 bits with its sign, so negative values stay correct in the wider decimals.
      return appendDecimal(v);
    default:
      return misuse("append_int");
  }
}

void ArrayBuilder::appendUint(uint64_t v) {
  if (!is_integer(type_->id) && !(type_->id == TypeId::Dictionary)) return misuse("append_uint");
  // The cast keeps the bit pattern: the largest uint64_t travels as -1 and is stored as eight 0xFF
  // bytes.
  appendInt(static_cast<int64_t>(v));
}

void ArrayBuilder::appendFloat(double v) {
  switch (type_->id) {
    case TypeId::Float16:
      return appendHalfBits(floatToHalf(static_cast<float>(v)));
    case TypeId::Float32: {
      auto f = static_cast<float>(v);
      setValid(true);
      return appendFixed(&f, 4);
    }
    case TypeId::Float64:
      setValid(true);
      return appendFixed(&v, 8);
    default:
      return misuse("append_float");
  }
}

void ArrayBuilder::appendHalfBits(uint16_t bits) {
  if (type_->id != TypeId::Float16) return misuse("append_half_bits");
  setValid(true);
  appendFixed(&bits, 2);
}

void ArrayBuilder::appendBytes(std::string_view v) {
  const TypeId id = type_->id;
  if (isBinaryLike(id)) {
    setValid(true);
    data_.insert(data_.end(), v.begin(), v.end());
    // A 32-bit offset cannot express an end beyond INT32_MAX. The bytes are already in, but the
    // recorded error makes finish() return no array.
    if (!isLarge(id) && data_.size() > static_cast<size_t>(INT32_MAX)) misuse("more than 2 GiB of data");
    return;
  }
  const int32_t w = fixedWidth(*type_);
  // The length must equal the type's width, because readers find slot i at i * width. Width 0
  // counts as fixed only for FixedSizeBinary. A refused call returns before setValid() and so adds
  // no slot.
  const bool fixed = w > 0 || id == TypeId::FixedSizeBinary;
  if (!fixed || static_cast<size_t>(w) != v.size()) return misuse(lib::format("append_bytes of %d bytes", v.size()));
  setValid(true);
  appendFixed(v.data(), v.size());
}

void ArrayBuilder::appendDecimal(__int128 unscaled) {
  switch (type_->id) {
    case TypeId::Decimal32: {
      auto x = static_cast<int32_t>(unscaled);
      setValid(true);
      return appendFixed(&x, 4);
    }
    case TypeId::Decimal64: {
      auto x = static_cast<int64_t>(unscaled);
      setValid(true);
      return appendFixed(&x, 8);
    }
    case TypeId::Decimal128:
      setValid(true);
      return appendFixed(&unscaled, 16);
    case TypeId::Decimal256: {
      setValid(true);
      appendFixed(&unscaled, 16);
      // Fills the upper 16 bytes with the sign: -1 becomes 32 bytes of 0xFF, while 5 gets zeros
      // above its low half.
      const uint8_t fill = unscaled < 0 ? 0xFF : 0;
      values_.insert(values_.end(), 16, fill);
      return;
    }
    default:
      return misuse("append_decimal");
  }
}

void ArrayBuilder::appendDayTime(int32_t days, int32_t milliseconds) {
  if (type_->id != TypeId::IntervalDayTime) return misuse("append_day_time");
  setValid(true);
  appendFixed(&days, 4);
  appendFixed(&milliseconds, 4);
}

void ArrayBuilder::appendMonthDayNano(int32_t months, int32_t days, int64_t nanoseconds) {
  if (type_->id != TypeId::IntervalMonthDayNano) return misuse("append_month_day_nano");
  setValid(true);
  appendFixed(&months, 4);
  appendFixed(&days, 4);
  appendFixed(&nanoseconds, 8);
}

// For list types, call this before appending the elements, since it records the child's current
// length as the start. The lists [1, 2] and [3] give starts 0 and 2, and finish() adds the end 3.
void ArrayBuilder::appendValid() {
  const TypeId id = type_->id;
  if (!isListLike(id) && id != TypeId::FixedSizeList && id != TypeId::Struct) return misuse("append_valid");
  setValid(true);
}

ArrayBuilder& ArrayBuilder::child(size_t i) {
  if (i >= children_.size()) {
    misuse("child index out of range");
    // A null-type builder is handed back so that chained calls still have a target. finish() does
    // not read it, so whatever is appended there is dropped.
    if (!scratch_) scratch_ = std::make_unique<ArrayBuilder>(nullType());
    return *scratch_;
  }
  return *children_[i];
}

ArrayBuilder& ArrayBuilder::dictionary() {
  if (!dictionary_) {
    misuse("dictionary()");
    if (!scratch_) scratch_ = std::make_unique<ArrayBuilder>(nullType());
    return *scratch_;
  }
  return *dictionary_;
}

Result<ArrayPtr> ArrayBuilder::finish() {
  if (error_) {
    Error e = error_;
    error_ = {};
    return fail(e);
  }
  const TypeId id = type_->id;
  auto storage = std::make_shared<Storage>();
  auto a = std::make_shared<ArrayData>();
  a->type = type_;
  a->length = length_;
  a->null_count = null_count_;
  // Children are finished first, so that an error recorded anywhere below ends this call too, and
  // because the closing list offset needs the child's final length.
  for (auto& c : children_) {
    auto r = c->finish();
    if (!r) return r;
    a->children.push_back(std::move(*r));
  }
  if (dictionary_) {
    auto r = dictionary_->finish();
    if (!r) return r;
    a->dictionary = std::move(*r);
  }
  if (isBinaryLike(id) || isListLike(id)) {
    // The child builder is empty again after its own finish(), so the end must come from the
    // finished child array.
    int64_t end = isListLike(id) ? a->children[0]->length : static_cast<int64_t>(data_.size());
    if (isLarge(id)) {
      put<int64_t>(values_, end);
    } else {
      put<int32_t>(values_, static_cast<int32_t>(end));
    }
  }
  if (id != TypeId::Null) {
    // Without nulls the bitmap is dropped, but its empty entry is still pushed because buffer
    // positions are fixed: offsets and values are read from buffers[1].
    if (null_count_ == 0) validity_.clear();
    storage->buffers.push_back(std::move(validity_));
    if (id != TypeId::Struct && id != TypeId::FixedSizeList) storage->buffers.push_back(std::move(values_));
    if (isBinaryLike(id)) storage->buffers.push_back(std::move(data_));
  }
  for (const auto& b : storage->buffers) a->buffers.push_back(view(b));
  a->owner = storage;
  // A moved-from vector has unspecified contents, so the vectors are cleared explicitly before the
  // builder is used again.
  validity_.clear();
  values_.clear();
  data_.clear();
  length_ = 0;
  null_count_ = 0;
  // Catches what single appends cannot see, such as a struct of 3 slots with only 2 in a child, or
  // a dictionary index past the end.
  if (Error e = validate(*a)) return fail(e);
  return ArrayPtr(a);
}

// Recurses along the source type, so b must have been built for an equal type. Nulls are handled
// first, which means the cases below see only valid slots.
void appendFrom(ArrayBuilder& b, const ArrayData& src, int64_t i) {
  const DataType& t = *src.type;
  if (src.is_null(i) || t.id == TypeId::Null) return b.appendNull();
  switch (t.id) {
    case TypeId::Bool:
      return b.appendBool(src.bool_value(i));
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
    case TypeId::LargeBinary:
      return b.appendBytes(src.bytes_value(i));
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map:
    case TypeId::FixedSizeList: {
      b.appendValid();
      auto [begin, end] = src.listRange(i);
      // Elements are copied one at a time, and b derives new offsets from its own child's length,
      // not from the offsets in src.
      for (int64_t k = begin; k < end; ++k) appendFrom(b.child(0), *src.children[0], k);
      return;
    }
    case TypeId::Struct:
      b.appendValid();
      // Struct children share the parent's slot number, so i is passed on unchanged.
      for (size_t k = 0; k < src.children.size(); ++k) appendFrom(b.child(k), *src.children[k], i);
      return;
    case TypeId::Dictionary:
      // Indices would need the dictionaries merged as well.
      return b.appendBytes(std::string_view());
    default: {
      const int32_t w = fixedWidth(t);
      // Copying raw bytes keeps the exact bit pattern of floats, decimals and intervals, with no
      // conversion.
      return b.appendBytes({reinterpret_cast<const char*>(src.fixedBytes(i, w)), static_cast<size_t>(w)});
    }
  }
}

// Joining the buffers bytewise would not work: b's offsets start afresh and its validity bits may
// have to begin mid-byte. Going through a builder recomputes both, so ["ab"] with offsets 0, 2 and
// ["c"] with offsets 0, 1 give 0, 2, 3.
Result<ArrayPtr> concatenate(const ArrayData& a, const ArrayData& b) {
  if (!a.type || !b.type || !a.type->equals(*b.type))
    return fail(Error("arrow: cannot concatenate arrays of different types"));
  if (a.type->id == TypeId::Dictionary) return fail(Error("arrow: cannot concatenate dictionary-encoded arrays"));
  ArrayBuilder out(a.type);
  for (int64_t i = 0; i < a.length; ++i) appendFrom(out, a, i);
  for (int64_t i = 0; i < b.length; ++i) appendFrom(out, b, i);
  return out.finish();
}

Result<std::shared_ptr<const RecordBatch>> makeBatch(std::shared_ptr<const Schema> schema,
                                                     std::vector<ArrayPtr> columns) {
  if (!schema) return fail(Error("arrow: record batch without a schema"));
  if (columns.size() != schema->fields.size())
    return fail(Error(lib::format("arrow: %d columns for a schema of %d fields", static_cast<int64_t>(columns.size()),
                                  static_cast<int64_t>(schema->fields.size()))));
  auto batch = std::make_shared<RecordBatch>();
  // The first column sets the row count that the others must match; a batch without columns has 0
  // rows.
  batch->num_rows = columns.empty() ? 0 : columns[0]->length;
  for (size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema->fields[i];
    if (!columns[i] || !columns[i]->type || !f.type || !columns[i]->type->equals(*f.type))
      return fail(Error(lib::format("arrow: column %d (%s) does not have the schema's type %s", static_cast<int64_t>(i),
                                    f.name, f.type ? f.type->to_string() : "<nil>")));
    if (columns[i]->length != batch->num_rows)
      return fail(Error(lib::format("arrow: column %d (%s) has %d rows, want %d", static_cast<int64_t>(i), f.name,
                                    columns[i]->length, batch->num_rows)));
  }
  batch->schema = std::move(schema);
  batch->columns = std::move(columns);
  return std::shared_ptr<const RecordBatch>(std::move(batch));
}

// Computes the magnitude first and ORs the sign bit in at the end, which also gives -0 and
// negative infinity.
float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const int exp = (h >> 10) & 0x1F;
  const uint32_t mant = h & 0x3FF;
  float f;
  if (exp == 0) {
    f = std::ldexp(static_cast<float>(mant), -24);  // zero and subnormals
  } else if (exp == 31) {
    f = mant ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else {
    // 0x400 is the implicit leading bit. For 0x3C00 the exponent is 15 and the mantissa 0, giving
    // 1024 * 2^-10 = 1.
    f = std::ldexp(static_cast<float>(mant | 0x400), exp - 25);
  }
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits |= sign;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  const uint32_t ax = x & 0x7FFFFFFF;
  if (ax >= 0x7F800000) return sign | (ax > 0x7F800000 ? 0x7E00 : 0x7C00);  // NaN, Inf
  // 0x477FF000 is 65520, halfway between 65504 and 65536. The tie goes to the even side, which is
  // already infinity.
  if (ax >= 0x477FF000) return sign | 0x7C00;                               // rounds beyond 65504
  if (ax < 0x38800000) {
    // Subnormal half (or zero): scale into units of 2^-24 with ties to even.
    float a;
    std::memcpy(&a, &ax, 4);
    float scaled = a * 16777216.0f;  // exact: a power of two
    // With the default rounding mode, 1.5 units become 2 and 0.5 becomes 0. A result of 1024 is
    // 0x400, the smallest normal half, so rounding up out of the subnormal range needs no special
    // case.
    return sign | static_cast<uint16_t>(std::nearbyint(scaled));
  }
  // Normal: drop 13 mantissa bits, round to nearest even.
  uint32_t r = ax - 0x38000000;  // rebias exponent 127 -> 15
  // Exponent and mantissa move down together: 1.0f is 0x3F800000, minus the rebias 0x07800000,
  // shifted 0x3C00.
  uint32_t half = r >> 13;
  uint32_t rem = r & 0x1FFF;
  // A carry out of the mantissa raises the exponent, as it should: 0x3FFFF000 gives 0x3FFF with a
  // remainder of exactly 0x1000, and rounds up to 0x4000, which is 2.0.
  if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) ++half;
  return sign | static_cast<uint16_t>(half);
}

}  // namespace lib::arrow
