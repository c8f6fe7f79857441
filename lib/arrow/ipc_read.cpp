// Reading side of the IPC format: message headers, schemas, the buffer walk
// of record and dictionary batches, and the stream framing.
#include <map>
#include <optional>

#include "lib/arrow/builder.h"
#include "lib/arrow/compression.h"
#include "lib/arrow/flatbuf.h"
#include "lib/arrow/ipc.h"
#include "lib/arrow/ipc_format.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace lib::arrow::ipc {

namespace {

using format::Tag;

// Schemas nested deeper than this, or with more fields in all, are refused.
constexpr int kMaxDepth = 64;
// This is a total for the whole schema, not for one parent: 200 columns with 50 children apiece
// make 10200 fields and are refused.
constexpr int64_t kMaxFields = 10000;
// A batch may describe this many values beyond eight per body byte (one bit
// each): room for columns of the null type, which have no buffers at all.
constexpr int64_t kFreeValues = int64_t{1} << 24;

Error ipcError(std::string what) { return Error("arrow/ipc: " + what); }

// The text comes from what the buffer recorded about its own failure, so call this after a read
// has gone wrong, not for rules checked in this code.
Error flatbufferError(const fb::Buffer& buf, std::string_view what) {
  return ipcError(lib::format("malformed %s metadata: %s", what, buf.error()));
}

// ---------------------------------------------------------------- schema

class SchemaParser {
 public:
  // Both arguments are held by reference and must outlive the parser. The map is filled as a side
  // effect of field().
  SchemaParser(const fb::Buffer& buf, std::map<int64_t, Field>& dictionaries) : buf_(buf), dicts_(dictionaries) {}

  // Recursive: children are parsed first because the parent's type is built from them, then the
  // type is made, and last a dictionary encoding is wrapped around it. An error at a lower level
  // is passed up unchanged and ends the parse.
  Result<Field> field(const fb::Table& t, int depth) {
    // Depth is 0 for a top-level field, so one at depth 64 still passes and one at 65 fails. This
    // keeps hostile or broken nesting from using up the call stack.
    if (depth > kMaxDepth) return fail(ipcError(lib::format("schema nests deeper than %d levels", kMaxDepth)));
    // The depth limit alone does not bound the work, because tables in a flatbuffer may be reached
    // through more than one offset and a small message can unfold into a huge tree. The counter
    // goes up before the children are visited, so the recursion stops as soon as the total is
    // passed.
    if (++count_ > kMaxFields) return fail(ipcError(lib::format("schema has more than %d fields", kMaxFields)));
    Field f;
    f.name = std::string(t.string(format::field::kName));
    f.nullable = t.boolean(format::field::kNullable, false);
    const auto tag = static_cast<Tag>(t.scalar<uint8_t>(format::field::kTypeType, 0));
    const fb::Table typeTable = t.table(format::field::kType);
    std::vector<Field> children;
    const fb::Vector kids = t.vector(format::field::kChildren, 4);
    for (uint32_t i = 0; i < kids.size(); ++i) {
      fb::Table c = kids.table(i);
      if (!c) return fail(flatbufferError(buf_, "schema"));
      auto child = field(c, depth + 1);
      if (!child) return child;
      children.push_back(std::move(*child));
    }
    const fb::Vector meta = t.vector(format::field::kCustomMetadata, 4);
    for (uint32_t i = 0; i < meta.size(); ++i) {
      fb::Table kv = meta.table(i);
      f.metadata.emplace_back(kv.string(format::key_value::kKey), kv.string(format::key_value::kValue));
    }
    // Reads above hand back plain values and leave the failure in the buffer. Checking here keeps
    // values from a broken read from being turned into a type.
    if (buf_.failed()) return fail(flatbufferError(buf_, "schema"));
    auto type = makeType(tag, typeTable, std::move(children), f.name);
    if (!type) return fail(type.error());
    f.type = std::move(*type);

    // In the metadata the field's type describes the dictionary's values, and the encoding is a
    // separate table. Up to here f is therefore the decoded field; a utf8 column with int32
    // indices is still plain utf8.
    if (fb::Table d = t.table(format::field::kDictionary)) {
      const int64_t id = d.scalar<int64_t>(format::dictionary_encoding::kId, 0);
      // An encoding without an index type means int32 indices.
      TypePtr index = int32();
      if (fb::Table it = d.table(format::dictionary_encoding::kIndexType)) {
        // Slot 0 is the bit width and slot 1 the sign. An absent width reads as 0 and is rejected
        // by int_type; an absent sign means unsigned, so a lone width of 16 gives uint16.
        auto r = int_type(it.scalar<int32_t>(0, 0), it.boolean(1, false));
        if (!r) return fail(ipcError(lib::format("field %q: dictionary indices: %s", f.name, r.error().text())));
        index = *r;
      }
      if (buf_.failed()) return fail(flatbufferError(buf_, "schema"));
      // Dictionary batches name only an id, and the id must lead to a single value type. A second
      // field with the same id would overwrite the first one's entry.
      if (dicts_.contains(id)) return fail(ipcError(lib::format("dictionary id %d is used by two fields", id)));
      dicts_[id] = f;  // the field as it is before encoding: its values
      // This has to follow the copy into dicts_: from here f.type is the dictionary type, whose
      // arrays hold indices, while the stored copy keeps the value type that readDictionary()
      // decodes with.
      f.type = dictionary(index, f.type, d.boolean(format::dictionary_encoding::kIsOrdered, false));
      f.dictionary_id = id;
    }
    return f;
  }

