// Malformed IPC input: every lie a peer can tell (offsets, lengths, counts,
// buffer indexes, types, dictionary ids, framing) must end in an error value
// with a clear text, never a crash or an allocation sized by the lie. Run
// these under the sanitizers too (-DKELDRA_SANITIZE=ON).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/compression.h"
#include "lib/arrow/flatbuf.h"
#include "lib/arrow/ipc.h"
#include "lib/arrow/ipc_format.h"
#include "lib/arrow/test_util.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace lib::arrow::ipc {
namespace {

using fb::Builder;

std::shared_ptr<const Schema> schemaOf(std::vector<Field> fields) {
  auto s = std::make_shared<Schema>();
  s->fields = std::move(fields);
  return s;
}

// Builds one column from what fill appends. A failed finish() is reported with EXPECT and gives
// nullptr, because gtest's ASSERT macros return from the function and so fit only functions
// returning void.
ArrayPtr column(const TypePtr& t, const std::function<void(ArrayBuilder&)>& fill) {
  ArrayBuilder b(t);
  fill(b);
  auto r = b.finish();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : nullptr;
}

// A record batch message taken apart, to be changed and put back together.
struct Parts {
  int64_t length = 0;
  std::vector<std::pair<int64_t, int64_t>> nodes;    // length, null count
  std::vector<std::pair<int64_t, int64_t>> buffers;  // offset, length
  std::string body;
  // Negative means no compression table at all, which putTogether() then leaves out.
  int8_t codec = -1;
  uint8_t header_type = format::kHeaderRecordBatch;
  // The flatbuffer enum value, one below the version it stands for: kV5 is 4, and the value 2 is
  // reported as metadata version 3.
  int16_t version = format::kV5;
};

// Copies the numbers of a record batch header into plain fields without judging them, so that one
// can be changed and putTogether() can write the rest back as it was. The message must be a record
// batch; another header type would be read through the wrong slots.
Parts takeApart(const Message& m) {
  Parts p;
  fb::Buffer buf(m.header);
  fb::Table msg = fb::Table::root(buf);
  fb::Table rb = msg.table(format::message::kHeader);
  p.length = rb.scalar<int64_t>(format::record_batch::kLength, 0);
  // Nodes and buffers are inline 16-byte structs of two int64 values, hence the element size 16
  // and the value offsets 0 and 8.
  fb::Vector nodes = rb.vector(format::record_batch::kNodes, 16);
  for (uint32_t i = 0; i < nodes.size(); ++i)
    p.nodes.emplace_back(nodes.scalar<int64_t>(i, 0), nodes.scalar<int64_t>(i, 8));
  fb::Vector buffers = rb.vector(format::record_batch::kBuffers, 16);
  for (uint32_t i = 0; i < buffers.size(); ++i)
    p.buffers.emplace_back(buffers.scalar<int64_t>(i, 0), buffers.scalar<int64_t>(i, 8));
  // An absent codec field reads as 0, the flatbuffer default, which is LZ4; only an absent table
  // leaves -1.
  if (fb::Table c = rb.table(format::record_batch::kCompression)) p.codec = c.scalar<int8_t>(0, 0);
  p.body = m.body;
  EXPECT_FALSE(buf.failed()) << buf.error();
  return p;
}

// The inverse of takeApart(): writes whatever the parts say, with no check. Only the body length
// cannot be made to lie, as it is taken from the real body; FlightBodyShorterThanItsHeaderSays
// covers that by cutting the body instead. Vectors and tables are finished before the table that
// refers to them, as a flatbuffer is built from the inside out.
Message putTogether(const Parts& p) {
  Builder b;
  std::string nodes, buffers;
  for (auto [x, y] : p.nodes) {
    nodes.append(reinterpret_cast<const char*>(&x), 8);
    nodes.append(reinterpret_cast<const char*>(&y), 8);
  }
  for (auto [x, y] : p.buffers) {
    buffers.append(reinterpret_cast<const char*>(&x), 8);
    buffers.append(reinterpret_cast<const char*>(&y), 8);
  }
  std::vector<Builder::Field> f = {
      Builder::scalar<int64_t>(format::record_batch::kLength, p.length),
      Builder::ref(format::record_batch::kNodes, b.rawVector(nodes, static_cast<uint32_t>(p.nodes.size()), 8)),
      Builder::ref(format::record_batch::kBuffers, b.rawVector(buffers, static_cast<uint32_t>(p.buffers.size()), 8)),
  };
  if (p.codec >= 0)
    f.push_back(Builder::ref(format::record_batch::kCompression, b.table({Builder::scalar<int8_t>(0, p.codec)})));
  Builder::Ref rb = b.table(std::move(f));
  Builder::Ref msg =
      b.table({Builder::scalar<int16_t>(format::message::kVersion, p.version),
               Builder::scalar<uint8_t>(format::message::kHeaderType, p.header_type),
               Builder::ref(format::message::kHeader, rb),
               Builder::scalar<int64_t>(format::message::kBodyLength, static_cast<int64_t>(p.body.size()))});
  return Message{b.finish(msg), p.body};
}

// The error of reading a stream to its end ("" when it reads cleanly).
std::string readError(const std::string& bytes, ReadLimits limits = {}) {
  StreamReader r(std::make_shared<const std::string>(bytes), limits);
  while (true) {
    auto b = r.next();
    if (!b) return b.error().text();
    if (!*b) return "";
  }
}

// Puts the schema in front of the given messages and the end marker behind them. The schema comes
// from a fresh Writer, so dictionary messages made by another Writer match only because both
// number the same schema's dictionaries alike.
std::string stream(const std::shared_ptr<const Schema>& s, const std::vector<Message>& messages) {
  std::string out;
  appendFramed(out, Writer(s).schemaMessage());
  for (const auto& m : messages) appendFramed(out, m);
  appendEndOfStream(out);
  return out;
}

// i: int32 [1, null, 3], s: utf8 ["a", "bc", ""], l: list<int8> [[1], [], [2, 3]]
struct Base {
  std::shared_ptr<const Schema> schema =
      schemaOf({field("i", int32()), field("s", utf8()), field("l", list(field("item", int8())))});
  Parts parts;
  Base() {
    auto i = column(int32(), [](ArrayBuilder& b) { b.appendInt(1), b.appendNull(), b.appendInt(3); });
    auto s = column(utf8(), [](ArrayBuilder& b) { b.appendBytes("a"), b.appendBytes("bc"), b.appendBytes(""); });
    // appendValid() opens a list slot and the child values appended after it belong to that slot,
    // so the offsets come out as 0, 1, 1, 3 over the three child values 1, 2, 3.
    auto l = column(list(field("item", int8())), [](ArrayBuilder& b) {
      b.appendValid(), b.child(0).appendInt(1);
      b.appendValid();
      b.appendValid(), b.child(0).appendInt(2), b.child(0).appendInt(3);
    });
    auto batch = makeBatch(schema, {i, s, l});
    auto ms = Writer(schema).batchMessages(**batch);
    // batchMessages() puts the record batch last, after any dictionaries.
    parts = takeApart(ms->back());
  }
  // Buffers: 0 i.validity 1 i.values 2 s.validity 3 s.offsets 4 s.data 5 l.validity 6 l.offsets
  //          7 item.validity 8 item.values. Nodes: i, s, l, item.
  void setI32(size_t buffer, int k, int32_t v) {
    // Overwrites element k of an int32 buffer in the body. setI32(3, 2, 0), for example, turns the
    // offsets of s from 0, 1, 3, 3 into 0, 1, 0, 3. The buffer entry must still be the original
    // one, as nothing here checks the position.
    std::memcpy(parts.body.data() + parts.buffers[buffer].first + 4 * k, &v, 4);
  }
  std::string bytes() const { return stream(schema, {putTogether(parts)}); }
};

// The other cases rest on this one: without a lie the rebuilt stream reads cleanly, so an error
// there comes from the lie. The counts tie the buffer numbers used by the cases to the layout: 2
// for i, 3 for s, 2 for l and 2 for its item make 9.
TEST(Malformed, BaseStreamIsValid) {
  Base b;
  EXPECT_EQ(readError(b.bytes()), "");
  EXPECT_EQ(b.parts.nodes.size(), 4u);
  EXPECT_EQ(b.parts.buffers.size(), 9u);
}

TEST(Malformed, LyingRecordBatches) {
  struct Case {
    std::string name;
    std::function<void(Base&)> lie;
    // A function, not a string, since some texts quote offsets of the damaged parts; it is called
    // after lie.
    std::function<std::string(const Base&)> want;
  };
  const int64_t body = Base().parts.body.size();
  const Case cases[] = {
      {"buffer past the body",
       [](Base& b) {
         b.parts.buffers[1] = {b.parts.body.size() - 8, 16};
       },
       [&](const Base&) {
         return lib::format("arrow/ipc: field \"i\": buffer 1 (offset %d, length 16) lies outside the %d-byte body",
                            body - 8, body);
       }},
      {"negative buffer length", [](Base& b) { b.parts.buffers[4].second = -1; },
       [&](const Base& b) {
         return lib::format("arrow/ipc: field \"s\": buffer 4 (offset %d, length -1) lies outside the %d-byte body",
                            b.parts.buffers[4].first, body);
       }},
      {"offset plus length overflows",
       [](Base& b) {
         // INT64_MAX - 4 plus 16 does not fit in an int64, so a check that adds the two before
         // comparing would overflow; the range has to be tested without that sum.
         b.parts.buffers[1] = {INT64_MAX - 4, 16};
       },
       [&](const Base&) {
         return lib::format("arrow/ipc: field \"i\": buffer 1 (offset %d, length 16) lies outside the %d-byte body",
                            INT64_MAX - 4, body);
       }},
      {"too few nodes", [](Base& b) { b.parts.nodes.pop_back(); },
       [](const Base&) { return "arrow/ipc: record batch has 3 field nodes, fewer than its schema needs"; }},
      {"too many nodes",
       [](Base& b) {
         b.parts.nodes.push_back({3, 0});
       },
       [](const Base&) { return "arrow/ipc: record batch has 5 field nodes, its schema needs 4"; }},
      {"too few buffers", [](Base& b) { b.parts.buffers.pop_back(); },
       [](const Base&) { return "arrow/ipc: record batch has 8 buffers, fewer than its schema needs"; }},
      {"too many buffers",
       [](Base& b) {
         b.parts.buffers.push_back({0, 0});
       },
       [](const Base&) { return "arrow/ipc: record batch has 10 buffers, its schema needs 9"; }},
      {"negative node length",
       [](Base& b) {
         b.parts.nodes[1] = {-3, 0};
       },
       [](const Base&) { return "arrow/ipc: field \"s\": negative length -3 or null count 0"; }},
      {"null count above the length", [](Base& b) { b.parts.nodes[0].second = 4; },
       [](const Base&) {
         return "arrow/ipc: column 0 (\"i\"): arrow: invalid int32 array: null count 4 outside 0..3";
       }},
      {"validity bitmap missing", [](Base& b) { b.parts.nodes[1].second = 1; },
       [](const Base&) {
         // s has no nulls and so an empty validity buffer. Claiming one null makes the bitmap
         // necessary, and 3 values need at least 1 byte of it.
         return "arrow/ipc: column 1 (\"s\"): arrow: invalid utf8 array: validity bitmap of 0 bytes is too short for 3 "
                "values";
       }},
      {"values too short", [](Base& b) { b.parts.buffers[1].second = 8; },
       [](const Base&) {
         return "arrow/ipc: column 0 (\"i\"): arrow: invalid int32 array: values buffer of 8 bytes is too short for 3 "
                "values";
       }},
      {"offsets too short", [](Base& b) { b.parts.buffers[3].second = 12; },
       [](const Base&) {
         // Three strings need four int32 offsets, one more than there are entries, so 16 bytes; 12
         // would hold only the starts.
         return "arrow/ipc: column 1 (\"s\"): arrow: invalid utf8 array: offsets buffer of 12 bytes is too short for 3 "
                "entries";
       }},
      {"offsets going back", [](Base& b) { b.setI32(3, 2, 0); },
       [](const Base&) {
         return "arrow/ipc: column 1 (\"s\"): arrow: invalid utf8 array: offset 2 (0) is less than the one before (1)";
       }},
      {"last offset past the data", [](Base& b) { b.setI32(3, 3, 100); },
       [](const Base&) {
         return "arrow/ipc: column 1 (\"s\"): arrow: invalid utf8 array: last offset 100 is beyond the data size (3)";
       }},
      {"negative first offset", [](Base& b) { b.setI32(3, 0, -1); },
       [](const Base&) {
         return "arrow/ipc: column 1 (\"s\"): arrow: invalid utf8 array: first offset -1 is negative";
       }},
      {"list offsets past the child", [](Base& b) { b.setI32(6, 3, 4); },
       [](const Base&) {
         // Here the bound is the child's length, not a byte count: the lists hold 3 items and the
         // last offset now says 4.
         return "arrow/ipc: column 2 (\"l\"): arrow: invalid list<item: int8, nullable> array: last offset 4 is beyond "
                "the child length (3)";
       }},
      {"child shorter than its values", [](Base& b) { b.parts.buffers[8].second = 2; },
       [](const Base&) {
         return "arrow/ipc: column 2 (\"l\"): arrow: invalid int8 array: values buffer of 2 bytes is too short for 3 "
                "values";
       }},
      {"column longer than the batch", [](Base& b) { b.parts.length = 2; },
       [](const Base&) { return "arrow/ipc: column 0 (\"i\") has 3 rows, the record batch 2"; }},
      {"negative batch length", [](Base& b) { b.parts.length = -1; },
       [](const Base&) { return "arrow/ipc: negative record batch length -1"; }},
      {"huge row count",
       [](Base& b) {
         // Batch length and nodes are raised together, or the mismatch between them could be
         // reported instead of the limit. 1 << 40 is 1099511627776, far above the default limit of
         // 2147483647 rows.
         b.parts.length = int64_t{1} << 40;
         for (auto& n : b.parts.nodes) n.first = int64_t{1} << 40;
       },
       [](const Base&) { return "arrow/ipc: record batch of 1099511627776 rows exceeds the limit of 2147483647"; }},
      {"huge node under a small batch", [](Base& b) { b.parts.nodes[3].first = int64_t{1} << 50; },
       [&](const Base&) {
         // The total counts every node: 3 rows each for i, s and l make 9, plus the 1 << 50
         // claimed for the list's child. The batch and its top-level columns still agree on 3
         // rows, so comparing those would not expose the claim.
         return lib::format("arrow/ipc: record batch claims %d values, more than its %d body bytes can hold",
                            (int64_t{1} << 50) + 9, body);
       }},
      {"lengths that overflow", [](Base& b) { b.parts.nodes[3].first = INT64_MAX; },
       [](const Base&) { return lib::format("arrow/ipc: field \"item\": length %d overflows", INT64_MAX); }},
      {"unsupported codec", [](Base& b) { b.parts.codec = 5; },
       [](const Base&) { return "arrow/ipc: unsupported compression codec 5"; }},
      {"compressed buffer without its prefix",
       [](Base& b) {
         // A non-empty compressed buffer starts with its uncompressed length as 8 bytes. Under the
         // codec set here the plain validity bitmap of i, buffer 0, is already shorter than that,
         // so the text names it and not the shortened buffer 1.
         b.parts.codec = format::kZstd;
         b.parts.buffers[1].second = 4;
       },
       [](const Base&) { return "arrow/ipc: field \"i\": compressed buffer 0 is shorter than its length prefix"; }},
      {"metadata version 3", [](Base& b) { b.parts.version = 2; },
       [](const Base&) { return "arrow/ipc: unsupported metadata version 3"; }},
      {"tensor message", [](Base& b) { b.parts.header_type = 4; },
       [](const Base&) { return "arrow/ipc: unsupported message type 4"; }},
      {"dictionary header on record batch data", [](Base& b) { b.parts.header_type = format::kHeaderDictionaryBatch; },
       [](const Base&) { return "arrow/ipc: malformed dictionary batch metadata: flatbuffer vtable malformed"; }},
  };
  // In the last case the decoder reads a record batch table as a dictionary batch: slot 1, which
  // it expects to be a table, holds the vector of nodes, so following it as a table fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Base b;
    c.lie(b);
    EXPECT_EQ(readError(b.bytes()), c.want(b));
  }
}

