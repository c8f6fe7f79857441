/*
 * Checks the Arrow IPC writer and reader against each other: batches become stream bytes or
 * separate messages, are decoded again and compared as cell text. Tests either call writeStream
 * for a complete stream, or take messages from a Writer and frame them by hand where framing,
 * message counts or dictionary updates matter. Decoding goes through readAll, or through
 * StreamReader, Decoder or readSchema when a test needs one step alone. Order matters in the
 * hand-made streams: schema first, then dictionaries, then the batches that use them, and a Writer
 * remembers which dictionaries it has sent.
 */
#include "lib/arrow/ipc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/test_util.h"
#include "lib/arrow/text.h"

namespace lib::arrow::ipc {
namespace {

using testing::cellsOf;
using testing::sampleBatch;
using testing::sampleColumns;

std::shared_ptr<const Schema> schemaOf(std::vector<Field> fields) {
  auto s = std::make_shared<Schema>();
  s->fields = std::move(fields);
  return s;
}

// A failed makeBatch is recorded as a non-fatal failure and yields null, so the calling test runs
// on; callers that dereference the result rely on the columns fitting the schema.
std::shared_ptr<const RecordBatch> batchOf(const std::shared_ptr<const Schema>& schema, std::vector<ArrayPtr> cols) {
  auto r = makeBatch(schema, std::move(cols));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : nullptr;
}

// Reads a whole stream: its schema and all batches, or the first error.
struct ReadAll {
  // Stays null when the schema itself could not be read; batches decoded before a later error are
  // kept.
  std::shared_ptr<const Schema> schema;
  std::vector<std::shared_ptr<const RecordBatch>> batches;
  Error error;
};
ReadAll readAll(std::string bytes, ReadLimits limits = {}) {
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
    // next() succeeds with a null batch at the end of the stream, which is distinct from failing;
    // error then stays empty, and tests take that as success.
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
  auto batch = sampleBatch();
  ASSERT_TRUE(batch);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the same batch passed twice, any dictionary it holds is sent for the first copy only,
    // and the reader has to reuse it for the second.
    auto bytes = writeStream(batch->schema, {batch, batch}, c.options);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    ReadAll got = readAll(*bytes);
    ASSERT_FALSE(got.error) << got.error.text();
    ASSERT_TRUE(got.schema->equals(*batch->schema));
    ASSERT_EQ(got.batches.size(), 2u);
    for (const auto& b : got.batches) {
      ASSERT_EQ(b->num_rows, 3);
      const auto cols = sampleColumns();
      for (size_t k = 0; k < cols.size(); ++k) {
        SCOPED_TRACE(cols[k].name);
        EXPECT_EQ(b->schema->fields[k].type->to_string(), cols[k].type->to_string());
        for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(cellText(*b->columns[k], i), cols[k].cells[i]) << "row " << i;
      }
    }
  }
}

TEST(RoundTrip, EachTypeAloneIncludingEmptyBatches) {
  for (const auto& c : sampleColumns()) {
    SCOPED_TRACE(c.name);
    auto schema = schemaOf({field(c.name, c.type)});
    auto full = batchOf(schema, {testing::buildColumn(c)});
    // A builder finished without appends gives a zero-length column. Placed before and after the
    // full batch, it shows that an empty batch neither ends the stream nor disturbs its neighbour.
    ArrayBuilder empty_builder(c.type);
    auto empty = empty_builder.finish();
    ASSERT_TRUE(empty.has_value()) << empty.error().text();
    auto none = batchOf(schema, {*empty});
    auto bytes = writeStream(schema, {none, full, none});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    ReadAll got = readAll(*bytes);
    ASSERT_FALSE(got.error) << got.error.text();
    ASSERT_EQ(got.batches.size(), 3u);
    EXPECT_EQ(got.batches[0]->num_rows, 0);
    EXPECT_EQ(got.batches[2]->num_rows, 0);
    std::vector<std::string> cells;
    for (int64_t i = 0; i < got.batches[1]->num_rows; ++i) cells.push_back(cellText(*got.batches[1]->columns[0], i));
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
  appendFramed(bytes, Writer(s).schemaMessage());
  appendEndOfStream(bytes);
  ReadAll got = readAll(bytes);
  ASSERT_FALSE(got.error) << got.error.text();
  EXPECT_TRUE(got.schema->equals(*s));
  EXPECT_FALSE(got.schema->fields[0].nullable);
  EXPECT_TRUE(got.batches.empty());
}

TEST(RoundTrip, FramingVariants) {
  auto batch = sampleBatch();
  Writer w(batch->schema);
  // Called once, outside the loop: the writer records dictionaries as sent, so a second call would
  // leave out their messages and the later streams would lack them.
  auto ms = w.batchMessages(*batch);
  ASSERT_TRUE(ms.has_value());
  struct Case {
    std::string name;
    bool legacy;
    bool end_marker;
  };
  // Legacy framing drops the four FF bytes in front of the length. In the last case nothing
  // follows the final body, and the reader must take that as a normal end.
  const Case cases[] = {
      {"continuation and end marker", false, true},
      {"legacy framing", true, true},
      {"no end marker: the bytes end", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    appendFramed(bytes, w.schemaMessage(), c.legacy);
    for (const auto& m : *ms) appendFramed(bytes, m, c.legacy);
    if (c.end_marker) appendEndOfStream(bytes, c.legacy);
    ReadAll got = readAll(bytes);
    ASSERT_FALSE(got.error) << got.error.text();
    ASSERT_EQ(got.batches.size(), 1u);
    EXPECT_EQ(cellsOf(*got.batches[0]), cellsOf(*batch));
  }
}

TEST(RoundTrip, MessagesAreEightByteAligned) {
  auto batch = sampleBatch();
  Writer w(batch->schema);
  auto ms = w.batchMessages(*batch);
  ASSERT_TRUE(ms.has_value());
  std::string bytes;
  appendFramed(bytes, w.schemaMessage());
  // The padding of the header allows for the 8-byte prefix, and bodies are padded too, so each
  // message starts on a multiple of 8.
  EXPECT_EQ(bytes.size() % 8, 0u);
  for (const auto& m : *ms) {
    EXPECT_EQ(m.body.size() % 8, 0u);
    appendFramed(bytes, m);
    EXPECT_EQ(bytes.size() % 8, 0u);
  }
}

TEST(RoundTrip, ColumnsAreViewsIntoTheStreamBytes) {
  auto schema = schemaOf({field("s", utf8())});
  ArrayBuilder b(utf8());
  b.appendBytes("zero-copy");
  auto bytes = writeStream(schema, {batchOf(schema, {*b.finish()})});
  ASSERT_TRUE(bytes.has_value());
  auto shared = std::make_shared<const std::string>(*bytes);
  StreamReader r(shared);
  auto batch = r.next();
  ASSERT_TRUE(batch.has_value() && *batch);
  // For utf8 the buffers are validity, offsets and data, so index 2 holds the text. An address
  // inside the shared string shows the text was not copied; this needs an uncompressed stream.
  const uint8_t* data = (*batch)->columns[0]->buffers[2].data;
  const auto* begin = reinterpret_cast<const uint8_t*>(shared->data());
  EXPECT_GE(data, begin);
  EXPECT_LT(data, begin + shared->size());
  // The batch keeps the bytes alive after the reader and our handle are gone.
  auto keep = *batch;
  shared.reset();
  EXPECT_EQ(cellText(*keep->columns[0], 0), "zero-copy");
}

TEST(Flight, SplitFormAndEncapsulatedSchema) {
  auto batch = sampleBatch();
  Writer w(batch->schema);
  Decoder d;
  Message sm = w.schemaMessage();
  // A schema message decodes to success with a null batch; its effect is that d.schema() becomes
  // available for the messages that follow.
  auto none = d.decode(sm.header, sm.body);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(d.schema());
  auto ms = w.batchMessages(*batch);
  ASSERT_TRUE(ms.has_value());
  std::shared_ptr<const RecordBatch> got;
  for (auto& m : *ms) {
    auto r = d.decode(m.header, std::move(m.body));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    if (*r) got = *r;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(cellsOf(*got), cellsOf(*batch));

  // FlightInfo.schema: the first message counts, whatever follows it.
  std::string info = encapsulatedSchema(batch->schema);
  for (const std::string& tail : {std::string(), std::string("garbage after the schema")}) {
    auto s = readSchema(info + tail);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_TRUE((*s)->equals(*batch->schema));
  }
  // back() is the record batch message, so the bytes are framed correctly but start with the wrong
  // kind of message.
  auto not_schema = readSchema([&] {
    std::string b;
    appendFramed(b, (*w.batchMessages(*batch)).back());
    return b;
  }());
  ASSERT_FALSE(not_schema.has_value());
  EXPECT_EQ(not_schema.error().text(), "arrow/ipc: the message is not a schema");
}

// Builds one dictionary-encoded column; a negative index stands for a null row. Each call makes a
// new dictionary object, so the Writer treats the results of two calls as different dictionaries
// even with equal values.
ArrayPtr dictColumn(const std::vector<std::string>& values, const std::vector<int64_t>& indices) {
  ArrayBuilder b(dictionary(int16(), utf8(), false));
  for (const auto& v : values) b.dictionary().appendBytes(v);
  for (int64_t i : indices) {
    if (i < 0) {
      b.appendNull();
    } else {
      b.appendInt(i);
    }
  }
  auto r = b.finish();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : nullptr;
}

TEST(Dictionaries, SentOncePerDictionaryAndAgainWhenReplaced) {
  auto schema = schemaOf({field("c", dictionary(int16(), utf8(), false))});
  auto first = dictColumn({"a", "b"}, {0, 1, -1});
  auto b1 = batchOf(schema, {first});
  auto b2 = batchOf(schema, {first});
  auto b3 = batchOf(schema, {dictColumn({"x"}, {0, 0})});
  Writer w(schema);
  std::vector<size_t> counts;
  std::string bytes;
  appendFramed(bytes, w.schemaMessage());
  for (const auto& b : {b1, b2, b3}) {
    auto ms = w.batchMessages(*b);
    ASSERT_TRUE(ms.has_value());
    counts.push_back(ms->size());
    for (const auto& m : *ms) appendFramed(bytes, m);
  }
  // The first batch needs a dictionary and a batch message; the second shares that dictionary
  // object and needs only its batch; the third brings another dictionary, so it is two again.
  EXPECT_EQ(counts, (std::vector<size_t>{2, 1, 2}));
  ReadAll got = readAll(bytes);
  ASSERT_FALSE(got.error) << got.error.text();
  ASSERT_EQ(got.batches.size(), 3u);
  EXPECT_EQ(cellsOf(*got.batches[0]), (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"(null)"}}));
  EXPECT_EQ(cellsOf(*got.batches[1]), cellsOf(*got.batches[0]));
  EXPECT_EQ(cellsOf(*got.batches[2]), (std::vector<std::vector<std::string>>{{"x"}, {"x"}}));
  EXPECT_EQ(got.schema->fields[0].dictionary_id, 0);
}

TEST(Dictionaries, DeltaExtendsTheDictionaryForLaterBatchesOnly) {
  auto schema = schemaOf({field("c", dictionary(int16(), utf8(), false))});
  Writer w(schema);
  std::string bytes;
  appendFramed(bytes, w.schemaMessage());
  auto ms = w.batchMessages(*batchOf(schema, {dictColumn({"a", "b"}, {1, 0})}));
  ASSERT_TRUE(ms.has_value());
  for (const auto& m : *ms) appendFramed(bytes, m);
  ArrayBuilder more(utf8());
  more.appendBytes("c");
  // The delta carries only the added value. Id 0 is that of the schema's single dictionary field,
  // so a, b becomes a, b, c.
  auto delta = w.dictionaryMessage(0, **more.finish(), true);
  ASSERT_TRUE(delta.has_value());
  appendFramed(bytes, *delta);
  // A batch whose index 2 is valid only after the delta; written by hand so
  // that the writer does not resend its own dictionary.
  auto later = dictColumn({"a", "b", "c"}, {2, 0});
  Writer w2(schema);
  auto ms2 = w2.batchMessages(*batchOf(schema, {later}));
  ASSERT_TRUE(ms2.has_value());
  // Only the last message of w2 is used, leaving its dictionary message out; index 2 then resolves
  // to c through the delta alone.
  appendFramed(bytes, ms2->back());
  appendEndOfStream(bytes);
  ReadAll got = readAll(bytes);
  ASSERT_FALSE(got.error) << got.error.text();
  ASSERT_EQ(got.batches.size(), 2u);
  EXPECT_EQ(cellsOf(*got.batches[0]), (std::vector<std::vector<std::string>>{{"b"}, {"a"}}));
  EXPECT_EQ(cellsOf(*got.batches[1]), (std::vector<std::vector<std::string>>{{"c"}, {"a"}}));
  // Batch 0 still sees two values: the delta must give later batches a longer dictionary without
  // changing the one already handed out.
  EXPECT_EQ(got.batches[0]->columns[0]->dictionary->length, 2);
}

TEST(Dictionaries, NestedInsideListsAndStructs) {
  auto inner = dictionary(int8(), utf8(), true);
  // Both fields use the same inner type, yet each place it occurs counts as its own dictionary
  // with its own id, here one with p and q and one with z.
  auto schema = schemaOf({field("l", list(field("item", inner))), field("s", struct_({field("d", inner)}))});
  ArrayBuilder lb(schema->fields[0].type);
  lb.child(0).dictionary().appendBytes("p");
  lb.child(0).dictionary().appendBytes("q");
  lb.appendValid(), lb.child(0).appendInt(1), lb.child(0).appendInt(0);
  ArrayBuilder sb(schema->fields[1].type);
  sb.child(0).dictionary().appendBytes("z");
  sb.appendValid(), sb.child(0).appendInt(0);
  auto batch = batchOf(schema, {*lb.finish(), *sb.finish()});
  auto bytes = writeStream(schema, {batch});
  ASSERT_TRUE(bytes.has_value());
  ReadAll got = readAll(*bytes);
  ASSERT_FALSE(got.error) << got.error.text();
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(cellsOf(*got.batches[0]), (std::vector<std::vector<std::string>>{{R"(["q","p"])", R"({"d":"z"})"}}));
  EXPECT_EQ(got.schema->fields[0].type->to_string(),
            "list<item: dictionary<values=utf8, indices=int8, ordered=true>, nullable>");
}

}  // namespace
}  // namespace lib::arrow::ipc