 private:
  // Shared by integer columns and dictionary indices. The error names no field, so callers wrap it
  // with the field's name.
  static Result<TypePtr> int_type(int32_t bits, bool is_signed) {
    switch (bits) {
      case 8:
        return is_signed ? int8() : uint8();
      case 16:
        return is_signed ? int16() : uint16();
      case 32:
        return is_signed ? int32() : uint32();
      case 64:
        return is_signed ? int64() : uint64();
      default:
        return fail(ipcError(lib::format("invalid integer bit width %d", bits)));
    }
  }

  // The range check makes the cast valid, and the cast relies on the enumerators of TimeUnit being
  // numbered 0 to 3 in the order the format uses.
  static Result<TimeUnit> unit(int16_t u, const std::string& name) {
    if (u < 0 || u > 3) return fail(ipcError(lib::format("field %q: invalid time unit %d", name, u)));
    return static_cast<TimeUnit>(u);
  }

  // Turns a type tag and its parameter table into a DataType. The numbers passed to tt are slot
  // positions in that table, followed by the value to assume when the slot is absent; those
  // defaults are part of the format and must not be changed to suit the reader.
  static Result<TypePtr> makeType(Tag tag, const fb::Table& tt, std::vector<Field> children, const std::string& name) {
    auto unsupported = [&](std::string_view what) {
      return fail(ipcError(lib::format("unsupported Arrow type %s (field %q)", what, name)));
    };
    auto expect_children = [&](size_t n) -> Error {
      if (children.size() == n) return {};
      return ipcError(lib::format("field %q has %d children, its type takes %d", name,
                                  static_cast<int64_t>(children.size()), static_cast<int64_t>(n)));
    };
    // Types outside this list take no children. The nested ones are left out so that their own
    // case can count the children, or so that an unsupported one is reported as unsupported and
    // not as having the wrong number of children.
    const bool leaf = tag != Tag::List && tag != Tag::LargeList && tag != Tag::FixedSizeList && tag != Tag::Struct &&
                      tag != Tag::Map && tag != Tag::Union && tag != Tag::RunEndEncoded && tag != Tag::ListView &&
                      tag != Tag::LargeListView;
    if (leaf)
      if (Error e = expect_children(0)) return fail(e);
    switch (tag) {
      case Tag::Null:
        return nullType();
      case Tag::Int: {
        auto r = int_type(tt.scalar<int32_t>(0, 0), tt.boolean(1, false));
        if (!r) return fail(ipcError(lib::format("field %q: %s", name, r.error().text())));
        return r;
      }
      case Tag::FloatingPoint:
        switch (tt.scalar<int16_t>(0, 0)) {
          case 0:
            return float16();
          case 1:
            return float32();
          case 2:
            return float64();
          default:
            return fail(
                ipcError(lib::format("field %q: invalid floating point precision %d", name, tt.scalar<int16_t>(0, 0))));
        }
      case Tag::Binary:
        return binary();
      case Tag::Utf8:
        return utf8();
      case Tag::Bool:
        return boolean();
      case Tag::LargeBinary:
        return largeBinary();
      case Tag::LargeUtf8:
        return largeUtf8();
      case Tag::Decimal: {
        const int32_t precision = tt.scalar<int32_t>(0, 0);
        const int32_t scale = tt.scalar<int32_t>(1, 0);
        // Width may be left out, in which case it is 128.
        const int32_t bits = tt.scalar<int32_t>(2, 128);
        // The largest number of decimal digits that fits each width; 0 marks a width that does not
        // exist. A 64-bit decimal of precision 19 is refused because its maximum is 18.
        int32_t max = bits == 32 ? 9 : bits == 64 ? 18 : bits == 128 ? 38 : bits == 256 ? 76 : 0;
        if (max == 0) return fail(ipcError(lib::format("field %q: invalid decimal bit width %d", name, bits)));
        if (precision < 1 || precision > max)
          return fail(ipcError(lib::format("field %q: invalid decimal%d precision %d", name, bits, precision)));
        return decimal(bits, precision, scale);
      }
      case Tag::Date:
        // An absent unit reads as 1, so an empty table means date64.
        switch (tt.scalar<int16_t>(0, 1)) {
          case 0:
            return date32();
          case 1:
            return date64();
          default:
            return fail(ipcError(lib::format("field %q: invalid date unit %d", name, tt.scalar<int16_t>(0, 1))));
        }
      case Tag::Time: {
        // With both slots absent the unit is 1 and the width 32, which is time32 in milliseconds.
        auto u = unit(tt.scalar<int16_t>(0, 1), name);
        if (!u) return fail(u.error());
        const int32_t bits = tt.scalar<int32_t>(1, 32);
        // Unit and width must agree: seconds and milliseconds go with 32 bits, microseconds and
        // nanoseconds with 64. A 32-bit time in microseconds falls through to the error.
        if (bits == 32 && (*u == TimeUnit::Second || *u == TimeUnit::Milli)) return time32(*u);
        if (bits == 64 && (*u == TimeUnit::Micro || *u == TimeUnit::Nano)) return time64(*u);
        return fail(ipcError(lib::format("field %q: invalid time of %d bits in %s", name, bits, unitSuffix(*u))));
      }
      case Tag::Timestamp: {
        // Unlike time and duration, a timestamp's absent unit reads as 0, seconds.
        auto u = unit(tt.scalar<int16_t>(0, 0), name);
        if (!u) return fail(u.error());
        return timestamp(*u, std::string(tt.string(1)));
      }
      case Tag::Duration: {
        auto u = unit(tt.scalar<int16_t>(0, 1), name);
        if (!u) return fail(u.error());
        return duration(*u);
      }
      case Tag::Interval:
        switch (tt.scalar<int16_t>(0, 0)) {
          case 0:
            return monthInterval();
          case 1:
            return dayTimeInterval();
          case 2:
            return monthDayNanoInterval();
          default:
            return fail(ipcError(lib::format("field %q: invalid interval unit %d", name, tt.scalar<int16_t>(0, 0))));
        }
      case Tag::FixedSizeBinary: {
        const int32_t w = tt.scalar<int32_t>(0, 0);
        // Zero is accepted as a width; only negative values are refused.
        if (w < 0) return fail(ipcError(lib::format("field %q: negative byte width %d", name, w)));
        return fixedSizeBinary(w);
      }
      case Tag::List:
      case Tag::LargeList:
        if (Error e = expect_children(1)) return fail(e);
        return tag == Tag::List ? list(std::move(children[0])) : largeList(std::move(children[0]));
      case Tag::FixedSizeList: {
        if (Error e = expect_children(1)) return fail(e);
        const int32_t n = tt.scalar<int32_t>(0, 0);
        if (n < 0) return fail(ipcError(lib::format("field %q: negative list size %d", name, n)));
        return fixedSizeList(std::move(children[0]), n);
      }
      case Tag::Struct:
        // Takes whatever number of children was sent, including none.
        return struct_(std::move(children));
      case Tag::Map: {
        if (Error e = expect_children(1)) return fail(e);
        // A reference into children, so it must not be used once children has been moved into the
        // new type below.
        const TypePtr& entries = children[0].type;
        if (!entries || entries->id != TypeId::Struct || entries->children.size() != 2)
          return fail(ipcError(lib::format("field %q: map entries must be a struct of key and value", name)));
        auto t = std::make_shared<DataType>();
        t->id = TypeId::Map;
        t->keys_sorted = tt.boolean(0, false);
        t->children = std::move(children);
        return TypePtr(std::move(t));
      }
      case Tag::Union:
        return unsupported(tt.scalar<int16_t>(0, 0) == 1 ? "dense_union" : "sparse_union");
      case Tag::RunEndEncoded:
        return unsupported("run_end_encoded");
      case Tag::BinaryView:
        return unsupported("binary_view");
      case Tag::Utf8View:
        return unsupported("string_view");
      case Tag::ListView:
        return unsupported("list_view");
      case Tag::LargeListView:
        return unsupported("large_list_view");
      default:
        return fail(ipcError(lib::format("unsupported Arrow type tag %d (field %q)",
                                         static_cast<int>(static_cast<uint8_t>(tag)), name)));
    }
  }

