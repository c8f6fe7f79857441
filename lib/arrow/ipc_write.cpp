// Writing side of the IPC format: schema, record batch and dictionary batch
// messages, and the stream framing.
#include <algorithm>
#include <functional>
#include <set>

#include "lib/arrow/compression.h"
#include "lib/arrow/flatbuf.h"
#include "lib/arrow/ipc.h"
#include "lib/arrow/ipc_format.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace lib::arrow::ipc {

namespace {

using fb::Builder;
using format::Tag;

int16_t versionOf(const WriteOptions& o) { return o.metadata_version == 4 ? format::kV4 : format::kV5; }

// ---------------------------------------------------------------- schema

struct TypeTable {
  // A FlatBuffers union takes two fields in its parent: the tag saying which type it is and the
  // table itself. SchemaWriter::field needs both, so they are returned together.
  Tag tag;
  Builder::Ref table;
};

// Slot 0 is the bit width, slot 1 the sign: an Int16 gives 16 and 1, a UInt8 gives 8 and 0.
// Dictionary index types are described by the same table.
Builder::Ref intTable(Builder& b, const DataType& t) {
  const int32_t bits = fixedWidth(t) * 8;
  return b.table({Builder::scalar<int32_t>(0, bits), Builder::scalar<uint8_t>(1, isSignedInteger(t.id) ? 1 : 0)});
}

// Describes the type's own parameters; SchemaWriter::field adds the children. The first argument
// of each scalar or ref is a slot number, so slots and integer widths must match the Arrow schema.
// Types without parameters still get an empty table for the union to point to.
TypeTable typeTable(Builder& b, const DataType& t) {
  const auto unit = static_cast<int16_t>(t.unit);
  switch (t.id) {
    case TypeId::Null:
      return {Tag::Null, b.table({})};
    case TypeId::Bool:
      return {Tag::Bool, b.table({})};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return {Tag::Int, intTable(b, t)};
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
      return {Tag::FloatingPoint,
              b.table({Builder::scalar<int16_t>(0, static_cast<int16_t>(t.id == TypeId::Float16   ? 0
                                                                        : t.id == TypeId::Float32 ? 1
                                                                                                  : 2))})};
    case TypeId::Utf8:
      return {Tag::Utf8, b.table({})};
    case TypeId::LargeUtf8:
      return {Tag::LargeUtf8, b.table({})};
    case TypeId::Binary:
      return {Tag::Binary, b.table({})};
    case TypeId::LargeBinary:
      return {Tag::LargeBinary, b.table({})};
    case TypeId::FixedSizeBinary:
      return {Tag::FixedSizeBinary, b.table({Builder::scalar<int32_t>(0, t.byte_width)})};
    case TypeId::Date32:
    case TypeId::Date64:
      return {Tag::Date, b.table({Builder::scalar<int16_t>(0, t.id == TypeId::Date32 ? 0 : 1)})};
    case TypeId::Time32:
    case TypeId::Time64:
      return {Tag::Time, b.table({Builder::scalar<int16_t>(0, unit),
                                  Builder::scalar<int32_t>(1, t.id == TypeId::Time32 ? 32 : 64)})};
    case TypeId::Timestamp: {
      std::vector<Builder::Field> f = {Builder::scalar<int16_t>(0, unit)};
      if (!t.timezone.empty()) f.push_back(Builder::ref(1, b.string(t.timezone)));
      return {Tag::Timestamp, b.table(std::move(f))};
    }
    case TypeId::Duration:
      return {Tag::Duration, b.table({Builder::scalar<int16_t>(0, unit)})};
    case TypeId::IntervalMonths:
    case TypeId::IntervalDayTime:
    case TypeId::IntervalMonthDayNano:
      return {Tag::Interval,
              b.table({Builder::scalar<int16_t>(0, static_cast<int16_t>(t.id == TypeId::IntervalMonths    ? 0
                                                                        : t.id == TypeId::IntervalDayTime ? 1
                                                                                                          : 2))})};
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return {Tag::Decimal, b.table({Builder::scalar<int32_t>(0, t.precision), Builder::scalar<int32_t>(1, t.scale),
                                     Builder::scalar<int32_t>(2, fixedWidth(t) * 8)})};
    case TypeId::List:
      return {Tag::List, b.table({})};
    case TypeId::LargeList:
      return {Tag::LargeList, b.table({})};
    case TypeId::FixedSizeList:
      return {Tag::FixedSizeList, b.table({Builder::scalar<int32_t>(0, t.list_size)})};
    case TypeId::Struct:
      return {Tag::Struct, b.table({})};
    case TypeId::Map:
      return {Tag::Map, b.table({Builder::scalar<uint8_t>(0, t.keys_sorted ? 1 : 0)})};
    case TypeId::Dictionary:
      break;  // handled by the field
  }
  return {Tag::None, b.table({})};
}

Builder::Ref metadataVector(Builder& b, const KeyValues& kv) {
  std::vector<Builder::Ref> refs;
  for (const auto& [k, v] : kv)
    refs.push_back(b.table(
        {Builder::ref(format::key_value::kKey, b.string(k)), Builder::ref(format::key_value::kValue, b.string(v))}));
  return b.tableVector(std::move(refs));
}

// Fields are visited depth first, a dictionary-encoded field before the
// fields inside its values; dictionary ids follow that order.
void visitDictionaryFields(const Field& f, const std::function<void(const Field&)>& fn) {
  // The position in this walk ties a dictionary to its id: ids_ is filled in this order, and
  // SchemaWriter::field and Writer::batchMessages step through it with their own counters, so a
  // change of order has to be made in all three. A dictionary whose struct values hold another
  // dictionary, followed by a third dictionary column, gives positions 0, 1 and 2.
  if (!f.type) return;
  if (f.type->id == TypeId::Dictionary) {
    fn(f);
    if (f.type->value_type)
      for (const Field& c : f.type->value_type->children) visitDictionaryFields(c, fn);
    return;
  }
  for (const Field& c : f.type->children) visitDictionaryFields(c, fn);
}

// Writes the fields of one schema, depth first. One instance must serve all top-level fields in
// order, because next_ runs on from field to field. It keeps references, so the builder and the id
// list have to outlive it.
class SchemaWriter {
 public:
  SchemaWriter(Builder& b, const std::vector<int64_t>& ids) : b_(b), ids_(ids) {}

