/*
 * Writes small record batches through Writer into memory, reads the bytes back with Reader, and
 * checks both the rows and the file's own metadata. Inputs come from batchOf and column, go
 * through writeAll, which hands back the finished file or the first error, and then through open
 * and cells, which turn the file into text rows to compare. Where equal rows would not show what
 * the writer chose, the tests look at the footer, the statistics or the page headers instead. The
 * last test drives Writer by hand, since it depends on the order of calls and on sinks that fail.
 */
#include "lib/parquet/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/test_util.h"
#include "lib/fs/fs.h"
#include "lib/parquet/errors.h"
#include "lib/parquet/reader.h"

namespace lib::parquet {
namespace {

namespace arrow = lib::arrow;
using Batch = std::shared_ptr<const arrow::RecordBatch>;

Batch batchOf(std::vector<arrow::Field> fields, std::vector<arrow::ArrayPtr> cols) {
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = std::move(fields);
  auto b = arrow::makeBatch(schema, std::move(cols));
  EXPECT_TRUE(b.has_value()) << b.error().text();
  return b ? *b : nullptr;
}

// Calls f once per index, so f must append exactly one value or null each time for the array to
// have n rows.
arrow::ArrayPtr column(const arrow::TypePtr& t, int64_t n,
                       const std::function<void(arrow::ArrayBuilder&, int64_t)>& f) {
  arrow::ArrayBuilder b(t);
  for (int64_t i = 0; i < n; ++i) f(b, i);
  auto a = b.finish();
  EXPECT_TRUE(a.has_value()) << a.error().text();
  return *a;
}

// Runs open, write and close in order and returns the first error from any of them, so a refusal
// test need not know at which step the writer notices the problem. The schema comes from the first
// batch, so the list must not be empty.
Result<std::string> writeAll(const std::vector<Batch>& batches, WriteOptions o = {}) {
  StringSink sink;
  auto w = Writer::open(batches.at(0)->schema, sink, o);
  if (!w) return fail(w.error());
  for (const auto& b : batches)
    if (Error e = (*w)->write(*b)) return fail(e);
  // Must come before the data is returned: close writes the last row group and the footer, and
  // without them the bytes are not a complete file.
  if (Error e = (*w)->close()) return fail(e);
  return sink.data;
}

// Copies the bytes into a shared string, so the reader's source does not refer to the caller's.
std::unique_ptr<Reader> open(const std::string& bytes) {
  auto r = Reader::open(memorySource(std::make_shared<const std::string>(bytes)));
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? std::move(*r) : nullptr;
}

// Every row group's cells, one after another.
std::vector<std::vector<std::string>> cells(Reader& r) {
  std::vector<std::vector<std::string>> out;
  for (int g = 0; g < r.numRowGroups(); ++g) {
    auto b = r.readRowGroup(g);
    EXPECT_TRUE(b.has_value()) << b.error().text();
    // A group that cannot be read ends the walk with the rows gathered so far; the failed
    // expectation above has already marked the test as failed.
    if (!b) return out;
    for (auto& row : arrow::testing::cellsOf(**b)) out.push_back(row);
  }
  return out;
}

// The Arrow layer's sample of every type: what each reads back as, and the
// exact refusal of those Parquet has no column for.
TEST(ParquetWriter, EveryArrowTypeReadsBackOrIsRefused) {
  struct Expect {
    std::string type;
    std::vector<std::string> cells;  // empty: the sample's own
  };
  // Keyed by sample name, for types that come back as a different one. Cells are given where the
  // text changes too: time32s gains ".000" because seconds become milliseconds, and
  // timestamp_us_offset is shown in UTC.
  const std::map<std::string, Expect> changed = {
      {"large_utf8", {"utf8", {}}},
      {"large_binary", {"binary", {}}},
      {"float16", {"float32", {}}},
      {"date64", {"date32", {}}},
      {"time32s", {"time32[ms]", {"01:02:03.000", "(null)", "00:00:00.000"}}},
      {"timestamp_s", {"timestamp[ms]", {}}},
      {"timestamp_us_offset",
       {"timestamp[us, tz=UTC]", {"2024-01-15T09:50:05.12Z", "(null)", "1970-01-01T00:00:00.000001Z"}}},
      {"decimal32", {"decimal(9, 3)", {}}},
      {"decimal64", {"decimal(18, 4)", {}}},
      {"dictionary", {"utf8", {}}},
  };
  const std::vector<std::string> refused = {"duration_s",
                                            "duration_ms",
                                            "duration_us",
                                            "duration_ns",
                                            "month_interval",
                                            "day_time_interval",
                                            "month_day_nano_interval",
                                            "list",
                                            "list_utf8",
                                            "large_list",
                                            "fixed_size_list",
                                            "struct",
                                            "map",
                                            "list_of_struct"};
  // A sample in neither list must read back with its own type and cells, so a type added to the
  // samples is checked here without further changes.
  for (const auto& c : arrow::testing::sampleColumns()) {
    SCOPED_TRACE(c.name);
    auto batch = batchOf({arrow::field(c.name, c.type)}, {arrow::testing::buildColumn(c)});
    auto bytes = writeAll({batch});
    if (std::find(refused.begin(), refused.end(), c.name) != refused.end()) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_TRUE(bytes.error().is(kUnsupported));
      EXPECT_EQ(bytes.error().text(),
                "column \"" + c.name + "\": " + c.type->to_string() + " cannot be written to Parquet");
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    auto r = open(*bytes);
    ASSERT_TRUE(r);
    const auto it = changed.find(c.name);
    EXPECT_EQ(r->schema()->fields[0].type->to_string(), it != changed.end() ? it->second.type : c.type->to_string());
    // Cells fall back to the sample's own text both for types not listed and for listed ones whose
    // cell list is empty.
    std::vector<std::string> want = it != changed.end() && !it->second.cells.empty() ? it->second.cells : c.cells;
    std::vector<std::string> got;
    for (auto& row : cells(*r)) got.push_back(row[0]);
    EXPECT_EQ(got, want);
  }
}

// A mixed batch of the benchmark's shape and a low-cardinality text column.
Batch mixed(int64_t start, int64_t n) {
  // Each column's value depends on start + i alone, so consecutive calls continue one sequence:
  // mixed(0, 2) followed by mixed(2, 5) holds the same rows as mixed(0, 7).
  auto ids = column(arrow::int64(), n, [&](auto& b, int64_t i) { b.appendInt(start + i); });
  // Eighths are exact in binary floating point, so the values, 0 to 124.875, carry no rounding of
  // their own.
  auto price = column(arrow::float64(), n, [&](auto& b, int64_t i) { b.appendFloat(((start + i) % 1000) / 8.0); });
  auto name = column(arrow::utf8(), n, [&](auto& b, int64_t i) {
    // Puts a null at rows 5, 18, 31 and so on, so nulls are scattered through the pages and not
    // gathered at one end.
    if ((start + i) % 13 == 5)
      b.appendNull();
    else
      b.appendBytes("name-" + std::to_string(start + i));
  });
  auto level =
      column(arrow::utf8(), n, [&](auto& b, int64_t i) { b.appendBytes("level " + std::to_string((start + i) % 4)); });
  auto at = column(arrow::timestamp(arrow::TimeUnit::Micro, "UTC"), n,
                   [&](auto& b, int64_t i) { b.appendInt(1705312205000000 + (start + i) * 1000003); });
  auto flag = column(arrow::boolean(), n, [&](auto& b, int64_t i) { b.appendBool((start + i) % 3 == 0); });
  return batchOf(
      {arrow::field("id", arrow::int64(), false), arrow::field("price", arrow::float64()),
       arrow::field("name", arrow::utf8()), arrow::field("level", arrow::utf8()),
       arrow::field("at", arrow::timestamp(arrow::TimeUnit::Micro, "UTC")), arrow::field("flag", arrow::boolean())},
      {ids, price, name, level, at, flag});
}

TEST(ParquetWriter, EveryOptionReadsBackTheSameRows) {
  // 7000 + 1 + 5000 = 12001 rows, cut at 5000 per group, give groups of 5000, 5000 and 2001. The
  // second group takes 2000 rows from the first batch, the single row of the second and 2999 of
  // the third, so a group that spans batches is covered.
  const std::vector<Batch> batches = {mixed(0, 7000), mixed(7000, 1), mixed(7001, 5000)};
  std::vector<std::vector<std::string>> want;
  for (const auto& b : batches)
    for (auto& row : arrow::testing::cellsOf(*b)) want.push_back(row);
  for (Compression comp : {Compression::None, Compression::Snappy, Compression::Zstd}) {
    for (bool dict : {true, false}) {
      // The ids of a 5000-row group take 40000 bytes as PLAIN: well under the first bound, far
      // over the second. The small bound thus exercises chunks of many pages.
      for (int64_t page : {int64_t{1} << 20, int64_t{300}}) {
        SCOPED_TRACE(::testing::Message()
                     << "compression " << static_cast<int>(comp) << " dictionary " << dict << " page " << page);
        WriteOptions o;
        o.compression = comp;
        o.dictionary = dict;
        o.page_bytes = page;
        o.row_group_rows = 5000;
        auto bytes = writeAll(batches, o);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
        auto r = open(*bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->numRowGroups(), 3);
        EXPECT_EQ(r->numRows(), 12001);
        EXPECT_EQ(r->metadata().row_groups[0].columns[0].meta_data->codec, comp == Compression::None
                                                                               ? Codec::Uncompressed
                                                                           : comp == Compression::Snappy ? Codec::Snappy
                                                                                                         : Codec::Zstd);
        EXPECT_EQ(cells(*r), want);
      }
    }
  }
}

TEST(ParquetWriter, RowGroupsEndAtTheirRowAndByteBounds) {
  WriteOptions by_rows;
  by_rows.row_group_rows = 3;
  // Groups do not follow batch edges. Rows 0-2 join the first batch to the second, 3-5 lie within
  // the second, 6-8 join it to the third, and the remaining 9-10 are written by close.
  auto bytes = writeAll({mixed(0, 2), mixed(2, 5), mixed(7, 4)}, by_rows);
  ASSERT_TRUE(bytes.has_value());
  auto r = open(*bytes);
  std::vector<int64_t> rows;
  for (const auto& g : r->metadata().row_groups) rows.push_back(g.num_rows);
  EXPECT_EQ(rows, (std::vector<int64_t>{3, 3, 3, 2}));

  // One large batch still makes several groups near the byte bound.
  WriteOptions by_bytes;
  // 262144 bytes. The batch's 200000 rows stay below the default row bound of 1048576, so it is
  // the byte bound that has to split them.
  by_bytes.row_group_bytes = 256 << 10;
  bytes = writeAll({mixed(0, 200000)}, by_bytes);
  ASSERT_TRUE(bytes.has_value());
  r = open(*bytes);
  EXPECT_GT(r->numRowGroups(), 4);
  // The bound ends a group once it is reached and is not a hard cap, so the check allows
  // overshoot, up to 786432 bytes.
  for (const auto& g : r->metadata().row_groups) EXPECT_LT(*g.total_compressed_size, 3 * by_bytes.row_group_bytes);
  EXPECT_EQ(r->numRows(), 200000);
}

// (page type, encoding) of each page of a column chunk, read from its headers.
std::vector<std::pair<PageType, Encoding>> pages(const std::string& file, const ColumnMetaData& m) {
  std::vector<std::pair<PageType, Encoding>> out;
  // The dictionary page, when there is one, comes before the data pages, so the walk starts there;
  // otherwise it starts at the first data page.
  int64_t at = m.dictionary_page_offset.value_or(m.data_page_offset);
  const int64_t end = at + m.total_compressed_size;
  while (at < end) {
    size_t size = 0;
    // The view stops at the chunk's end, so a header cannot be decoded from the bytes of the next
    // chunk. The call sets size to the header's own length.
    auto h = decodePageHeader(std::string_view(file).substr(at, end - at), &size);
    EXPECT_TRUE(h.has_value());
    // Without a header there is no length to step over, and going on would loop at the same
    // offset.
    if (!h) break;
    // The header struct that matches the page type is the one filled in, so the type decides where
    // the encoding is read from.
    out.emplace_back(h->type, h->type == PageType::DictionaryPage ? h->dictionary_page_header->encoding
                                                                  : h->data_page_header->encoding);
    // The compressed size leaves out the header, so both are added to reach the next page.
    at += static_cast<int64_t>(size) + h->compressed_page_size;
  }
  return out;
}

TEST(ParquetWriter, DictionariesAreKeptDroppedOrOutgrown) {
  auto n = 4000;
  // Three distinct values of 4 + 2 bytes each make an 18-byte dictionary, far below the bound of
  // 1000.
  auto low = column(arrow::utf8(), n, [](auto& b, int64_t i) { b.appendBytes("v" + std::to_string(i % 3)); });
  // All 4000 values differ, so a dictionary would save nothing: its PLAIN values alone would take
  // 32000 bytes.
  auto unique = column(arrow::int64(), n, [](auto& b, int64_t i) { b.appendInt(i * 7919); });
  auto medium =
      column(arrow::utf8(), n, [](auto& b, int64_t i) { b.appendBytes("item " + std::to_string(i / 10 % 200)); });
  auto batch = batchOf({arrow::field("low", arrow::utf8()), arrow::field("unique", arrow::int64()),
                        arrow::field("medium", arrow::utf8())},
                       {low, unique, medium});
  using P = std::pair<PageType, Encoding>;
  const P dict{PageType::DictionaryPage, Encoding::Plain};
  const P indices{PageType::DataPage, Encoding::RleDictionary};
  const P plain{PageType::DataPage, Encoding::Plain};
  WriteOptions o;
  o.page_bytes = 2000;
  // Chosen so that the medium column outgrows it midway. A value costs a 4-byte length plus its
  // text: "item 0" to "item 9" take 100 bytes, and from "item 10" on each takes 11, so "item 91",
  // first seen at row 910, brings the total to 1002.
  o.dictionary_bytes = 1000;
  auto bytes = writeAll({batch}, o);
  ASSERT_TRUE(bytes.has_value());
  auto r = open(*bytes);
  const auto& g = r->metadata().row_groups[0];
  // Folds runs of equal pages into one entry, so the expectations state the order of page kinds
  // and do not depend on how many pages the writer cut.
  auto kinds = [](const std::vector<P>& v) {
    std::vector<P> out;
    for (const P& p : v)
      if (out.empty() || out.back() != p) out.push_back(p);
    return out;
  };
  EXPECT_EQ(kinds(pages(*bytes, *g.columns[0].meta_data)), (std::vector<P>{dict, indices}));
  EXPECT_EQ(kinds(pages(*bytes, *g.columns[1].meta_data)), (std::vector<P>{plain}));
  EXPECT_FALSE(g.columns[1].meta_data->dictionary_page_offset.has_value());
  // The medium column's dictionary passes 1000 bytes part way: indices, then PLAIN.
  EXPECT_EQ(kinds(pages(*bytes, *g.columns[2].meta_data)), (std::vector<P>{dict, indices, plain}));
  std::vector<std::vector<std::string>> want = arrow::testing::cellsOf(*batch);
  // The medium column mixes both encodings within one chunk, so the rows are compared as well as
  // the page kinds.
  EXPECT_EQ(cells(*r), want);

  // The low column kept its dictionary above; with the option off the same data must come out as
  // PLAIN pages alone.
  o.dictionary = false;
  bytes = writeAll({batch}, o);
  r = open(*bytes);
  EXPECT_EQ(kinds(pages(*bytes, *r->metadata().row_groups[0].columns[0].meta_data)), (std::vector<P>{plain}));
}

// The value's bytes as they lie in memory. Parquet stores numeric bounds little-endian, so they
// match on a little-endian host.
template <class T>
std::string bytesOf(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(ParquetWriter, StatisticsFollowEachTypesOrder) {
  struct Case {
    const char* what;
    arrow::TypePtr type;
    std::function<void(arrow::ArrayBuilder&)> fill;
    // Unset means the file must carry no bound at all, which differs from a bound that is an empty
    // string.
    std::optional<std::string> min, max;
    int64_t nulls;
    // Unset for types that have no NaN, where the count must be absent; floating-point columns
    // expect a number even when it is 0.
    std::optional<int64_t> nans;
  };
  // Far too long to be kept as a bound. The case that uses it expects the minimum to be left out
  // too, although "a" is short.
  const std::string big(5000, 'z');
  // The values are picked so that a wrong order shows. Read as signed, UINT32_MAX is -1 and would
  // become the minimum; "ä" begins with a byte above 0x7f, which signed chars would sort before
  // "a". The decimal bounds are 11 bytes, big-endian two's complement: -1 is all 0xff, and an
  // unsigned comparison would make it the maximum.
  const Case cases[] = {
      {"unsigned order",
       arrow::uint32(),
       [](auto& b) { b.appendUint(1), b.appendUint(UINT32_MAX), b.appendNull(); },
       bytesOf<uint32_t>(1),
       bytesOf<uint32_t>(UINT32_MAX),
       1,
       {}},
      {"signed order",
       arrow::int32(),
       [](auto& b) { b.appendInt(3), b.appendInt(-5); },
       bytesOf<int32_t>(-5),
       bytesOf<int32_t>(3),
       0,
       {}},
      {"NaN left out and counted", arrow::float32(),
       [](auto& b) { b.appendFloat(NAN), b.appendFloat(2), b.appendFloat(-1); }, bytesOf<float>(-1), bytesOf<float>(2),
       0, 1},
      {"zero bounds as -0 and +0", arrow::float64(), [](auto& b) { b.appendFloat(0.0), b.appendFloat(0.0); },
       bytesOf<double>(-0.0), bytesOf<double>(0.0), 0, 0},
      {"only NaN: no bounds", arrow::float64(), [](auto& b) { b.appendFloat(NAN), b.appendNull(); }, {}, {}, 1, 1},
      {"bytes unsigned",
       arrow::utf8(),
       [](auto& b) { b.appendBytes("b"), b.appendBytes("ä"), b.appendBytes("a"); },
       "a",
       "ä",
       0,
       {}},
      {"over-long bounds left out",
       arrow::utf8(),
       [&](auto& b) { b.appendBytes("a"), b.appendBytes(big); },
       {},
       {},
       0,
       {}},
      {"decimal bytes signed",
       arrow::decimal(128, 25, 0),
       [](auto& b) { b.appendDecimal(1), b.appendDecimal(-1), b.appendDecimal(0); },
       std::string(11, '\xff'),
       std::string(10, '\0') + "\x01",
       0,
       {}},
      {"booleans",
       arrow::boolean(),
       [](auto& b) { b.appendBool(true), b.appendBool(false); },
       std::string(1, '\0'),
       std::string(1, '\1'),
       0,
       {}},
      {"all null", arrow::int64(), [](auto& b) { b.appendNull(), b.appendNull(); }, {}, {}, 2, {}},
      {"seconds scaled to milliseconds",
       arrow::timestamp(arrow::TimeUnit::Second, ""),
       [](auto& b) { b.appendInt(2), b.appendInt(-3); },
       bytesOf<int64_t>(-3000),
       bytesOf<int64_t>(2000),
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    arrow::ArrayBuilder b(c.type);
    c.fill(b);
    auto bytes = writeAll({batchOf({arrow::field("c", c.type)}, {*b.finish()})});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    auto r = open(*bytes);
    const Statistics& s = *r->metadata().row_groups[0].columns[0].meta_data->statistics;
    // Compares optionals, so a bound that is present where none is expected fails as surely as a
    // wrong one. For doubles the byte comparison also tells -0.0 from +0.0, which == would not.
    EXPECT_EQ(s.min_value, c.min);
    EXPECT_EQ(s.max_value, c.max);
    EXPECT_EQ(s.null_count, c.nulls);
    EXPECT_EQ(s.nan_count, c.nans);
  }
}

TEST(ParquetWriter, FileMetadataNamesTheWriterAndKeepsTheSchemasPairs) {
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = {arrow::field("a", arrow::int32(), false)};
  schema->metadata = {{"origin", "test"}, {"empty", ""}};
  StringSink sink;
  WriteOptions o;
  o.created_by = "keldra version 9.9.9";
  auto w = Writer::open(schema, sink, o);
  ASSERT_TRUE(w.has_value());
  // Closing without a single write must still give a file that opens.
  ASSERT_EQ((*w)->close().text(), "");
  auto r = open(sink.data);
  EXPECT_EQ(r->metadata().created_by, "keldra version 9.9.9");
  EXPECT_EQ(r->schema()->metadata, schema->metadata);
  // No rows: the schema alone, and no row group.
  EXPECT_EQ(r->numRowGroups(), 0);
  EXPECT_EQ(r->schema()->fields[0].nullable, false);
  EXPECT_EQ(r->metadata().column_orders, std::vector<int16_t>{1});
}

TEST(ParquetWriter, RefusesWhatItCannotWriteFaithfully) {
  struct Case {
    const char* what;
    std::vector<arrow::Field> fields;
    std::vector<arrow::ArrayPtr> cols;
    std::string error;
  };
  // Builds one array, not one value: f may append several, as the null and wide decimal cases do.
  auto one = [](arrow::TypePtr t, std::function<void(arrow::ArrayBuilder&)> f) {
    arrow::ArrayBuilder b(t);
    f(b);
    return *b.finish();
  };
  // Each value is out of range by a wide margin. INT64_MAX / 10 seconds overflow once multiplied
  // by 1000; 1 << 40 is about 1.1e12, over the 999999999 that nine digits allow; 1 << 100 is about
  // 1.3e30, over twenty digits. The last case puts a fitting value first, so checking the first
  // value alone would not pass.
  const Case cases[] = {
      {"two columns of one name",
       {arrow::field("a", arrow::int32()), arrow::field("a", arrow::utf8())},
       {one(arrow::int32(), [](auto& b) { b.appendInt(1); }), one(arrow::utf8(), [](auto& b) { b.appendBytes("x"); })},
       "duplicate column name \"a\""},
      {"a null in a column that is not nullable",
       {arrow::field("a", arrow::int32(), false)},
       {one(arrow::int32(), [](auto& b) { b.appendInt(1), b.appendNull(); })},
       "column \"a\" is not nullable but holds a null"},
      {"seconds past the millisecond range",
       {arrow::field("t", arrow::timestamp(arrow::TimeUnit::Second, ""))},
       {one(arrow::timestamp(arrow::TimeUnit::Second, ""), [](auto& b) { b.appendInt(INT64_MAX / 10); })},
       "column \"t\": a value does not fit the column's Parquet type INT64"},
      {"a decimal wider than its precision",
       {arrow::field("d", arrow::decimal(128, 9, 0))},
       {one(arrow::decimal(128, 9, 0), [](auto& b) { b.appendDecimal(static_cast<__int128>(1) << 40); })},
       "column \"d\": a value does not fit the column's Parquet type INT32"},
      {"a wide decimal past its precision, after one that fits",
       {arrow::field("w", arrow::decimal(128, 20, 0))},
       {one(arrow::decimal(128, 20, 0),
            [](auto& b) { b.appendDecimal(1), b.appendDecimal(static_cast<__int128>(1) << 100); })},
       "column \"w\": a value does not fit the column's Parquet type FIXED_LEN_BYTE_ARRAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = writeAll({batchOf(c.fields, c.cols)});
    ASSERT_FALSE(bytes.has_value());
    // Compares the whole message, so rewording an error in the writer means changing it here too.
    EXPECT_EQ(bytes.error().text(), c.error);
  }
}

TEST(ParquetWriter, MisuseAndFailedWritesAreErrorsThatStay) {
  Batch b = mixed(0, 10);
  StringSink sink;
  auto w = Writer::open(b->schema, sink);
  ASSERT_TRUE(w.has_value());
  // A batch of another schema.
  Batch other = batchOf({arrow::field("x", arrow::int32())},
                        {column(arrow::int32(), 1, [](auto& x, int64_t) { x.appendInt(1); })});
  // A batch with the wrong columns is refused without spoiling the writer: the next write of a
  // matching batch has to succeed.
  EXPECT_FALSE((*w)->write(*other).ok());
  ASSERT_EQ((*w)->write(*b).text(), "");
  ASSERT_EQ((*w)->close().text(), "");
  // Once close has succeeded the file is complete, so a further batch must be an error and not be
  // appended after the footer.
  EXPECT_FALSE((*w)->write(*b).ok());

  // A sink that fails after the leading mark: the failure comes back from every later call.
  struct Failing : Sink {
    // Counts calls so that the first, the leading mark written by open, succeeds and those after
    // it fail.
    int writes = 0;
    Error write(std::string_view) override { return ++writes > 1 ? Error("disk on fire") : Error(); }
  } failing;
  WriteOptions o;
  // With ten rows in the batch, a bound of five makes the first group go to the sink inside write,
  // so the failure shows there and not first at close.
  o.row_group_rows = 5;
  auto fw = Writer::open(b->schema, failing, o);
  ASSERT_TRUE(fw.has_value());
  EXPECT_EQ((*fw)->write(*b).text(), "disk on fire");
  EXPECT_EQ((*fw)->write(*b).text(), "disk on fire");
  EXPECT_EQ((*fw)->close().text(), "disk on fire");

  // A full disk: the operating system's error, naming the file.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  // Not every system has this device. The checks above have already run by then, so skipping loses
  // just the full-disk case.
  if (fd < 0) GTEST_SKIP() << "/dev/full is missing";
  FdSink full(fd, "/dev/full");
  // Open writes the leading mark straight away, so a full device is reported here, before any
  // batch is given.
  auto dw = Writer::open(b->schema, full, o);
  ::close(fd);
  ASSERT_FALSE(dw.has_value());
  EXPECT_TRUE(dw.error().is(lib::fs::kOsErrorKind));
  // The path in the message is the name handed to FdSink, which has just a descriptor and could
  // not name the file otherwise.
  EXPECT_EQ(dw.error().text(), "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace lib::parquet