  const fb::Buffer& buf_;
  std::map<int64_t, Field>& dicts_;
  // Runs across calls to field(), so one parser has to serve the whole schema for the limit to
  // cover it.
  int64_t count_ = 0;
};

// ---------------------------------------------------------------- batches

// What the arrays of one message point into: the body and any buffers that
// had to be decompressed.
struct BatchMemory {
  // Opaque handle whose only job is to keep the bytes behind the body view alive.
  std::shared_ptr<const void> body;
  // Strings are held through pointers because arrays point at their characters. A short string
  // stores its characters inside the object itself, so a vector of plain strings would move them
  // when it grows.
  std::vector<std::unique_ptr<std::string>> decompressed;
};

// Rebuilds arrays from the two flat lists of a batch, field nodes and buffers, using the schema as
// the guide. Call checkHeader() first, then array() once per top-level field in schema order, then
// checkDone(). One walker serves one batch, since its cursors and totals are not reset.
class BatchWalker {
 public:
  // The constructor only reads; it cannot report errors, which is why checkHeader() is separate.
  // The metadata buffer, dictionaries and limits are kept by reference and must outlive the
  // walker, but the arrays hold on to mem_ and may outlive it.
  BatchWalker(const fb::Buffer& buf, const fb::Table& rb, std::string_view body,
              const std::map<int64_t, ArrayPtr>& dictionaries, const ReadLimits& limits,
              std::shared_ptr<const void> owner)
      : buf_(buf), body_(body), dicts_(dictionaries), limits_(limits) {
    length_ = rb.scalar<int64_t>(format::record_batch::kLength, 0);
    nodes_ = rb.vector(format::record_batch::kNodes, format::kFieldNodeSize);
    buffers_ = rb.vector(format::record_batch::kBuffers, format::kBufferSize);
    // The codec stays at -1 when there is no compression table. With a table, an absent codec
    // reads as 0, so the table's presence is what switches decompression on.
    if (fb::Table c = rb.table(format::record_batch::kCompression)) {
      codec_ = c.scalar<int8_t>(format::body_compression::kCodec, 0);
      method_ = c.scalar<int8_t>(format::body_compression::kMethod, 0);
    }
    mem_ = std::make_shared<BatchMemory>();
    mem_->body = std::move(owner);
  }