// Compressed buffers whose length prefix lies.
TEST(Malformed, CompressedBuffers) {
  auto schema = schemaOf({field("i", int64())});
  auto col = column(int64(), [](ArrayBuilder& b) {
    // 100 int64 values, 800 bytes uncompressed; the repeating 0, 1, 2 leaves something to
    // compress. There are no nulls, so the cases work on buffer 1, the values.
    for (int k = 0; k < 100; ++k) b.appendInt(k % 3);
  });
  auto batch = makeBatch(schema, {col});
  struct Case {
    std::string name;
    Compression codec;
    std::function<void(Parts&)> lie;
    ReadLimits limits;
    std::string want;
  };
  // Overwrites the 8-byte uncompressed length in front of the compressed values. The true length
  // is 800, so 801 and 799 are wrong by one in each direction.
  auto set_prefix = [](Parts& p, int64_t v) { std::memcpy(p.body.data() + p.buffers[1].first, &v, 8); };
  // The declared length is first held against the reader's limit, which is why 1 << 40 is refused
  // by its number alone. Only a length within the limit gets as far as decompression, where the
  // real output must match it exactly.
  const Case cases[] = {
      {"zstd: more declared than held",
       Compression::Zstd,
       [&](Parts& p) { set_prefix(p, 801); },
       {},
       "arrow/ipc: field \"i\": buffer 1: compressed buffer holds 800 bytes, the header declared 801"},
      {"lz4: less declared than held",
       Compression::Lz4Frame,
       [&](Parts& p) { set_prefix(p, 799); },
       {},
       "arrow/ipc: field \"i\": buffer 1: compressed buffer holds more than the declared 799 bytes"},
      {"zstd: a declared size beyond the limit is refused before decompressing",
       Compression::Zstd,
       [&](Parts& p) { set_prefix(p, int64_t{1} << 40); },
       {},
       "arrow/ipc: field \"i\": buffer 1 declares 1099511627776 uncompressed bytes, beyond the limit of 2147483648"},
      {"lz4: limit of the reader",
       Compression::Lz4Frame,
       [](Parts&) {},
       {.max_decompressed_bytes = 100},
       "arrow/ipc: field \"i\": buffer 1 declares 800 uncompressed bytes, beyond the limit of 100"},
      {"zstd: negative declared size",
       Compression::Zstd,
       [&](Parts& p) { set_prefix(p, -2); },
       {},
       "arrow/ipc: field \"i\": buffer 1 declares -2 uncompressed bytes, beyond the limit of 2147483648"},
      {"zstd: garbage",
       Compression::Zstd,
       [&](Parts& p) { std::memset(p.body.data() + p.buffers[1].first + 8, 0x5A, 8); },
       {},
       "arrow/ipc: field \"i\": buffer 1: Zstandard decompression failed: Unknown frame descriptor"},
      {"lz4: truncated frame",
       Compression::Lz4Frame,
       [&](Parts& p) { p.buffers[1].second -= 6; },
       {},
       "arrow/ipc: field \"i\": buffer 1: LZ4 frame is truncated"},
      {"raw buffer marked -1 is read as it is",
       Compression::Zstd,
       [&](Parts& p) {
         // -1 in the length prefix marks a buffer stored without compression, unlike -2 above,
         // which is refused. The buffer is 8 bytes of prefix and 800 of plain values, 808 in all.
         std::string raw(8, '\0');
         const int64_t minus1 = -1;
         std::memcpy(raw.data(), &minus1, 8);
         for (int k = 0; k < 100; ++k) {
           const int64_t v = k % 3;
           raw.append(reinterpret_cast<const char*>(&v), 8);
         }
         // The new buffer goes behind the old body, so its offset is the body's size before the
         // append; in the other order it would point past the end. The old compressed values stay
         // in the body unused.
         p.buffers[1] = {static_cast<int64_t>(p.body.size()), static_cast<int64_t>(raw.size())};
         p.body += raw;
       },
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ms = Writer(schema, {c.codec, 5}).batchMessages(**batch);
    ASSERT_TRUE(ms.has_value());
    Parts p = takeApart(ms->back());
    c.lie(p);
    EXPECT_EQ(readError(stream(schema, {putTogether(p)}), c.limits), c.want);
  }
}

TEST(Malformed, Dictionaries) {
  auto dict_type = dictionary(int32(), utf8(), false);
  auto schema = schemaOf({field("d", dict_type)});
  auto col = column(dict_type, [](ArrayBuilder& b) {
    b.dictionary().appendBytes("a"), b.dictionary().appendBytes("b");
    b.appendInt(0), b.appendInt(1);
  });
  auto batch = makeBatch(schema, {col});
  Writer w(schema);
  auto ms = w.batchMessages(**batch);
  ASSERT_TRUE(ms.has_value());
  ASSERT_EQ(ms->size(), 2u);
  const Message& dict = (*ms)[0];
  const Message& rec = (*ms)[1];
  ArrayBuilder vb(utf8());
  vb.appendBytes("c");
  auto values = vb.finish();

  Parts bad_index = takeApart(rec);
  const int32_t five = 5;
  // Buffer 1 holds the int32 indexes, so 4 bytes in is slot 1 and the indexes become 0, 5 against
  // a dictionary of two values. The negative case below writes slot 0 instead, giving -1, 1.
  std::memcpy(bad_index.body.data() + bad_index.buffers[1].first + 4, &five, 4);
  Parts negative_index = takeApart(rec);
  const int32_t minus = -1;
  std::memcpy(negative_index.body.data() + negative_index.buffers[1].first, &minus, 4);

  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string want;
  };
  // The writer gave the only dictionary the id 0, so 9 is unknown. In the last case the dictionary
  // batch itself is at fault: it carries a nested record batch, whose int64 column has 2 buffers
  // where the field's utf8 values need 3, and so the text speaks of a record batch.
  const Case cases[] = {
      {"record batch before its dictionary",
       {rec},
       "arrow/ipc: field \"d\": no dictionary batch for dictionary id 0 before the record batch"},
      {"index past the dictionary",
       {dict, putTogether(bad_index)},
       "arrow/ipc: column 0 (\"d\"): arrow: invalid dictionary<values=utf8, indices=int32, ordered=false> array: "
       "index 5 at slot 1 is outside the dictionary of 2 values"},
      {"negative index",
       {dict, putTogether(negative_index)},
       "arrow/ipc: column 0 (\"d\"): arrow: invalid dictionary<values=utf8, indices=int32, ordered=false> array: "
       "index -1 at slot 0 is outside the dictionary of 2 values"},
      {"unknown dictionary id",
       {*w.dictionaryMessage(9, **values, false)},
       "arrow/ipc: dictionary batch for unknown id 9"},
      {"delta before the first dictionary",
       {*w.dictionaryMessage(0, **values, true)},
       "arrow/ipc: delta for dictionary 0 before its first batch"},
      {"dictionary of another type",
       {*w.dictionaryMessage(0, *column(int64(), [](ArrayBuilder& b) { b.appendInt(1); }), false)},
       "arrow/ipc: record batch has 2 buffers, fewer than its schema needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readError(stream(schema, c.messages)), c.want);
  }
}

// ---------------------------------------------------------------- schemas

// A schema message whose one field "x" has the given type tag and type table.
std::string schemaWith(uint8_t tag, std::function<Builder::Ref(Builder&)> typeTable,
                       std::function<std::vector<Builder::Ref>(Builder&)> children = nullptr, int16_t endianness = 0) {
  Builder b;
  // Children are built first because their tables must be complete before the field can refer to
  // them. Without a children function the field gets an empty vector.
  std::vector<Builder::Ref> kids = children ? children(b) : std::vector<Builder::Ref>{};
  Builder::Ref field = b.table(
      {Builder::ref(format::field::kName, b.string("x")), Builder::scalar<uint8_t>(format::field::kNullable, 1),
       Builder::scalar<uint8_t>(format::field::kTypeType, tag), Builder::ref(format::field::kType, typeTable(b)),
       Builder::ref(format::field::kChildren, b.tableVector(kids))});
  Builder::Ref schema = b.table({Builder::scalar<int16_t>(format::schema::kEndianness, endianness),
                                 Builder::ref(format::schema::kFields, b.tableVector({field}))});
  Builder::Ref msg = b.table({Builder::scalar<int16_t>(format::message::kVersion, format::kV5),
                              Builder::scalar<uint8_t>(format::message::kHeaderType, format::kHeaderSchema),
                              Builder::ref(format::message::kHeader, schema),
                              Builder::scalar<int64_t>(format::message::kBodyLength, 0)});
  // No batch follows, so a schema that is accepted reads to the end and gives "", and a refusal
  // can come only from the schema message.
  std::string out;
  appendFramed(out, Message{b.finish(msg), {}});
  appendEndOfStream(out);
  return out;
}

// With no field set, the reader sees the default of each slot, so this serves both for types
// without parameters and for the default variant, as with the union that is read as sparse.
Builder::Ref emptyTable(Builder& b) { return b.table({}); }

TEST(Malformed, Schemas) {
  // One child "c" of type tag 1, the null type, which needs no parameters, so it gives the parent
  // a child without adding anything else that could be refused.
  auto int_child = [](Builder& b) {
    return std::vector<Builder::Ref>{b.table({Builder::ref(format::field::kName, b.string("c")),
                                              Builder::scalar<uint8_t>(format::field::kTypeType, 1),
                                              Builder::ref(format::field::kType, b.table({}))})};
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // The first number is the type tag of format::Tag; the numbers inside the tables are slot and
  // value of that type's own table. Slots left out keep their defaults, so the decimal with
  // precision 0 and no bit width is reported as decimal128.
  const Case cases[] = {
      {"unknown type tag", schemaWith(99, emptyTable), "arrow/ipc: unsupported Arrow type tag 99 (field \"x\")"},
      {"no type", schemaWith(0, emptyTable), "arrow/ipc: unsupported Arrow type tag 0 (field \"x\")"},
      {"string view", schemaWith(24, emptyTable), "arrow/ipc: unsupported Arrow type string_view (field \"x\")"},
      {"binary view", schemaWith(23, emptyTable), "arrow/ipc: unsupported Arrow type binary_view (field \"x\")"},
      {"list view", schemaWith(25, emptyTable, int_child), "arrow/ipc: unsupported Arrow type list_view (field \"x\")"},
      {"large list view", schemaWith(26, emptyTable, int_child),
       "arrow/ipc: unsupported Arrow type large_list_view (field \"x\")"},
      {"sparse union", schemaWith(14, emptyTable, int_child),
       "arrow/ipc: unsupported Arrow type sparse_union (field \"x\")"},
      {"dense union",
       schemaWith(
           14, [](Builder& b) { return b.table({Builder::scalar<int16_t>(0, 1)}); }, int_child),
       "arrow/ipc: unsupported Arrow type dense_union (field \"x\")"},
      {"run-end encoded", schemaWith(22, emptyTable, int_child),
       "arrow/ipc: unsupported Arrow type run_end_encoded (field \"x\")"},
      {"integer of 7 bits", schemaWith(2, [](Builder& b) { return b.table({Builder::scalar<int32_t>(0, 7)}); }),
       "arrow/ipc: field \"x\": arrow/ipc: invalid integer bit width 7"},
      {"integer without its table", schemaWith(2, [](Builder& b) { return b.string("not a table"); }),
       "arrow/ipc: malformed schema metadata: flatbuffer vtable malformed"},
      {"float precision 3", schemaWith(3, [](Builder& b) { return b.table({Builder::scalar<int16_t>(0, 3)}); }),
       "arrow/ipc: field \"x\": invalid floating point precision 3"},
      {"decimal precision 0", schemaWith(7, [](Builder& b) { return b.table({Builder::scalar<int32_t>(0, 0)}); }),
       "arrow/ipc: field \"x\": invalid decimal128 precision 0"},
      {"decimal of 100 bits",
       schemaWith(7,
                  [](Builder& b) {
                    return b.table({Builder::scalar<int32_t>(0, 5), Builder::scalar<int32_t>(2, 100)});
                  }),
       "arrow/ipc: field \"x\": invalid decimal bit width 100"},
      {"decimal32 precision 10",
       schemaWith(7,
                  [](Builder& b) {
                    // 32 bits hold any number of 9 decimal digits but not of 10, as 2147483647 is
                    // the largest value.
                    return b.table({Builder::scalar<int32_t>(0, 10), Builder::scalar<int32_t>(2, 32)});
                  }),
       "arrow/ipc: field \"x\": invalid decimal32 precision 10"},
      {"time32 in nanoseconds",
       schemaWith(9,
                  [](Builder& b) {
                    // Unit 3 is nanoseconds. A day has 86400000000000 of them, far more than 32
                    // bits hold, so such a time needs 64 bits.
                    return b.table({Builder::scalar<int16_t>(0, 3), Builder::scalar<int32_t>(1, 32)});
                  }),
       "arrow/ipc: field \"x\": invalid time of 32 bits in ns"},
      {"timestamp unit 9", schemaWith(10, [](Builder& b) { return b.table({Builder::scalar<int16_t>(0, 9)}); }),
       "arrow/ipc: field \"x\": invalid time unit 9"},
      {"date unit 2", schemaWith(8, [](Builder& b) { return b.table({Builder::scalar<int16_t>(0, 2)}); }),
       "arrow/ipc: field \"x\": invalid date unit 2"},
      {"interval unit 3", schemaWith(11, [](Builder& b) { return b.table({Builder::scalar<int16_t>(0, 3)}); }),
       "arrow/ipc: field \"x\": invalid interval unit 3"},
      {"negative byte width", schemaWith(15, [](Builder& b) { return b.table({Builder::scalar<int32_t>(0, -1)}); }),
       "arrow/ipc: field \"x\": negative byte width -1"},
      {"negative list size",
       schemaWith(
           16, [](Builder& b) { return b.table({Builder::scalar<int32_t>(0, -2)}); }, int_child),
       "arrow/ipc: field \"x\": negative list size -2"},
      {"list without a child", schemaWith(12, emptyTable), "arrow/ipc: field \"x\" has 0 children, its type takes 1"},
      {"int with a child", schemaWith(5, emptyTable, int_child),
       "arrow/ipc: field \"x\" has 1 children, its type takes 0"},
      {"map of a non-struct", schemaWith(17, emptyTable, int_child),
       "arrow/ipc: field \"x\": map entries must be a struct of key and value"},
      {"big endian", schemaWith(5, emptyTable, nullptr, 1), "arrow/ipc: big-endian Arrow data is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readError(c.bytes), c.want);
  }
}

TEST(Malformed, SchemaLimits) {
  // 100 nested lists.
  TypePtr t = int8();
  // The writer lets this depth through, so it can make the stream: 100 lists around one int8 are
  // 101 levels, and reading must stop at the limit of 64.
  for (int k = 0; k < 100; ++k) t = list(field("item", t));
  std::string deep;
  appendFramed(deep, Writer(schemaOf({field("x", t)})).schemaMessage());
  EXPECT_EQ(readError(deep), "arrow/ipc: schema nests deeper than 64 levels");

  std::vector<Field> many;
  for (int k = 0; k < 10001; ++k) many.push_back(field("f", nullType()));
  std::string wide;
  appendFramed(wide, Writer(schemaOf(many)).schemaMessage());
  EXPECT_EQ(readError(wide), "arrow/ipc: schema has more than 10000 fields");

  // Two fields claiming one dictionary id.
  Field a = field("a", dictionary(int32(), utf8(), false));
  Field b = field("b", dictionary(int32(), utf8(), false));
  a.dictionary_id = b.dictionary_id = 3;
  std::string twice;
  appendFramed(twice, Writer(schemaOf({a, b})).schemaMessage());
  // The writer renumbers clashing ids, so the clash is made by hand below.
  EXPECT_EQ(readError(twice), "");
  Builder fbb;
  auto dict_field = [&](const char* name) {
    // Only the id is set. The index type is left out, which the format reads as int32, so the
    // clash of ids is the one thing wrong.
    Builder::Ref enc = fbb.table({Builder::scalar<int64_t>(format::dictionary_encoding::kId, 3)});
    return fbb.table({Builder::ref(format::field::kName, fbb.string(name)),
                      Builder::scalar<uint8_t>(format::field::kTypeType, static_cast<uint8_t>(format::Tag::Utf8)),
                      Builder::ref(format::field::kType, fbb.table({})),
                      Builder::ref(format::field::kDictionary, enc)});
  };
  Builder::Ref fa = dict_field("a");
  Builder::Ref fb2 = dict_field("b");
  Builder::Ref s = fbb.table({Builder::ref(format::schema::kFields, fbb.tableVector({fa, fb2}))});
  Builder::Ref m = fbb.table({Builder::scalar<int16_t>(format::message::kVersion, format::kV5),
                              Builder::scalar<uint8_t>(format::message::kHeaderType, format::kHeaderSchema),
                              Builder::ref(format::message::kHeader, s)});
  std::string clash;
  appendFramed(clash, Message{fbb.finish(m), {}});
  EXPECT_EQ(readError(clash), "arrow/ipc: dictionary id 3 is used by two fields");
}

TEST(Malformed, MessageOrder) {
  Base b;
  Message rec = putTogether(b.parts);
  Message schema = Writer(b.schema).schemaMessage();
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string want;
  };
  const Case cases[] = {
      {"record batch first", {rec}, "arrow/ipc: record batch before the schema"},
      {"schema twice", {schema, schema}, "arrow/ipc: a second schema message in the stream"},
      {"nothing", {}, "arrow/ipc: stream ended before its schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Framed by hand, not with stream(), which would put a schema in front and hide the wrong
    // order. With no messages only the end marker is left.
    std::string bytes;
    for (const auto& m : c.messages) appendFramed(bytes, m);
    appendEndOfStream(bytes);
    EXPECT_EQ(readError(bytes), c.want);
  }
}

TEST(Malformed, Framing) {
  Base b;
  const std::string good = b.bytes();
  // Returns a copy of the stream with 4 bytes replaced. Bytes 0 to 3 are the continuation marker
  // and 4 to 7 the metadata length, so offset 4 changes the length of the schema message.
  auto with_u32 = [&](size_t at, uint32_t v) {
    std::string s = good;
    std::memcpy(s.data() + at, &v, 4);
    return s;
  };
  // The second message (the batch) starts where the schema message ends.
  uint32_t schema_len;
  std::memcpy(&schema_len, good.data() + 4, 4);
  // 8 bytes of marker and length, then the metadata. This holds because the length includes the
  // padding and a schema message has no body.
  const size_t second = 8 + schema_len;
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // The length is a signed 32-bit number: 0x80000000 reads as -2147483648, while 1 << 30 is
  // positive but larger than the stream. The two cuts differ by what is left of the second
  // message: 2 bytes are half a marker, 4 a whole marker with no length after it.
  const Case cases[] = {
      {"negative metadata length", with_u32(4, 0x80000000u),
       "arrow/ipc: negative metadata length -2147483648 at byte 0"},
      {"metadata past the end", with_u32(4, 1u << 30),
       lib::format("arrow/ipc: metadata of 1073741824 bytes at byte 8 runs past the end of the stream (%d bytes left)",
                   static_cast<int64_t>(good.size() - 8))},
      {"two bytes of prefix", good.substr(0, second + 2),
       lib::format("arrow/ipc: truncated message prefix at byte %d", static_cast<int64_t>(second))},
      {"marker without length", good.substr(0, second + 4),
       lib::format("arrow/ipc: truncated message length at byte %d", static_cast<int64_t>(second + 4))},
      {"garbage metadata",
       [&] {
         std::string s = good;
         // Skipping 8 bytes leaves marker and length intact, so the framing is accepted and the
         // damage hits the start of the flatbuffer, where its root offset lies.
         std::memset(s.data() + second + 8, 0xEE, 16);
         return s;
       }(),
       "arrow/ipc: malformed message metadata: flatbuffer table out of bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readError(c.bytes), c.want);
  }
}

TEST(Malformed, FlightBodyShorterThanItsHeaderSays) {
  Base b;
  Message rec = putTogether(b.parts);
  // Uses the Decoder directly, with header and body apart. In a framed stream a missing piece of
  // body would show as a truncated stream, as the body's length there is known only from the
  // header.
  Decoder d;
  Message s = Writer(b.schema).schemaMessage();
  ASSERT_TRUE(d.decode(s.header, s.body).has_value());
  auto r = d.decode(rec.header, rec.body.substr(0, rec.body.size() - 8));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            lib::format("arrow/ipc: message body is %d bytes, its header says %d",
                        static_cast<int64_t>(rec.body.size() - 8), static_cast<int64_t>(rec.body.size())));
}

// ---------------------------------------------------------------- fuzzing

// A batch with one column of each layout (fixed width, bits, offsets, nested,
// dictionary, wide decimals), small enough to be read once per byte.
std::shared_ptr<const RecordBatch> layoutsBatch() {
  // The names must match those in testing::sampleColumns(). One that is not found there is passed
  // over silently, and its layout then drops out of the tests below.
  const std::set<std::string> names = {"bool",         "int32",
                                       "float16",      "utf8",
                                       "large_binary", "fixed_size_binary",
                                       "decimal256",   "month_day_nano_interval",
                                       "large_list",   "fixed_size_list",
                                       "struct",       "map",
                                       "dictionary",   "list_of_struct",
                                       "null"};
  auto schema = std::make_shared<Schema>();
  std::vector<ArrayPtr> columns;
  for (const auto& c : testing::sampleColumns()) {
    if (!names.contains(c.name)) continue;
    schema->fields.push_back(field(c.name, c.type));
    columns.push_back(testing::buildColumn(c));
  }
  return *makeBatch(schema, std::move(columns));
}

// Reads every prefix of a valid stream: a cut between messages reads fewer
// batches cleanly, any other cut is an error; nothing crashes.
TEST(Malformed, TruncatedAtEveryByte) {
  for (Compression codec : {Compression::None, Compression::Zstd}) {
    auto batch = layoutsBatch();
    Writer w(batch->schema, {codec, 5});
    std::string full;
    // Lengths at which a cut leaves whole messages only: 0, after the schema, and after each
    // dictionary or record batch. No end marker is appended, so the end of the bytes is the clean
    // end the test relies on.
    std::vector<size_t> boundaries = {0};
    appendFramed(full, w.schemaMessage());
    boundaries.push_back(full.size());
    auto ms = w.batchMessages(*batch);
    ASSERT_TRUE(ms.has_value());
    for (const auto& m : *ms) {
      appendFramed(full, m);
      boundaries.push_back(full.size());
    }
    // Each prefix is copied and read from its start, so the time grows with the square of the
    // stream's size; keep layoutsBatch() small.
    for (size_t n = 0; n < full.size(); ++n) {
      const bool at_boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
      std::string err = readError(full.substr(0, n));
      // 0 is a boundary too, but without a schema it is an error, so it is handled before the
      // others.
      if (n == 0) {
        EXPECT_EQ(err, "arrow/ipc: stream ended before its schema");
      } else if (at_boundary) {
        EXPECT_EQ(err, "") << "cut at " << n;
      } else {
        EXPECT_NE(err, "") << "cut at " << n;
      }
    }
  }
}

// Every byte of a stream replaced by a few values, and random multi-byte
// damage: any outcome but a crash (or a sanitizer report) is fine.
TEST(Malformed, DamagedBytesNeverCrash) {
  auto batch = layoutsBatch();
  auto full = writeStream(batch->schema, {batch});
  ASSERT_TRUE(full.has_value());
  size_t errors = 0;
  for (size_t i = 0; i < full->size(); ++i) {
    // 0x00 and 0xFF can equal the byte already there; the XOR with 0x41 flips two bits and so is a
    // real change for any byte.
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>((*full)[i] ^ 0x41)}) {
      std::string s = *full;
      s[i] = static_cast<char>(v);
      StreamReader r(std::make_shared<const std::string>(std::move(s)));
      // An error ends the reading of this copy and is counted. Batches accepted before it are
      // still printed, since printing follows their offsets, indexes and bitmaps and would run out
      // of bounds under a sanitizer if a bad one had been let through.
      while (true) {
        auto b = r.next();
        if (!b) {
          ++errors;
          break;
        }
        if (!*b) break;
        // Whatever was accepted must print.
        for (const auto& c : (*b)->columns)
          for (int64_t k = 0; k < (*b)->num_rows; ++k) (void)cellText(*c, k);
      }
    }
  }
  // Guards against a loop that tests nothing: at least some damage has to be noticed.
  EXPECT_GT(errors, 0u);

  // A fixed seed gives the same damage in each run, so a crash can be repeated.
  std::mt19937 rng(20240115);
  for (int round = 0; round < 3000; ++round) {
    std::string s = *full;
    // 1 to 4 bytes per round. Positions may repeat and a new byte may equal the old one, so a
    // round can leave less damage than that, or none.
    const int hits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < hits; ++k) s[rng() % s.size()] = static_cast<char>(rng());
    StreamReader r(std::make_shared<const std::string>(std::move(s)));
    while (true) {
      auto b = r.next();
      // Error and end are treated alike here, as either is a valid outcome; what matters is that
      // reading and printing finish without a crash.
      if (!b || !*b) break;
      for (const auto& c : (*b)->columns)
        for (int64_t k = 0; k < (*b)->num_rows; ++k) (void)cellText(*c, k);
    }
  }
}

}  // namespace
}  // namespace lib::arrow::ipc
