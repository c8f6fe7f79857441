/*
 * Exercises the compact-protocol Reader and Writer, then the Parquet footer and page header codecs
 * built on them. Some cases write with Writer and read the bytes back, which shows that the two
 * agree; others feed hand-spelled bytes, which ties them to the wire format itself. Cases that
 * read a struct go as a decoder does: beginStruct, nextField until it yields false, then a look at
 * the reader's error.
 */
#include "lib/parquet/thrift.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/parquet/errors.h"
#include "lib/parquet/metadata.h"

namespace lib::parquet::thrift {
namespace {

// Takes ints so that values above 0x7f can be listed without a cast, and keeps zero bytes, where a
// plain C string would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Thrift, FieldsRoundTripInShortAndLongForm) {
  // Deltas of 1..15 take the short form; larger jumps and going back the long one.
  const std::vector<int16_t> ids = {1, 2, 17, 16, 32, 300, 32767};
  Writer w;
  w.beginStruct();
  // From a last id of 0 the deltas are 1, 1, 15, -1, 16, 268 and 32467, so 1, 2 and 17 go short
  // and the rest long. The value is derived from the id, so a field matched with the wrong id
  // shows up.
  for (int16_t id : ids) w.fieldI64(id, -int64_t{id} * 1000003);
  w.endStruct();
  Reader r(w.bytes());
  r.beginStruct();
  std::vector<int16_t> seen;
  int16_t id;
  Type t;
  while (r.nextField(&id, &t)) {
    EXPECT_EQ(t, Type::I64);
    EXPECT_EQ(r.readI64(), -int64_t{id} * 1000003);
    seen.push_back(id);
  }
  r.endStruct();
  EXPECT_FALSE(r.failed()) << r.error();
  EXPECT_EQ(seen, ids);
  // The stop byte has to be consumed too, or whatever follows the struct would be read from the
  // wrong place.
  EXPECT_EQ(r.position(), w.bytes().size());
}

TEST(Thrift, IntegersAtTheirLimits) {
  Writer w;
  w.beginStruct();
  // Zigzag maps INT32_MIN to 4294967295 and INT64_MIN to the largest 64-bit value, so the extremes
  // need the longest varints, five and ten bytes.
  w.fieldI32(1, INT32_MIN);
  w.fieldI32(2, INT32_MAX);
  w.fieldI64(3, INT64_MIN);
  w.fieldI64(4, INT64_MAX);
  w.fieldI16(5, -32768);
  w.fieldI8(6, -128);
  w.fieldBool(7, true);
  w.fieldBool(8, false);
  w.fieldBinary(9, std::string(300, 'x'));
  w.endStruct();
  Reader r(w.bytes());
  r.beginStruct();
  int16_t id;
  Type t;
  ASSERT_TRUE(r.nextField(&id, &t));
  EXPECT_EQ(r.readI32(), INT32_MIN);
  ASSERT_TRUE(r.nextField(&id, &t));
  EXPECT_EQ(r.readI32(), INT32_MAX);
  ASSERT_TRUE(r.nextField(&id, &t));
  EXPECT_EQ(r.readI64(), INT64_MIN);
  ASSERT_TRUE(r.nextField(&id, &t));
  EXPECT_EQ(r.readI64(), INT64_MAX);
  ASSERT_TRUE(r.nextField(&id, &t));
  EXPECT_EQ(r.readI16(), -32768);
  ASSERT_TRUE(r.nextField(&id, &t));
  EXPECT_EQ(r.readI8(), -128);
  ASSERT_TRUE(r.nextField(&id, &t));
  // Nothing is read between these headers: the value came with the type, and a read here would eat
  // the next field's header.
  EXPECT_TRUE(Reader::fieldBool(t));
  ASSERT_TRUE(r.nextField(&id, &t));
  EXPECT_FALSE(Reader::fieldBool(t));
  ASSERT_TRUE(r.nextField(&id, &t));
  EXPECT_EQ(r.readBinary(), std::string(300, 'x'));
  EXPECT_FALSE(r.nextField(&id, &t));
  EXPECT_FALSE(r.failed()) << r.error();
}

TEST(Thrift, VarintsAsTheProtocolDocumentSpellsThem) {
  // 50399 is 0xDF 0x89 0x03; as a zigzag i32 it reads -25200.
  const std::string in = bytes({0xdf, 0x89, 0x03});
  Reader r(in);
  // The low seven bits of each byte, least significant first, give 95 + 9 * 128 + 3 * 16384 =
  // 50399; an odd zigzag n stands for -(n + 1) / 2, here -25200.
  EXPECT_EQ(r.readI32(), -25200);
  EXPECT_FALSE(r.failed());
  Writer w;
  // List elements carry no header, so no struct has to be open and the output is the bare varint.
  w.elemI32(-25200);
  EXPECT_EQ(w.bytes(), bytes({0xdf, 0x89, 0x03}));
}

TEST(Thrift, ListsInShortAndLongForm) {
  // A count up to 14 fits the header byte's upper four bits; 15 there announces a varint count. So
  // 14 and 15 sit on either side of the switch, and 1000 needs a two-byte count.
  for (size_t n : {0u, 14u, 15u, 1000u}) {
    Writer w;
    w.beginStruct();
    w.fieldList(1, Type::I32, n);
    for (size_t i = 0; i < n; ++i) w.elemI32(static_cast<int32_t>(i) - 7);
    w.endStruct();
    Reader r(w.bytes());
    r.beginStruct();
    int16_t id;
    Type t, elem;
    int64_t count;
    ASSERT_TRUE(r.nextField(&id, &t));
    ASSERT_TRUE(r.readListHeader(&elem, &count));
    EXPECT_EQ(elem, Type::I32);
    ASSERT_EQ(count, static_cast<int64_t>(n));
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(r.readI32(), static_cast<int32_t>(i) - 7);
    EXPECT_FALSE(r.nextField(&id, &t));
    EXPECT_FALSE(r.failed()) << n << ": " << r.error();
  }
}

TEST(Thrift, UnknownFieldsOfEveryTypeArePassedOver) {
  // Fields a newer writer might add, then one the reader wants.
  const std::string unknown = bytes({
      0x11,                                                                               // 1: bool true
      0x13, 0x7f,                                                                         // 2: i8
      0x14, 0x02,                                                                         // 3: i16
      0x15, 0x04,                                                                         // 4: i32
      0x16, 0x06,                                                                         // 5: i64
      0x17, 0,    0,    0,    0,    0,   0,   0xf0, 0x3f,                                 // 6: double 1.0
      0x18, 0x02, 'h',  'i',                                                              // 7: binary
      0x19, 0x21, 0x01, 0x00,                                                             // 8: list of two bools
      0x1a, 0x15, 0x02,                                                                   // 9: set of one i32
      0x1b, 0x01, 0x58, 0x02, 0x03, 'k', 'e', 'y',                                        // 10: map {1: "key"}
      0x1c, 0x15, 0x02, 0x00,                                                             // 11: struct {1: i32}
      0x1d, 1,    2,    3,    4,    5,   6,   7,    8,    9, 10, 11, 12, 13, 14, 15, 16,  // 12: uuid
      0x15, 0x54,                                                                         // 13: i32 42, the one wanted
      0x00,
  });
  // Each outer header's upper half is 1, a delta from the field before. Skipping struct 11 meets
  // an inner field 1, so the reader has to return to the outer last id of 11 for the following
  // fields to come out as 12 and 13.
  Reader r(unknown);
  r.beginStruct();
  int16_t id;
  Type t;
  int32_t wanted = 0;
  while (r.nextField(&id, &t)) {
    if (id == 13)
      wanted = r.readI32();
    else
      r.skip(t);
  }
  r.endStruct();
  EXPECT_FALSE(r.failed()) << r.error();
  EXPECT_EQ(wanted, 42);
  EXPECT_EQ(r.position(), unknown.size());
}

TEST(Thrift, HostileInputFailsWithoutReadingPastTheEnd) {
  struct Case {
    const char* what;
    std::string in;
  };
  // Each 0x1c opens field 1 as another struct, so skip() would descend 100000 levels if nothing
  // bounded it.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep.push_back(0x1c);  // struct inside struct inside ...
  // The false counts have to be caught in different places. The 0xf5 list says 2147483647
  // elements, more than the bytes left, so its header is enough. The list of three doubles has 8
  // bytes for the 24 it needs: that passes a check of one byte per element, and only reading the
  // elements shows the lack.
  const Case cases[] = {
      {"empty", ""},
      {"a struct without its stop", bytes({0x15, 0x02})},
      {"a varint longer than ten bytes",
       bytes({0x16, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"an i32 wider than 32 bits", bytes({0x15, 0xff, 0xff, 0xff, 0xff, 0x7f})},
      {"a binary longer than the input", bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0x07, 'a'})},
      {"a list claiming two billion elements", bytes({0x19, 0xf5, 0xff, 0xff, 0xff, 0xff, 0x07, 0x00})},
      {"a list of doubles longer than the input", bytes({0x19, 0x37, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"a map claiming a billion entries", bytes({0x1b, 0xff, 0xff, 0xff, 0xff, 0x03, 0x55, 0x00})},
      {"an unknown field type", bytes({0x1e, 0x00})},
      {"an unknown list element type", bytes({0x19, 0x1f, 0x00, 0x00})},
      {"structures nested past the limit", deep},
      {"lists nested past the limit", std::string(1, 0x19) + std::string(1000, 0x19)},
  };
  for (const Case& c : cases) {
    Reader r(c.in);
    r.beginStruct();
    int16_t id;
    Type t;
    while (r.nextField(&id, &t)) r.skip(t);
    r.endStruct();
    EXPECT_TRUE(r.failed()) << c.what;
    EXPECT_LE(r.position(), c.in.size()) << c.what;
  }
}

// The footer's structures through the writer and back, with every logical type.
TEST(ParquetMetadata, FooterRoundTripsEveryAnnotation) {
  using K = LogicalType::Kind;
  FileMetaData m;
  m.version = 1;
  m.num_rows = 7;
  m.created_by = "test version 1";
  // "b" has no value at all, which must come back as nullopt and not as an empty string.
  m.key_value_metadata = {{"a", "1"}, {"b", std::nullopt}};
  SchemaElement root;
  root.name = "schema";
  m.schema.push_back(root);
  // Columns are named c1, c2 and so on, the root being element 0. All are Int64 whatever the
  // annotation, so the test rests on the decoder accepting such pairs.
  auto add = [&](K kind, auto tweak) {
    SchemaElement e;
    e.name = "c" + std::to_string(m.schema.size());
    e.type = PhysicalType::Int64;
    e.repetition = Repetition::Optional;
    e.logical.kind = kind;
    tweak(e);
    m.schema.push_back(e);
  };
  add(K::String, [](SchemaElement&) {});
  add(K::Decimal, [](SchemaElement& e) {
    e.logical.precision = 30;
    e.logical.scale = 4;
  });
  add(K::Time, [](SchemaElement& e) { e.logical.unit = TimeUnitKind::Nanos; });
  add(K::Timestamp, [](SchemaElement& e) {
    e.logical.unit = TimeUnitKind::Micros;
    e.logical.utc = true;
  });
  add(K::Integer, [](SchemaElement& e) {
    e.logical.bit_width = 16;
    e.logical.is_signed = false;
  });
  for (K k : {K::Enum, K::Date, K::Unknown, K::Json, K::Bson, K::Uuid, K::Float16}) add(k, [](SchemaElement&) {});
  // Known only now: twelve columns were added after the root. The column orders likewise count the
  // columns and leave the root out.
  m.schema[0].num_children = static_cast<int32_t>(m.schema.size() - 1);
  m.column_orders.assign(m.schema.size() - 1, 1);

  auto back = decodeFileMetaData(encodeFileMetaData(m));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_EQ(back->schema.size(), m.schema.size());
  for (size_t i = 1; i < m.schema.size(); ++i) {
    const LogicalType &a = m.schema[i].logical, &b = back->schema[i].logical;
    SCOPED_TRACE(i);
    EXPECT_EQ(b.kind, a.kind);
    EXPECT_EQ(b.precision, a.precision);
    EXPECT_EQ(b.scale, a.scale);
    EXPECT_EQ(b.unit, a.unit);
    EXPECT_EQ(b.utc, a.utc);
    EXPECT_EQ(b.bit_width, a.bit_width);
    EXPECT_EQ(b.is_signed, a.is_signed);
  }
  EXPECT_EQ(back->created_by, m.created_by);
  EXPECT_EQ(back->num_rows, 7);
  ASSERT_EQ(back->key_value_metadata.size(), 2u);
  EXPECT_EQ(back->key_value_metadata[1].value, std::nullopt);
  EXPECT_EQ(back->column_orders, m.column_orders);
}

TEST(ParquetMetadata, MissingRequiredFieldsAreMalformed) {
  Writer w;
  w.beginStruct();
  w.fieldI32(1, 1);  // a version, but no schema, row count or row groups
  w.endStruct();
  auto m = decodeFileMetaData(w.bytes());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is(kMalformed));

  Writer p;
  p.beginStruct();
  p.fieldI32(1, 0);  // a page type alone
  p.endStruct();
  size_t size;
  auto h = decodePageHeader(p.bytes(), &size);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().is(kMalformed));
}

}  // namespace
}  // namespace lib::parquet::thrift