  int64_t length() const { return length_; }

  Error checkHeader() const {
    if (buf_.failed()) return flatbufferError(buf_, "record batch");
    if (length_ < 0) return ipcError(lib::format("negative record batch length %d", length_));
    if (length_ > limits_.max_rows)
      return ipcError(lib::format("record batch of %d rows exceeds the limit of %d", length_, limits_.max_rows));
    if (codec_ >= 0 && codec_ != format::kLz4Frame && codec_ != format::kZstd)
      return ipcError(lib::format("unsupported compression codec %d", static_cast<int>(codec_)));
    if (method_ != 0) return ipcError(lib::format("unsupported compression method %d", static_cast<int>(method_)));
    return {};
  }

  // Walks depth first: a field takes one node, then its own buffers, then its children do the
  // same. Nothing in the message labels the entries, so this order is the only link to the schema.
  // A struct of int32 and utf8 uses 3 nodes and 1 + 2 + 3 = 6 buffers, the struct's bitmap coming
  // first.
  Result<ArrayPtr> array(const Field& f, int depth) {
    if (depth > kMaxDepth) return fail(ipcError(lib::format("record batch nests deeper than %d levels", kMaxDepth)));
    if (node_ >= nodes_.size())
      return fail(ipcError(lib::format("record batch has %d field nodes, fewer than its schema needs",
                                       static_cast<int64_t>(nodes_.size()))));
    auto a = std::make_shared<ArrayData>();
    a->type = f.type;
    a->length = nodes_.scalar<int64_t>(node_, 0);
    a->null_count = nodes_.scalar<int64_t>(node_, 8);
    ++node_;
    if (a->length < 0 || a->null_count < 0)
      return fail(
          ipcError(lib::format("field %q: negative length %d or null count %d", f.name, a->length, a->null_count)));
    // Lengths are summed over nested arrays too, and the sum is compared with the size of the body
    // in checkDone(). Checking for overflow here keeps a huge length from wrapping the total back
    // to something small.
    if (__builtin_add_overflow(values_, a->length, &values_))
      return fail(ipcError(lib::format("field %q: length %d overflows", f.name, a->length)));
    const DataType& t = *f.type;
    // The null type has no buffers in the message, so it returns before the buffer cursor moves.
    // Taking one here would shift the buffers of the fields that follow.
    if (t.id == TypeId::Null) {
      a->null_count = a->length;  // every slot is null, whatever was sent
      a->owner = mem_;
      return ArrayPtr(a);
    }
    // Two is the common case: a validity bitmap plus one buffer of values, offsets or dictionary
    // indices.
    size_t n_buffers = 2;
    switch (t.id) {
      // Variable-length values need a bitmap, offsets and the bytes themselves.
      case TypeId::Utf8:
      case TypeId::LargeUtf8:
      case TypeId::Binary:
      case TypeId::LargeBinary:
        n_buffers = 3;
        break;
      // These have a bitmap only; their contents are in the children.
      case TypeId::Struct:
      case TypeId::FixedSizeList:
        n_buffers = 1;
        break;
      default:
        break;
    }
    for (size_t k = 0; k < n_buffers; ++k) {
      auto b = nextBuffer(f);
      if (!b) return fail(b.error());
      a->buffers.push_back(*b);
    }
    // The buffer is still read above, so the cursor stays in step, and only then dropped.
    if (a->null_count == 0) a->buffers[0] = Buffer{};  // an unused bitmap may be any size
    for (const Field& c : t.children) {
      auto child = array(c, depth + 1);
      if (!child) return child;
      a->children.push_back(std::move(*child));
    }
    // The array built so far holds indices. It takes the dictionary that is current now, so a
    // later replacement or delta, which puts a different array in the map, leaves this batch with
    // the values it was sent with.
    if (t.id == TypeId::Dictionary) {
      auto it = dicts_.find(f.dictionary_id);
      if (it == dicts_.end())
        return fail(ipcError(lib::format("field %q: no dictionary batch for dictionary id %d before the record batch",
                                         f.name, f.dictionary_id)));
      a->dictionary = it->second;
    }
    a->owner = mem_;
    return ArrayPtr(a);
  }

