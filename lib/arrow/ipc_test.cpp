#include "lib/arrow/ipc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/test_util.h"
#include "lib/arrow/text.h"

namespace lib::arrow::ipc {
namespace {

using testing::cells_of;
using testing::sample_batch;
using testing::sample_columns;

std::shared_ptr<const Schema> schema_of(std::vector<Field> fields) {
  auto s = std::make_shared<Schema>();
  s->fields = std::move(fields);
  return s;
}

std::shared_ptr<const RecordBatch> batch_of(const std::shared_ptr<const Schema>& schema, std::vector<ArrayPtr> cols) {
  auto r = make_batch(schema, std::move(cols));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : nullptr;
}

// Reads a whole stream: its schema and all batches, or the first error.
struct ReadAll {
  std::shared_ptr<const Schema> schema;
  std::vector<std::shared_ptr<const RecordBatch>> batches;
  Error error;
};
ReadAll read_all(std::string bytes, ReadLimits limits = {}) {
  ReadAll out;
  StreamReader r(std::make_shared<const std::string>(std::move(bytes)), limits);
  auto s = r.schema();
  if (!s) {
    out.error = s.error();
    return out;
  }
  out.schema = *s;
  while (true) {
    auto b = r.next();
    if (!b) {
      out.error = b.error();
      return out;
    }
    if (!*b) return out;
    out.batches.push_back(*b);
  }
}

TEST(RoundTrip, EveryTypeWithEveryWriteOption) {
  struct Case {
    std::string name;
    WriteOptions options;
  };
  const Case cases[] = {
      {"plain v5", {}},
      {"metadata v4", {Compression::None, 4}},
      {"lz4 frame", {Compression::Lz4Frame, 5}},
      {"zstd", {Compression::Zstd, 5}},
  };
  auto batch = sample_batch();
  ASSERT_TRUE(batch);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = write_stream(batch->schema, {batch, batch}, c.options);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    ReadAll got = read_all(*bytes);
    ASSERT_FALSE(got.error) << got.error.text();
    ASSERT_TRUE(got.schema->equals(*batch->schema));
    ASSERT_EQ(got.batches.size(), 2u);
    for (const auto& b : got.batches) {
      ASSERT_EQ(b->num_rows, 3);
      const auto cols = sample_columns();
      for (size_t k = 0; k < cols.size(); ++k) {
        SCOPED_TRACE(cols[k].name);
        EXPECT_EQ(b->schema->fields[k].type->to_string(), cols[k].type->to_string());
        for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(cell_text(*b->columns[k], i), cols[k].cells[i]) << "row " << i;
      }
    }
  }
}

TEST(RoundTrip, EachTypeAloneIncludingEmptyBatches) {
  for (const auto& c : sample_columns()) {
    SCOPED_TRACE(c.name);
    auto schema = schema_of({field(c.name, c.type)});
    auto full = batch_of(schema, {testing::build_column(c)});
    ArrayBuilder empty_builder(c.type);
    auto empty = empty_builder.finish();
    ASSERT_TRUE(empty.has_value()) << empty.error().text();
    auto none = batch_of(schema, {*empty});
    auto bytes = write_stream(schema, {none, full, none});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    ReadAll got = read_all(*bytes);
    ASSERT_FALSE(got.error) << got.error.text();
    ASSERT_EQ(got.batches.size(), 3u);
    EXPECT_EQ(got.batches[0]->num_rows, 0);
    EXPECT_EQ(got.batches[2]->num_rows, 0);
    std::vector<std::string> cells;
    for (int64_t i = 0; i < got.batches[1]->num_rows; ++i) cells.push_back(cell_text(*got.batches[1]->columns[0], i));
    EXPECT_EQ(cells, c.cells);
  }
}

TEST(RoundTrip, SchemaOnlyStreamAndMetadata) {
  auto s = std::make_shared<Schema>();
  Field f = field("a", int64(), false);
  f.metadata = {{"k", "v"}, {"empty", ""}};
  s->fields = {f, field("b", utf8())};
  s->metadata = {{"origin", "test"}};
  std::string bytes;
  append_framed(bytes, Writer(s).schema_message());
  append_end_of_stream(bytes);
  ReadAll got = read_all(bytes);
  ASSERT_FALSE(got.error) << got.error.text();
  EXPECT_TRUE(got.schema->equals(*s));
  EXPECT_FALSE(got.schema->fields[0].nullable);
  EXPECT_TRUE(got.batches.empty());
}

TEST(RoundTrip, FramingVariants) {
  auto batch = sample_batch();
  Writer w(batch->schema);
  auto ms = w.batch_messages(*batch);
  ASSERT_TRUE(ms.has_value());
  struct Case {
    std::string name;
    bool legacy;
    bool end_marker;
  };
  const Case cases[] = {
      {"continuation and end marker", false, true},
      {"legacy framing", true, true},
      {"no end marker: the bytes end", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    append_framed(bytes, w.schema_message(), c.legacy);
    for (const auto& m : *ms) append_framed(bytes, m, c.legacy);
    if (c.end_marker) append_end_of_stream(bytes, c.legacy);
    ReadAll got = read_all(bytes);
    ASSERT_FALSE(got.error) << got.error.text();
    ASSERT_EQ(got.batches.size(), 1u);
    EXPECT_EQ(cells_of(*got.batches[0]), cells_of(*batch));
  }
}

TEST(RoundTrip, MessagesAreEightByteAligned) {
  auto batch = sample_batch();
  Writer w(batch->schema);
  auto ms = w.batch_messages(*batch);
  ASSERT_TRUE(ms.has_value());
  std::string bytes;
  append_framed(bytes, w.schema_message());
  EXPECT_EQ(bytes.size() % 8, 0u);
  for (const auto& m : *ms) {
    EXPECT_EQ(m.body.size() % 8, 0u);
    append_framed(bytes, m);
    EXPECT_EQ(bytes.size() % 8, 0u);
  }
}

TEST(RoundTrip, ColumnsAreViewsIntoTheStreamBytes) {
  auto schema = schema_of({field("s", utf8())});
  ArrayBuilder b(utf8());
  b.append_bytes("zero-copy");
  auto bytes = write_stream(schema, {batch_of(schema, {*b.finish()})});
  ASSERT_TRUE(bytes.has_value());
  auto shared = std::make_shared<const std::string>(*bytes);
  StreamReader r(shared);
  auto batch = r.next();
  ASSERT_TRUE(batch.has_value() && *batch);
  const uint8_t* data = (*batch)->columns[0]->buffers[2].data;
  const auto* begin = reinterpret_cast<const uint8_t*>(shared->data());
  EXPECT_GE(data, begin);
  EXPECT_LT(data, begin + shared->size());
  // The batch keeps the bytes alive after the reader and our handle are gone.
  auto keep = *batch;
  shared.reset();
  EXPECT_EQ(cell_text(*keep->columns[0], 0), "zero-copy");
}

TEST(Flight, SplitFormAndEncapsulatedSchema) {
  auto batch = sample_batch();
  Writer w(batch->schema);
  Decoder d;
  Message sm = w.schema_message();
  auto none = d.decode(sm.header, sm.body);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(d.schema());
  auto ms = w.batch_messages(*batch);
  ASSERT_TRUE(ms.has_value());
  std::shared_ptr<const RecordBatch> got;
  for (auto& m : *ms) {
    auto r = d.decode(m.header, std::move(m.body));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    if (*r) got = *r;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(cells_of(*got), cells_of(*batch));

  // FlightInfo.schema: the first message counts, whatever follows it.
  std::string info = encapsulated_schema(batch->schema);
  for (const std::string& tail : {std::string(), std::string("garbage after the schema")}) {
    auto s = read_schema(info + tail);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_TRUE((*s)->equals(*batch->schema));
  }
  auto not_schema = read_schema([&] {
    std::string b;
    append_framed(b, (*w.batch_messages(*batch)).back());
    return b;
  }());
  ASSERT_FALSE(not_schema.has_value());
  EXPECT_EQ(not_schema.error().text(), "arrow/ipc: the message is not a schema");
}

ArrayPtr dict_column(const std::vector<std::string>& values, const std::vector<int64_t>& indices) {
  ArrayBuilder b(dictionary(int16(), utf8(), false));
  for (const auto& v : values) b.dictionary().append_bytes(v);
  for (int64_t i : indices) {
    if (i < 0) {
      b.append_null();
    } else {
      b.append_int(i);
    }
  }
  auto r = b.finish();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : nullptr;
}

TEST(Dictionaries, SentOncePerDictionaryAndAgainWhenReplaced) {
  auto schema = schema_of({field("c", dictionary(int16(), utf8(), false))});
  auto first = dict_column({"a", "b"}, {0, 1, -1});
  auto b1 = batch_of(schema, {first});
  auto b2 = batch_of(schema, {first});
  auto b3 = batch_of(schema, {dict_column({"x"}, {0, 0})});
  Writer w(schema);
  std::vector<size_t> counts;
  std::string bytes;
  append_framed(bytes, w.schema_message());
  for (const auto& b : {b1, b2, b3}) {
    auto ms = w.batch_messages(*b);
    ASSERT_TRUE(ms.has_value());
    counts.push_back(ms->size());
    for (const auto& m : *ms) append_framed(bytes, m);
  }
  EXPECT_EQ(counts, (std::vector<size_t>{2, 1, 2}));
  ReadAll got = read_all(bytes);
  ASSERT_FALSE(got.error) << got.error.text();
  ASSERT_EQ(got.batches.size(), 3u);
  EXPECT_EQ(cells_of(*got.batches[0]), (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"(null)"}}));
  EXPECT_EQ(cells_of(*got.batches[1]), cells_of(*got.batches[0]));
  EXPECT_EQ(cells_of(*got.batches[2]), (std::vector<std::vector<std::string>>{{"x"}, {"x"}}));
  EXPECT_EQ(got.schema->fields[0].dictionary_id, 0);
}

TEST(Dictionaries, DeltaExtendsTheDictionaryForLaterBatchesOnly) {
  auto schema = schema_of({field("c", dictionary(int16(), utf8(), false))});
  Writer w(schema);
  std::string bytes;
  append_framed(bytes, w.schema_message());
  auto ms = w.batch_messages(*batch_of(schema, {dict_column({"a", "b"}, {1, 0})}));
  ASSERT_TRUE(ms.has_value());
  for (const auto& m : *ms) append_framed(bytes, m);
  ArrayBuilder more(utf8());
  more.append_bytes("c");
  auto delta = w.dictionary_message(0, **more.finish(), true);
  ASSERT_TRUE(delta.has_value());
  append_framed(bytes, *delta);
  // A batch whose index 2 is valid only after the delta; written by hand so
  // that the writer does not resend its own dictionary.
  auto later = dict_column({"a", "b", "c"}, {2, 0});
  Writer w2(schema);
  auto ms2 = w2.batch_messages(*batch_of(schema, {later}));
  ASSERT_TRUE(ms2.has_value());
  append_framed(bytes, ms2->back());
  append_end_of_stream(bytes);
  ReadAll got = read_all(bytes);
  ASSERT_FALSE(got.error) << got.error.text();
  ASSERT_EQ(got.batches.size(), 2u);
  EXPECT_EQ(cells_of(*got.batches[0]), (std::vector<std::vector<std::string>>{{"b"}, {"a"}}));
  EXPECT_EQ(cells_of(*got.batches[1]), (std::vector<std::vector<std::string>>{{"c"}, {"a"}}));
  EXPECT_EQ(got.batches[0]->columns[0]->dictionary->length, 2);
}

TEST(Dictionaries, NestedInsideListsAndStructs) {
  auto inner = dictionary(int8(), utf8(), true);
  auto schema = schema_of({field("l", list(field("item", inner))), field("s", struct_({field("d", inner)}))});
  ArrayBuilder lb(schema->fields[0].type);
  lb.child(0).dictionary().append_bytes("p");
  lb.child(0).dictionary().append_bytes("q");
  lb.append_valid(), lb.child(0).append_int(1), lb.child(0).append_int(0);
  ArrayBuilder sb(schema->fields[1].type);
  sb.child(0).dictionary().append_bytes("z");
  sb.append_valid(), sb.child(0).append_int(0);
  auto batch = batch_of(schema, {*lb.finish(), *sb.finish()});
  auto bytes = write_stream(schema, {batch});
  ASSERT_TRUE(bytes.has_value());
  ReadAll got = read_all(*bytes);
  ASSERT_FALSE(got.error) << got.error.text();
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(cells_of(*got.batches[0]), (std::vector<std::vector<std::string>>{{R"(["q","p"])", R"({"d":"z"})"}}));
  EXPECT_EQ(got.schema->fields[0].type->to_string(),
            "list<item: dictionary<values=utf8, indices=int8, ordered=true>, nullable>");
}

}  // namespace
}  // namespace lib::arrow::ipc