  Builder::Ref field(const Field& f) {
    std::vector<Builder::Field> out;
    const DataType* t = f.type.get();
    if (t->id == TypeId::Dictionary) {
      const int64_t id = next_ < ids_.size() ? ids_[next_++] : 0;
      Builder::Ref enc = b_.table({Builder::scalar<int64_t>(format::dictionary_encoding::kId, id),
                                   Builder::ref(format::dictionary_encoding::kIndexType, intTable(b_, *t->index_type)),
                                   Builder::scalar<uint8_t>(format::dictionary_encoding::kIsOrdered, t->ordered)});
      out.push_back(Builder::ref(format::field::kDictionary, enc));
      // From here on the field is described by its value type. A dictionary of utf8 with int16
      // indices thus appears as a Utf8 field whose dictionary entry holds the id and a signed
      // 16-bit index type.
      t = t->value_type.get();
    }
    std::vector<Builder::Ref> children;
    for (const Field& c : t->children) children.push_back(field(c));
    TypeTable tt = typeTable(b_, *t);
    out.push_back(Builder::ref(format::field::kName, b_.string(f.name)));
    out.push_back(Builder::scalar<uint8_t>(format::field::kNullable, f.nullable ? 1 : 0));
    out.push_back(Builder::scalar<uint8_t>(format::field::kTypeType, static_cast<uint8_t>(tt.tag)));
    out.push_back(Builder::ref(format::field::kType, tt.table));
    out.push_back(Builder::ref(format::field::kChildren, b_.tableVector(std::move(children))));
    if (!f.metadata.empty())
      out.push_back(Builder::ref(format::field::kCustomMetadata, metadataVector(b_, f.metadata)));
    return b_.table(std::move(out));
  }