  // Whether every node and buffer was used and the values fit the body.
  Error checkDone() const {
    // array() already fails when nodes run out, so a difference here means some were left over, a
    // sign that message and schema do not match. The same goes for the buffers below.
    if (node_ != nodes_.size())
      return ipcError(lib::format("record batch has %d field nodes, its schema needs %d",
                                  static_cast<int64_t>(nodes_.size()), static_cast<int64_t>(node_)));
    if (buffer_ != buffers_.size())
      return ipcError(lib::format("record batch has %d buffers, its schema needs %d",
                                  static_cast<int64_t>(buffers_.size()), static_cast<int64_t>(buffer_)));
    // For a 1000-byte body with nothing decompressed the bound is 16777216 + 8000 = 16785216
    // values. It stops a tiny message from claiming billions of rows through columns that occupy
    // no bytes.
    const int64_t room = kFreeValues + 8 * (static_cast<int64_t>(body_.size()) + decompressed_);
    if (values_ > room)
      return ipcError(lib::format("record batch claims %d values, more than its %d body bytes can hold", values_,
                                  static_cast<int64_t>(body_.size()) + decompressed_));
    return {};
  }

 private:
  // Takes the next buffer in order and returns a view of its bytes, either in the body or in a
  // decompressed copy kept by mem_. An empty buffer gets a null pointer.
  Result<Buffer> nextBuffer(const Field& f) {
    if (buffer_ >= buffers_.size())
      return fail(ipcError(lib::format("record batch has %d buffers, fewer than its schema needs",
                                       static_cast<int64_t>(buffers_.size()))));
    const int64_t offset = buffers_.scalar<int64_t>(buffer_, 0);
    const int64_t length = buffers_.scalar<int64_t>(buffer_, 8);
    const uint32_t index = buffer_++;
    const auto body_size = static_cast<int64_t>(body_.size());
    // Written as a subtraction because offset + length could overflow; offset is known to be at
    // most body_size by then. In a 100-byte body, offset 96 with length 8 fails since only 4 bytes
    // remain.
    if (offset < 0 || length < 0 || offset > body_size || length > body_size - offset)
      return fail(ipcError(lib::format("field %q: buffer %d (offset %d, length %d) lies outside the %d-byte body",
                                       f.name, static_cast<int64_t>(index), offset, length, body_size)));
    const auto* p = reinterpret_cast<const uint8_t*>(body_.data()) + offset;
    // An empty buffer carries no length prefix even in a compressed batch, so it must be handled
    // before the prefix is required.
    if (codec_ < 0 || length == 0) return Buffer{length ? p : nullptr, length};
    if (length < 8)
      return fail(ipcError(lib::format("field %q: compressed buffer %d is shorter than its length prefix", f.name,
                                       static_cast<int64_t>(index))));
    // Copied out rather than read through a cast, because the offset is not required to be
    // aligned.
    int64_t raw;
    std::memcpy(&raw, p, 8);
    // The bytes after the prefix are used in place. They are already part of the body, so they do
    // not count towards decompressed_.
    if (raw == -1) return Buffer{length > 8 ? p + 8 : nullptr, length - 8};  // stored uncompressed
    // The limit covers all buffers of the batch together, and it is checked before any output is
    // produced. With a limit of 100 and 70 already used, a declared size of 40 is refused because
    // 30 are left.
    if (raw < 0 || raw > limits_.max_decompressed_bytes - decompressed_)
      return fail(ipcError(lib::format("field %q: buffer %d declares %d uncompressed bytes, beyond the limit of %d",
                                       f.name, static_cast<int64_t>(index), raw, limits_.max_decompressed_bytes)));
    auto out = decompress(codec_,
                          std::string_view(reinterpret_cast<const char*>(p + 8), static_cast<size_t>(length - 8)), raw);
    if (!out)
      return fail(Error::wrap(
          lib::format("arrow/ipc: field %q: buffer %d: %s", f.name, static_cast<int64_t>(index), out.error().text()),
          out.error()));
    decompressed_ += raw;
    // The view must be taken from the string in its final place, not from the result it is moved
    // out of.
    mem_->decompressed.push_back(std::make_unique<std::string>(std::move(*out)));
    const std::string& s = *mem_->decompressed.back();
    return Buffer{s.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.data()), static_cast<int64_t>(s.size())};
  }