 private:
  Builder& b_;
  const std::vector<int64_t>& ids_;
  size_t next_ = 0;
};

// Wraps a finished header table in the Message root and finishes the builder, so it has to be the
// last use of b. body_length must count the body's padding, which is why callers take the body
// before they make the header.
std::string messageHeader(Builder& b, const WriteOptions& o, uint8_t type, Builder::Ref header, int64_t body_length) {
  Builder::Ref msg = b.table({Builder::scalar<int16_t>(format::message::kVersion, versionOf(o)),
                              Builder::scalar<uint8_t>(format::message::kHeaderType, type),
                              Builder::ref(format::message::kHeader, header),
                              Builder::scalar<int64_t>(format::message::kBodyLength, body_length)});
  return b.finish(msg);
}

// ---------------------------------------------------------------- batches

int64_t bitmapBytes(int64_t n) { return n / 8 + (n % 8 != 0); }

// Flattens arrays into the three parts of a record batch: nodes_ with length and null count per
// array, buffers_ with offset and length per buffer, and body_ with the bytes. Successive array
// calls append to the same batch; record_batch then describes what was gathered and takeBody hands
// over the bytes.
class BodyWriter {
 public:
  explicit BodyWriter(const WriteOptions& o) : o_(o) {}

  // Order is node, validity, the type's own buffers, then children. Nothing on the wire names a
  // buffer and the reader matches them by position, so an absent validity bitmap still needs its
  // empty entry.
  Error array(const ArrayData& a) {
    // A Null array counts all its rows as null, whatever null_count says, and has no buffers at
    // all, not even a validity entry.
    putNode(a.length, a.type->id == TypeId::Null ? a.length : a.null_count);
    const DataType& t = *a.type;
    if (t.id == TypeId::Null) return {};
    // Without nulls the bitmap is sent as an empty buffer. With them it takes one bit a row,
    // rounded up: 10 rows need 10 / 8 + 1 = 2 bytes.
    if (Error e = put(a.null_count > 0 ? slice(a.buffers[0], bitmapBytes(a.length)) : std::string_view())) return e;
    switch (t.id) {
      case TypeId::Bool:
        return put(slice(a.buffers[1], bitmapBytes(a.length)));
      case TypeId::Utf8:
      case TypeId::Binary:
      case TypeId::LargeUtf8:
      case TypeId::LargeBinary: {
        const int64_t w = (t.id == TypeId::LargeUtf8 || t.id == TypeId::LargeBinary) ? 8 : 4;
        if (Error e = put(offsets(a, w))) return e;
        // The last offset tells how many data bytes are in use; what lies beyond is not sent. One
        // row holding a 9-byte string has offsets 0 and 9, so end is 9. If the offsets buffer is
        // too short for that entry, as an empty array's may be, end stays 0.
        int64_t end = 0;
        if (a.buffers[1].size >= (a.length + 1) * w) {
          if (w == 8) {
            std::memcpy(&end, a.buffers[1].data + a.length * 8, 8);
          } else {
            int32_t e32;
            std::memcpy(&e32, a.buffers[1].data + a.length * 4, 4);
            end = e32;
          }
        }
        return put(slice(a.buffers[2], end));
      }
      case TypeId::List:
      case TypeId::LargeList:
      case TypeId::Map:
        if (Error e = put(offsets(a, t.id == TypeId::LargeList ? 8 : 4))) return e;
        return array(*a.children[0]);
      case TypeId::FixedSizeList:
        return array(*a.children[0]);
      case TypeId::Struct:
        for (const auto& c : a.children)
          if (Error e = array(*c)) return e;
        return {};
      case TypeId::Dictionary:
        // Only the indices belong to the batch; the values travel in a dictionary message.
        return put(slice(a.buffers[1], a.length * fixedWidth(*t.index_type)));
      default:
        return put(slice(a.buffers[1], a.length * fixedWidth(t)));
    }
  }