  const fb::Buffer& buf_;
  std::string_view body_;
  const std::map<int64_t, ArrayPtr>& dicts_;
  const ReadLimits& limits_;
  std::shared_ptr<BatchMemory> mem_;
  int64_t length_ = 0;
  fb::Vector nodes_, buffers_;
  // Negative means the body is not compressed.
  int8_t codec_ = -1;
  int8_t method_ = 0;
  uint32_t node_ = 0;
  uint32_t buffer_ = 0;
  int64_t values_ = 0;
  int64_t decompressed_ = 0;
};

}  // namespace

// What has to be remembered between messages. The schema message sets the schema and the value
// types of its dictionaries, dictionary batches fill in the values, and record batches read all of
// it.
struct Decoder::State {
  ReadLimits limits;
  std::shared_ptr<const Schema> schema;
  std::map<int64_t, Field> dictionary_fields;  // id -> the encoded field's values
  // The current values for each id; an id is missing until its first dictionary batch has been
  // read.
  std::map<int64_t, ArrayPtr> dictionaries;

  Error readSchema(const fb::Buffer& buf, const fb::Table& t) {
    // Batches already handed out and the dictionaries are tied to the first schema, so it cannot
    // be replaced midway.
    if (schema) return ipcError("a second schema message in the stream");
    if (!t) return flatbufferError(buf, "schema");
    if (t.scalar<int16_t>(format::schema::kEndianness, 0) != 0)
      return ipcError("big-endian Arrow data is not supported");
    auto s = std::make_shared<Schema>();
    // One parser for all top-level fields, so that the field limit applies to their sum.
    SchemaParser parser(buf, dictionary_fields);
    const fb::Vector fields = t.vector(format::schema::kFields, 4);
    for (uint32_t i = 0; i < fields.size(); ++i) {
      fb::Table f = fields.table(i);
      if (!f) return flatbufferError(buf, "schema");
      auto r = parser.field(f, 0);
      if (!r) return r.error();
      s->fields.push_back(std::move(*r));
    }
    const fb::Vector meta = t.vector(format::schema::kCustomMetadata, 4);
    for (uint32_t i = 0; i < meta.size(); ++i) {
      fb::Table kv = meta.table(i);
      s->metadata.emplace_back(kv.string(format::key_value::kKey), kv.string(format::key_value::kValue));
    }
    if (buf.failed()) return flatbufferError(buf, "schema");
    // Set last, so a schema that fails to parse is not visible to callers and batches are still
    // refused.
    schema = std::move(s);
    return {};
  }

  // The order of checks matters: header limits first, then the walk, then leftover counts, and
  // only then the comparison of lengths and validate() on finished arrays.
  Result<std::shared_ptr<const RecordBatch>> readBatch(const fb::Buffer& buf, const fb::Table& t, std::string_view body,
                                                       std::shared_ptr<const void> owner) {
    if (!schema) return fail(ipcError("record batch before the schema"));
    if (!t) return fail(flatbufferError(buf, "record batch"));
    BatchWalker w(buf, t, body, dictionaries, limits, std::move(owner));
    if (Error e = w.checkHeader()) return fail(e);
    auto batch = std::make_shared<RecordBatch>();
    batch->schema = schema;
    // Taken from the header, so a schema without columns still yields a batch with its row count.
    batch->num_rows = w.length();
    for (const Field& f : schema->fields) {
      auto a = w.array(f, 0);
      if (!a) return fail(a.error());
      batch->columns.push_back(std::move(*a));
    }
    if (Error e = w.checkDone()) return fail(e);
    for (size_t i = 0; i < batch->columns.size(); ++i) {
      const ArrayData& a = *batch->columns[i];
      if (a.length != batch->num_rows)
        return fail(ipcError(lib::format("column %d (%q) has %d rows, the record batch %d", static_cast<int64_t>(i),
                                         schema->fields[i].name, a.length, batch->num_rows)));
      if (Error e = validate(a))
        return fail(Error::wrap(
            lib::format("arrow/ipc: column %d (%q): %s", static_cast<int64_t>(i), schema->fields[i].name, e.text()),
            e));
    }
    return std::shared_ptr<const RecordBatch>(std::move(batch));
  }

  // Decodes a batch with a single column, the dictionary's values, and stores it under its id. The
  // map is changed only at the end, so a batch that fails leaves the earlier values in place.
  Error readDictionary(const fb::Buffer& buf, const fb::Table& t, std::string_view body,
                       std::shared_ptr<const void> owner) {
    if (!schema) return ipcError("dictionary batch before the schema");
    if (!t) return flatbufferError(buf, "dictionary batch");
    const int64_t id = t.scalar<int64_t>(format::dictionary_batch::kId, 0);
    const bool delta = t.boolean(format::dictionary_batch::kIsDelta, false);
    const fb::Table data = t.table(format::dictionary_batch::kData);
    if (buf.failed()) return flatbufferError(buf, "dictionary batch");
    auto it = dictionary_fields.find(id);
    if (it == dictionary_fields.end()) return ipcError(lib::format("dictionary batch for unknown id %d", id));
    if (!data) return ipcError(lib::format("dictionary batch %d without data", id));
    // The walker gets the known dictionaries as well, since the values may contain fields that are
    // themselves dictionary-encoded. Those inner dictionaries must have arrived earlier.
    BatchWalker w(buf, data, body, dictionaries, limits, std::move(owner));
    if (Error e = w.checkHeader()) return e;
    auto a = w.array(it->second, 0);
    if (!a) return a.error();
    if (Error e = w.checkDone()) return e;
    if ((*a)->length != w.length())
      return ipcError(lib::format("dictionary %d has %d values, its batch says %d", id, (*a)->length, w.length()));
    if (Error e = validate(**a)) return Error::wrap(lib::format("arrow/ipc: dictionary %d: %s", id, e.text()), e);
    // A delta appends. With 3 values stored and 2 sent, the result has 5, and the indices 0 to 2
    // keep their meaning. Without the flag the new values replace the old ones entirely.
    if (delta) {
      auto old = dictionaries.find(id);
      if (old == dictionaries.end()) return ipcError(lib::format("delta for dictionary %d before its first batch", id));
      auto merged = concatenate(*old->second, **a);
      if (!merged)
        return Error::wrap(lib::format("arrow/ipc: dictionary %d: %s", id, merged.error().text()), merged.error());
      old->second = std::move(*merged);
    } else {
      dictionaries[id] = std::move(*a);
    }
    return {};
  }
};

Decoder::Decoder(ReadLimits limits) : s_(std::make_unique<State>()) { s_->limits = limits; }
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

// Null until a schema message has been decoded.
const std::shared_ptr<const Schema>& Decoder::schema() const { return s_->schema; }

Result<std::shared_ptr<const RecordBatch>> Decoder::decode(std::string_view header, std::string body) {
  auto owned = std::make_shared<const std::string>(std::move(body));
  // The view has to be taken after the move into the shared string, because a short string's
  // characters change address when it is moved. Passing on the pointer afterwards does not move
  // the string itself.
  std::string_view view(*owned);
  return decode(header, view, std::move(owned));
}

// Decodes one message and passes it to the state. A null result without an error means that a
// schema or dictionary was taken in and there is no batch to return. The owner must keep body's
// bytes alive, as the arrays point into them.
Result<std::shared_ptr<const RecordBatch>> Decoder::decode(std::string_view header, std::string_view body,
                                                           std::shared_ptr<const void> owner) {
  fb::Buffer buf(header);
  fb::Table msg = fb::Table::root(buf);
  if (!msg) return fail(flatbufferError(buf, "message"));
  const int16_t version = msg.scalar<int16_t>(format::message::kVersion, 0);
  const uint8_t type = msg.scalar<uint8_t>(format::message::kHeaderType, 0);
  const int64_t body_length = msg.scalar<int64_t>(format::message::kBodyLength, 0);
  const fb::Table h = msg.table(format::message::kHeader);
  if (buf.failed()) return fail(flatbufferError(buf, "message"));
  // The stored version counts from zero, hence the + 1 in the message: a stored 2 is reported as
  // version 3.
  if (version < format::kV4 || version > format::kV5)
    return fail(ipcError(lib::format("unsupported metadata version %d", static_cast<int>(version) + 1)));
  if (body_length < 0 || body_length > static_cast<int64_t>(body.size()))
    return fail(ipcError(
        lib::format("message body is %d bytes, its header says %d", static_cast<int64_t>(body.size()), body_length)));
  // Bytes beyond the declared length are tolerated but cut off, so that buffers cannot lie in them
  // and they do not raise the bound on values.
  body = body.substr(0, static_cast<size_t>(body_length));
  switch (type) {
    case format::kHeaderSchema:
      if (Error e = s_->readSchema(buf, h)) return fail(e);
      return nullptr;
    case format::kHeaderDictionaryBatch:
      if (Error e = s_->readDictionary(buf, h, body, std::move(owner))) return fail(e);
      return nullptr;
    case format::kHeaderRecordBatch:
      return s_->readBatch(buf, h, body, std::move(owner));
    default:
      return fail(ipcError(lib::format("unsupported message type %d", static_cast<int>(type))));
  }
}

// ---------------------------------------------------------------- framing