  // The RecordBatch table for what was written so far.
  Builder::Ref record_batch(Builder& b, int64_t length) const {
    std::vector<Builder::Field> f = {
        Builder::scalar<int64_t>(format::record_batch::kLength, length),
        Builder::ref(format::record_batch::kNodes,
                     b.rawVector(nodes_, static_cast<uint32_t>(nodes_.size() / format::kFieldNodeSize), 8)),
        Builder::ref(format::record_batch::kBuffers,
                     b.rawVector(buffers_, static_cast<uint32_t>(buffers_.size() / format::kBufferSize), 8)),
    };
    // The table's presence marks the body as compressed, so it is left out otherwise. Buffers are
    // compressed one by one, which is method 0.
    if (o_.compression != Compression::None) {
      const int8_t codec = o_.compression == Compression::Lz4Frame ? format::kLz4Frame : format::kZstd;
      f.push_back(Builder::ref(format::record_batch::kCompression,
                               b.table({Builder::scalar<int8_t>(format::body_compression::kCodec, codec),
                                        Builder::scalar<int8_t>(format::body_compression::kMethod, 0)})));
    }
    return b.table(std::move(f));
  }

  std::string takeBody() { return std::move(body_); }
  // Room for a body of about `bytes`, so that large batches are not copied while they grow.
  void reserve(size_t bytes) { body_.reserve(bytes); }

 private:
  // The first n bytes of a buffer; zeros beyond what it holds (an empty
  // array's offsets may have been sent as an empty buffer).
  std::string_view slice(const Buffer& b, int64_t n) {
    if (n <= 0) return {};
    if (b.size >= n) return {reinterpret_cast<const char*>(b.data), static_cast<size_t>(n)};
    // The result points into scratch_, which the next short slice overwrites, so it has to be put
    // into the body first. A utf8 array of no rows asks for (0 + 1) * 4 bytes from an empty buffer
    // and gets four zeros, the single offset 0.
    scratch_.assign(static_cast<size_t>(n), '\0');
    if (b.size > 0) std::memcpy(scratch_.data(), b.data, static_cast<size_t>(b.size));
    return scratch_;
  }
  std::string_view offsets(const ArrayData& a, int64_t w) { return slice(a.buffers[1], (a.length + 1) * w); }

  void putNode(int64_t length, int64_t nulls) {
    nodes_.append(reinterpret_cast<const char*>(&length), 8);
    nodes_.append(reinterpret_cast<const char*>(&nulls), 8);
  }

  // Appends one buffer and its entry. When compressing, the bytes are preceded by their
  // uncompressed size as an 8-byte integer, which lets a reader size its output; an empty buffer
  // gets no such prefix and keeps length 0.
  Error put(std::string_view bytes) {
    const auto offset = static_cast<int64_t>(body_.size());
    if (o_.compression != Compression::None && !bytes.empty()) {
      auto c = compress(o_.compression, bytes);
      if (!c) return Error::wrap("arrow/ipc: " + c.error().text(), c.error());
      const auto raw = static_cast<int64_t>(bytes.size());
      body_.append(reinterpret_cast<const char*>(&raw), 8);
      body_ += *c;
    } else {
      body_ += bytes;
    }
    // Taken before the padding, so the entry gives the true length while the next buffer starts on
    // a multiple of 8: 9 bytes put at offset 24 are recorded as 24 and 9, and the body grows to
    // 40.
    const auto length = static_cast<int64_t>(body_.size()) - offset;
    while (body_.size() % 8 != 0) body_ += '\0';
    buffers_.append(reinterpret_cast<const char*>(&offset), 8);
    buffers_.append(reinterpret_cast<const char*>(&length), 8);
    return {};
  }

  const WriteOptions& o_;
  std::string nodes_;
  std::string buffers_;
  std::string body_;
  std::string scratch_;
};

// The bytes of a batch's buffers with their padding: an uncompressed body
// is at most this (buffers a type does not send only make it larger).
size_t bodyBound(const RecordBatch& batch) {
  // Each buffer counts 8 extra bytes, more than the 7 that padding can add: 12 bytes count as 20
  // and take 16. Dictionary values are not visited, as they go into messages of their own.
  size_t n = 0;
  std::function<void(const ArrayData&)> add = [&](const ArrayData& a) {
    for (const Buffer& b : a.buffers) n += static_cast<size_t>(std::max<int64_t>(b.size, 0)) + 8;
    for (const auto& c : a.children)
      if (c) add(*c);
  };
  for (const auto& c : batch.columns)
    if (c) add(*c);
  return n;
}

}  // namespace

Writer::Writer(std::shared_ptr<const Schema> schema, WriteOptions options)
    : schema_(std::move(schema)), options_(options) {
  // Ids given on the fields are kept when they are all there and distinct;
  // otherwise the writer numbers the dictionaries 0, 1, ... in field order.
  std::vector<int64_t> given;
  std::set<int64_t> seen;
  bool usable = true;
  for (const Field& f : schema_->fields)
    visitDictionaryFields(f, [&](const Field& d) {
      // insert reports false for an id already seen, and one bad id turns usable off for good. It
      // is all or nothing, since numbering just the missing ones could hit a given id: 7 and 3 are
      // kept, 5 and 5 become 0 and 1.
      usable = usable && d.dictionary_id >= 0 && seen.insert(d.dictionary_id).second;
      given.push_back(d.dictionary_id);
    });
  for (size_t i = 0; i < given.size(); ++i) ids_.push_back(usable ? given[i] : static_cast<int64_t>(i));
}

Message Writer::schemaMessage() const {
  Builder b;
  SchemaWriter sw(b, ids_);
  std::vector<Builder::Ref> fields;
  for (const Field& f : schema_->fields) fields.push_back(sw.field(f));
  std::vector<Builder::Field> sf = {Builder::scalar<int16_t>(format::schema::kEndianness, 0),
                                    Builder::ref(format::schema::kFields, b.tableVector(std::move(fields)))};
  if (!schema_->metadata.empty())
    sf.push_back(Builder::ref(format::schema::kCustomMetadata, metadataVector(b, schema_->metadata)));
  Builder::Ref s = b.table(std::move(sf));
  return Message{messageHeader(b, options_, format::kHeaderSchema, s, 0), {}};
}

// Encodes the values as a one-column record batch and wraps it with the id. sent_ is not touched,
// so a dictionary or delta made by calling this directly is unknown to batchMessages.
Result<Message> Writer::dictionaryMessage(int64_t id, const ArrayData& values, bool is_delta) const {
  BodyWriter w(options_);
  if (Error e = w.array(values)) return fail(e);
  Builder b;
  Builder::Ref rb = w.record_batch(b, values.length);
  Builder::Ref db = b.table({Builder::scalar<int64_t>(format::dictionary_batch::kId, id),
                             Builder::ref(format::dictionary_batch::kData, rb),
                             Builder::scalar<uint8_t>(format::dictionary_batch::kIsDelta, is_delta ? 1 : 0)});
  std::string body = w.takeBody();
  std::string header =
      messageHeader(b, options_, format::kHeaderDictionaryBatch, db, static_cast<int64_t>(body.size()));
  return Message{std::move(header), std::move(body)};
}