namespace {

// One encapsulated message at `pos`: its header and body, and where the next
// one starts. An end-of-stream marker (or the end of the bytes) gives nullopt.
struct Framed {
  // Both views point into the caller's bytes and own nothing.
  std::string_view header;
  std::string_view body;
  size_t next;
};

// With a continuation marker at 0 and a length of 248, the header covers bytes 8 to 255; a body of
// 1024 bytes then ends at 1280, which is next. The position must not exceed the size, or the
// subtractions below would wrap; next keeps to that because the body is checked against what is
// left.
Result<std::optional<Framed>> readFramed(std::string_view bytes, size_t pos) {
  if (pos == bytes.size()) return std::nullopt;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  if (bytes.size() - pos < 4)
    return fail(ipcError(lib::format("truncated message prefix at byte %d", static_cast<int64_t>(pos))));
  size_t p = pos + 4;
  uint32_t len = u32(pos);
  // The marker is optional: without it the first four bytes are the length itself, and the header
  // starts 4 bytes in instead of 8.
  if (len == format::kContinuation) {
    if (bytes.size() - p < 4)
      return fail(ipcError(lib::format("truncated message length at byte %d", static_cast<int64_t>(p))));
    len = u32(p);
    p += 4;
  }
  // A zero length ends the stream in both forms, with or without the marker, and whatever follows
  // is ignored.
  if (len == 0) return std::nullopt;
  if (static_cast<int32_t>(len) < 0)
    return fail(ipcError(lib::format("negative metadata length %d at byte %d",
                                     static_cast<int64_t>(static_cast<int32_t>(len)), static_cast<int64_t>(pos))));
  if (len > bytes.size() - p)
    return fail(ipcError(lib::format("metadata of %d bytes at byte %d runs past the end of the stream (%d bytes left)",
                                     static_cast<int64_t>(len), static_cast<int64_t>(p),
                                     static_cast<int64_t>(bytes.size() - p))));
  std::string_view header = bytes.substr(p, len);
  p += len;
  // The body's length is recorded only inside the header, so the header has to be opened here just
  // to find where the message ends. Decoder::decode() parses it again.
  fb::Buffer buf(header);
  fb::Table msg = fb::Table::root(buf);
  const int64_t body_length = msg ? msg.scalar<int64_t>(format::message::kBodyLength, 0) : 0;
  if (!msg || buf.failed()) return fail(flatbufferError(buf, "message"));
  if (body_length < 0 || static_cast<uint64_t>(body_length) > bytes.size() - p)
    return fail(
        ipcError(lib::format("message body of %d bytes at byte %d runs past the end of the stream (%d bytes left)",
                             body_length, static_cast<int64_t>(p), static_cast<int64_t>(bytes.size() - p))));
  return Framed{header, bytes.substr(p, static_cast<size_t>(body_length)), p + static_cast<size_t>(body_length)};
}

}  // namespace

// A null pointer is treated as an empty stream, so bytes_ can be dereferenced everywhere else.
StreamReader::StreamReader(std::shared_ptr<const std::string> bytes, ReadLimits limits)
    : bytes_(bytes ? std::move(bytes) : std::make_shared<const std::string>()), decoder_(limits) {}

// Reads the first message on the first call and returns the stored schema afterwards. The position
// moves only after a successful decode, so a call after an error meets the same message again.
Result<std::shared_ptr<const Schema>> StreamReader::schema() {
  if (decoder_.schema()) return decoder_.schema();
  if (ended_) return fail(ipcError("stream ended before its schema"));
  auto m = readFramed(*bytes_, pos_);
  if (!m) return fail(m.error());
  if (!*m) {
    ended_ = true;
    return fail(ipcError("stream ended before its schema"));
  }
  auto r = decoder_.decode((*m)->header, (*m)->body, bytes_);
  if (!r) return fail(r.error());
  pos_ = (*m)->next;
  if (!decoder_.schema()) return fail(ipcError("stream does not begin with a schema"));
  return decoder_.schema();
}

// Asking for the schema first lets callers skip schema(). The loop then takes in dictionary
// batches until a record batch turns up; a null result means the end of the stream, and further
// calls keep returning it.
Result<std::shared_ptr<const RecordBatch>> StreamReader::next() {
  if (auto s = schema(); !s) return fail(s.error());
  while (!ended_) {
    auto m = readFramed(*bytes_, pos_);
    if (!m) return fail(m.error());
    if (!*m) {
      ended_ = true;
      break;
    }
    // The shared stream is passed as owner, so a batch keeps the entire stream in memory for as
    // long as its arrays live, even after the reader is gone.
    auto r = decoder_.decode((*m)->header, (*m)->body, bytes_);
    if (!r) return fail(r.error());
    pos_ = (*m)->next;
    if (*r) return *r;
  }
  return nullptr;
}

// Reads one framed message and ignores the bytes after it.
Result<std::shared_ptr<const Schema>> readSchema(std::string_view encapsulated) {
  auto m = readFramed(encapsulated, 0);
  if (!m) return fail(m.error());
  if (!*m) return fail(ipcError("no schema message"));
  Decoder d;
  fb::Buffer buf((*m)->header);
  fb::Table msg = fb::Table::root(buf);
  // Checked before decoding, as the decoder would otherwise report a batch that came before its
  // schema, which says less to someone who passed the wrong message.
  if (msg && msg.scalar<uint8_t>(format::message::kHeaderType, 0) != format::kHeaderSchema)
    return fail(ipcError("the message is not a schema"));
  auto r = d.decode((*m)->header, (*m)->body, nullptr);
  if (!r) return fail(r.error());
  return d.schema();
}

}  // namespace lib::arrow::ipc