// Returns the dictionary messages this batch needs, then the record batch as the last element.
// They must reach the reader in this order with none dropped, because sent_ already counts those
// dictionaries as delivered.
Result<std::vector<Message>> Writer::batchMessages(const RecordBatch& batch) {
  if (batch.columns.size() != schema_->fields.size())
    return fail(
        Error(lib::format("arrow/ipc: record batch has %d columns, the schema %d",
                          static_cast<int64_t>(batch.columns.size()), static_cast<int64_t>(schema_->fields.size()))));
  std::vector<Message> out;
  // Dictionaries in the order of their ids' assignment; inner ones (inside
  // dictionary values) are sent before the dictionary that uses them.
  size_t next = 0;
  Error err;
  std::function<void(const Field&, const ArrayData&)> collect = [&](const Field& f, const ArrayData& a) {
    if (err || !f.type) return;
    if (f.type->id == TypeId::Dictionary) {
      const int64_t id = next < ids_.size() ? ids_[next] : -1;
      ++next;
      if (!a.dictionary) {
        err = Error(lib::format("arrow/ipc: field %q has no dictionary", f.name));
        return;
      }
      // Runs before the check below, so that next moves past the inner ids even when this
      // dictionary needs no sending; otherwise later fields would get the wrong ids.
      if (f.type->value_type)
        for (size_t k = 0; k < f.type->value_type->children.size() && k < a.dictionary->children.size(); ++k)
          collect(f.type->value_type->children[k], *a.dictionary->children[k]);
      auto it = sent_.find(id);
      // The test is for the same dictionary object, not for equal values: an equal copy is sent
      // again as a replacement.
      if (it != sent_.end() && it->second == a.dictionary) return;
      auto m = dictionaryMessage(id, *a.dictionary, false);
      if (!m) {
        err = m.error();
        return;
      }
      out.push_back(std::move(*m));
      sent_[id] = a.dictionary;
      return;
    }
    for (size_t k = 0; k < f.type->children.size() && k < a.children.size(); ++k)
      collect(f.type->children[k], *a.children[k]);
  };
  for (size_t i = 0; i < batch.columns.size(); ++i) {
    if (!batch.columns[i]) return fail(Error(lib::format("arrow/ipc: column %d is missing", static_cast<int64_t>(i))));
    collect(schema_->fields[i], *batch.columns[i]);
  }
  if (err) return fail(err);

  BodyWriter w(options_);
  if (options_.compression == Compression::None) w.reserve(bodyBound(batch));
  for (const auto& c : batch.columns)
    if (Error e = w.array(*c)) return fail(e);
  Builder b;
  // The row count comes from the batch, not from a column, so a batch without columns keeps it.
  Builder::Ref rb = w.record_batch(b, batch.num_rows);
  std::string body = w.takeBody();
  std::string header = messageHeader(b, options_, format::kHeaderRecordBatch, rb, static_cast<int64_t>(body.size()));
  out.push_back(Message{std::move(header), std::move(body)});
  return out;
}

void appendFramed(std::string& out, const Message& m, bool legacy) {
  // The prefix counts towards the alignment, so the body starts on a multiple of 8 if out ended on
  // one. A 100-byte header is padded to 104 behind the 8-byte prefix, for 112 in all, while behind
  // the legacy 4-byte one it needs no padding.
  const size_t prefix = legacy ? 4 : 8;
  size_t meta = m.header.size();
  while ((prefix + meta) % 8 != 0) ++meta;
  if (!legacy) out.append("\xFF\xFF\xFF\xFF", 4);
  // The length covers the header and its padding, but not the prefix or the body.
  const auto len = static_cast<int32_t>(meta);
  out.append(reinterpret_cast<const char*>(&len), 4);
  out += m.header;
  out.append(meta - m.header.size(), '\0');
  // The writer pads bodies to 8 bytes and counts the padding in bodyLength.
  out += m.body;
}

void appendEndOfStream(std::string& out, bool legacy) {
  // A metadata length of zero ends the stream, framed like the messages before it: 8 bytes, or 4
  // for legacy.
  if (!legacy) out.append("\xFF\xFF\xFF\xFF", 4);
  out.append(4, '\0');
}

Result<std::string> writeStream(std::shared_ptr<const Schema> schema,
                                const std::vector<std::shared_ptr<const RecordBatch>>& batches, WriteOptions options) {
  // One Writer serves the whole stream, so that a dictionary shared by successive batches is sent
  // once. Batch pointers must not be null. On failure the bytes written so far are discarded.
  Writer w(std::move(schema), options);
  std::string out;
  appendFramed(out, w.schemaMessage());
  for (const auto& batch : batches) {
    auto ms = w.batchMessages(*batch);
    if (!ms) return fail(ms.error());
    for (const auto& m : *ms) appendFramed(out, m);
  }
  appendEndOfStream(out);
  return out;
}

std::string encapsulatedSchema(std::shared_ptr<const Schema> schema) {
  std::string out;
  appendFramed(out, Writer(std::move(schema)).schemaMessage());
  appendEndOfStream(out);
  return out;
}

}  // namespace lib::arrow::ipc
