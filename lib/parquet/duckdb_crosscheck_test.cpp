// Cross-checks the Parquet reader and writer against an independent
// implementation: DuckDB (npm @duckdb/node-api), run by
// tests/node/parquet_crosscheck.mjs. DuckDB writes the reader's fixtures and
// reads every file the writer produces; both sides' values are compared one
// by one, and DuckDB's own min, max and null count of each row group against
// the statistics the writer stored. CI installs the package
// (scripts/install-test-node.sh): a machine without Node fails these tests;
// one where DuckDB's native library cannot load skips them, saying so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/test_util.h"
#include "lib/json/json.h"
#include "lib/parquet/errors.h"
#include "lib/parquet/reader.h"
#include "lib/parquet/test_util.h"
#include "lib/parquet/writer.h"
#include "tests/support/node.h"

#ifndef KELDRA_NODE_DIR
#error "KELDRA_NODE_DIR must name tests/node"
#endif

namespace lib::parquet {
namespace {

namespace arrow = lib::arrow;
namespace fs = std::filesystem;
using lib::json::Json;
using testing_support::runCommand;
using testing_support::TempDir;

// Three tests pass Parquet files between this library and a Node script, and each ends in
// compareRows, which sets the script's JSON for a file against Arrow batches by row position. When
// DuckDB wrote the files, or they were assembled by hand in handBuiltFiles, the batches come from
// readAll. When our writer made them, they are the batches kept by writeFile, so our reader takes
// no part. Each test calls REQUIRE_DUCKDB first and has its files on disk before a script run that
// reads them.
std::string script() { return (fs::path(KELDRA_NODE_DIR) / "parquet_crosscheck.mjs").string(); }

// Empty when DuckDB can run here; a reason otherwise. `skip` says whether the
// reason is one the tests may skip for (DuckDB has no build for this machine).
std::string duckdbProblem(bool* skip) {
  *skip = false;
  // Node itself or the package being absent returns here with `skip` still false, so the test
  // fails. Only the import check below can turn a problem into a skip.
  if (auto p = testing_support::nodeProblem(KELDRA_NODE_DIR, "@duckdb/node-api"); !p.empty()) return p;
  // A separate Node process tries the import from inside the Node directory, so the module is
  // looked up from there. The exit status carries the verdict, and the printed message becomes the
  // reason shown to the user.
  auto r = runCommand("cd " + std::string(KELDRA_NODE_DIR) +
                      " && node -e \"import('@duckdb/node-api').then(() => process.exit(0), (e) => "
                      "{ console.log(String(e.message)); process.exit(1); })\" 2>&1");
  if (r.status == 0) return {};
  *skip = true;
  return "DuckDB's native library cannot be loaded on this machine, so the Parquet cross-check is skipped: " + r.out;
}

// This has to be a macro: GTEST_SKIP and GTEST_FAIL return from the function they stand in, so
// inside a helper they would leave only the helper and the test would run on. The second check is
// reached only when the problem is not one to skip for.
#define REQUIRE_DUCKDB()                                      \
  do {                                                        \
    bool skip_ = false;                                       \
    const std::string problem_ = duckdbProblem(&skip_);       \
    if (!problem_.empty() && skip_) GTEST_SKIP() << problem_; \
    if (!problem_.empty()) GTEST_FAIL() << problem_;          \
  } while (0)

// One JSON line per file, keyed by file name.
std::map<std::string, Json> runScript(const std::string& args) {
  std::map<std::string, Json> out;
  auto r = runCommand("node " + script() + " " + args);
  // A function that returns a value cannot use ASSERT macros, so a failed run is recorded here and
  // the lines that did parse are still returned. The callers' checks on the map's size then stop
  // the test.
  EXPECT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto doc = lib::json::parse(line);
    EXPECT_TRUE(doc.has_value()) << line;
    if (!doc) continue;
    // The directory is stripped from the key, so tests look results up by bare name. Two results
    // with the same file name would leave only the later one.
    out[fs::path((*doc)["file"].get<std::string>()).filename().string()] = *doc;
  }
  return out;
}

// Returns one batch per row group, in file order. `error` is written only on failure, so callers
// pass an empty string and must see it still empty before touching the batches.
std::vector<std::shared_ptr<const arrow::RecordBatch>> readAll(const std::string& file, std::string* error) {
  std::vector<std::shared_ptr<const arrow::RecordBatch>> out;
  auto src = openFile(file);
  if (!src) {
    *error = src.error().text();
    return out;
  }
  auto reader = Reader::open(std::move(*src));
  if (!reader) {
    *error = reader.error().text();
    return out;
  }
  for (int g = 0; g < (*reader)->numRowGroups(); ++g) {
    auto batch = (*reader)->readRowGroup(g);
    if (!batch) {
      *error = batch.error().text();
      // Row groups already decoded are dropped, so a file that fails part way gives an error and
      // no partial result.
      return {};
    }
    out.push_back(*batch);
  }
  // A file without row groups still has a schema to check. One batch of empty columns stands in
  // for it, so callers can use `batches[0]->schema` and compareRows finds the batch it insists on.
  if (out.empty()) {
    auto empty = std::make_shared<arrow::RecordBatch>();
    empty->schema = (*reader)->schema();
    for (const auto& f : empty->schema->fields) {
      arrow::ArrayBuilder b(f.type);
      empty->columns.push_back(*b.finish());
    }
    out.push_back(empty);
  }
  return out;
}

// Every value of `batches` against DuckDB's reading of the same file.
void compareRows(const Json& duck, const std::vector<std::shared_ptr<const arrow::RecordBatch>>& batches) {
  // An ASSERT here ends compareRows alone. The calling test carries on with its next statement,
  // though the failure is recorded.
  ASSERT_FALSE(duck.contains("error")) << duck.dump();
  const Json& cols = duck["columns"];
  ASSERT_FALSE(batches.empty());
  ASSERT_EQ(batches[0]->schema->fields.size(), cols.size());
  // DuckDB's rows are one flat list for the whole file, so the counter runs on across batches and
  // their boundaries need not match its row groups. With batches of 1000, 3000 and 1 rows, the
  // second starts at row 1000 and the third at row 4000.
  int64_t row = 0;
  for (const auto& b : batches) {
    for (int64_t i = 0; i < b->num_rows; ++i, ++row) {
      // Stops before indexing past DuckDB's last row when our side has more rows. The check after
      // the loops catches the opposite case, where ours has fewer.
      ASSERT_LT(static_cast<size_t>(row), duck["rows"].size());
      const Json& want = duck["rows"][row];
      for (size_t c = 0; c < cols.size(); ++c) {
        const std::string type = cols[c]["type"].get<std::string>();
        // The DuckDB type name, not the Arrow type, tells duckRaw which form to compare in: a
        // float16 column, for example, is compared as FLOAT. EXPECT lets one run report every
        // differing cell.
        EXPECT_EQ(testing::duckRaw(*b->columns[c], i, type), want[c])
            << "row " << row << ", column " << cols[c]["name"] << " (" << type << ")";
      }
    }
  }
  EXPECT_EQ(static_cast<size_t>(row), duck["rows"].size());
}

// The type's own text names only the storage, so the extension is added as a suffix. Without it a
// UUID column would pass for any 16-byte fixed binary.
std::string typeText(const arrow::Field& f) {
  std::string s = f.type->to_string();
  if (testing::hasExtension(f, "arrow.uuid")) s += " uuid";
  if (testing::hasExtension(f, "arrow.json")) s += " json";
  return s;
}

// ---------------------------------------------------------------- reading

// How the reader types the columns of the fixtures' query of every type.
const std::map<std::string, std::string>& everyTypeColumns() {
  // Built once and returned by reference. The test looks columns up with at(), so a fixture column
  // missing from this table throws and fails the test. Note that `ts_s` is expected in
  // microseconds, while `ts_ms` and `ts_ns` keep their units.
  static const std::map<std::string, std::string> m = {
      {"b", "bool"},
      {"i8", "int8"},
      {"i16", "int16"},
      {"i32", "int32"},
      {"i64", "int64"},
      {"u8", "uint8"},
      {"u16", "uint16"},
      {"u32", "uint32"},
      {"u64", "uint64"},
      {"f32", "float32"},
      {"f64", "float64"},
      {"s", "utf8"},
      {"low", "utf8"},
      {"bl", "binary"},
      {"d", "date32"},
      {"t", "time64[us]"},
      {"ts", "timestamp[us]"},
      {"ts_ms", "timestamp[ms]"},
      {"ts_ns", "timestamp[ns]"},
      {"ts_s", "timestamp[us]"},
      {"tstz", "timestamp[us, tz=UTC]"},
      {"dec4", "decimal(4, 2)"},
      {"dec9", "decimal(9, 3)"},
      {"dec18", "decimal(18, 4)"},
      {"dec30", "decimal(30, 2)"},
      {"dec38", "decimal(38, 1)"},
      {"uu", "fixed_size_binary[16] uuid"},
      {"en", "utf8"},
      {"js", "utf8 json"},
  };
  return m;
}

TEST(DuckDBCrossCheck, WeReadWhatItWrites) {
  REQUIRE_DUCKDB();
  TempDir dir("kl_parquet_duckdb");
  ASSERT_FALSE(dir.path().empty());
  auto files = runScript("write " + dir.path());
  // Guards the loop below against passing with little or nothing to check, should the script write
  // only a few files.
  ASSERT_GE(files.size(), 20u);
  // Files DuckDB writes that this reader refuses, and how.
  const std::map<std::string, std::string> refused = {
      {"interval.parquet", "column \"iv\": INTERVAL is not supported"},
      {"nested_list.parquet", "nested column \"tags\" is not supported"},
      {"nested_struct.parquet", "nested column \"st\" is not supported"},
  };
  for (const auto& [name, duck] : files) {
    SCOPED_TRACE(name);
    std::string error;
    auto batches = readAll(dir.path() + "/" + name, &error);
    // The message must match exactly. A file listed as refused that reads without trouble leaves
    // `error` empty and fails here too, so support for a new type means removing its entry.
    if (refused.contains(name)) {
      EXPECT_EQ(error, refused.at(name));
      continue;
    }
    // Must stop the test rather than go on: after an error there are no batches, and the next
    // lines use `batches[0]`.
    ASSERT_EQ(error, "");
    if (name.starts_with("every_type") || name.starts_with("codec_")) {
      for (const auto& f : batches[0]->schema->fields) EXPECT_EQ(typeText(f), everyTypeColumns().at(f.name)) << f.name;
    }
    // The same row groups as DuckDB sees.
    if (!duck["groups"].empty()) {
      // readAll gives one batch per row group, so index g means the same group on both sides.
      // Files without groups are kept out by the condition above, because readAll returns one
      // empty batch for them and the counts would be 1 against 0.
      ASSERT_EQ(batches.size(), duck["groups"].size());
      for (size_t g = 0; g < batches.size(); ++g) EXPECT_EQ(batches[g]->num_rows, duck["groups"][g]["rows"]);
    }
    compareRows(duck, batches);
  }
}

// ---------------------------------------------------------------- writing

struct Case {
  // More than a label: appendValue picks special data by this name for "low_cardinality",
  // "medium_cardinality", "json" and "dec128_max". Renaming one of those cases silently changes
  // what it tests.
  std::string name;
  arrow::TypePtr type;
  std::string duck_type;  // how DuckDB types the column
  // Copied onto the Arrow field by makeBatch. It is how the uuid and json cases carry their
  // extension names, since their storage types are ordinary ones.
  arrow::KeyValues metadata = {};
};

// Writable columns of every kind, and DuckDB's type for each.
std::vector<Case> writableCases() {
  using arrow::TimeUnit;
  const arrow::KeyValues uuid = {{"ARROW:extension:name", "arrow.uuid"}};
  const arrow::KeyValues json = {{"ARROW:extension:name", "arrow.json"}};
  // Several types are expected to come back as a different one: Null as INTEGER, float16 as FLOAT,
  // date64 as DATE, timestamps in seconds or milliseconds as TIMESTAMP, and a dictionary as plain
  // VARCHAR. A zone of "+02:00" gives the same DuckDB type as "UTC".
  return {
      {"null", arrow::nullType(), "INTEGER"},
      {"bool", arrow::boolean(), "BOOLEAN"},
      {"int8", arrow::int8(), "TINYINT"},
      {"int16", arrow::int16(), "SMALLINT"},
      {"int32", arrow::int32(), "INTEGER"},
      {"int64", arrow::int64(), "BIGINT"},
      {"uint8", arrow::uint8(), "UTINYINT"},
      {"uint16", arrow::uint16(), "USMALLINT"},
      {"uint32", arrow::uint32(), "UINTEGER"},
      {"uint64", arrow::uint64(), "UBIGINT"},
      {"float16", arrow::float16(), "FLOAT"},
      {"float32", arrow::float32(), "FLOAT"},
      {"float64", arrow::float64(), "DOUBLE"},
      {"utf8", arrow::utf8(), "VARCHAR"},
      {"large_utf8", arrow::largeUtf8(), "VARCHAR"},
      {"low_cardinality", arrow::utf8(), "VARCHAR"},
      // Outgrows a small dictionary bound part way through a chunk.
      {"medium_cardinality", arrow::utf8(), "VARCHAR"},
      {"binary", arrow::binary(), "BLOB"},
      {"large_binary", arrow::largeBinary(), "BLOB"},
      {"fixed5", arrow::fixedSizeBinary(5), "BLOB"},
      {"uuid", arrow::fixedSizeBinary(16), "UUID", uuid},
      {"json", arrow::utf8(), "VARCHAR", json},
      {"date32", arrow::date32(), "DATE"},
      {"date64", arrow::date64(), "DATE"},
      {"time32s", arrow::time32(TimeUnit::Second), "TIME"},
      {"time32ms", arrow::time32(TimeUnit::Milli), "TIME"},
      {"time64us", arrow::time64(TimeUnit::Micro), "TIME"},
      {"time64ns", arrow::time64(TimeUnit::Nano), "TIME_NS"},
      {"ts_s", arrow::timestamp(TimeUnit::Second, ""), "TIMESTAMP"},
      {"ts_ms", arrow::timestamp(TimeUnit::Milli, ""), "TIMESTAMP"},
      {"ts_us", arrow::timestamp(TimeUnit::Micro, ""), "TIMESTAMP"},
      {"ts_ns", arrow::timestamp(TimeUnit::Nano, ""), "TIMESTAMP_NS"},
      {"ts_ms_utc", arrow::timestamp(TimeUnit::Milli, "UTC"), "TIMESTAMP WITH TIME ZONE"},
      {"ts_us_zone", arrow::timestamp(TimeUnit::Micro, "+02:00"), "TIMESTAMP WITH TIME ZONE"},
      {"dec32", arrow::decimal(32, 7, 2), "DECIMAL(7,2)"},
      {"dec64", arrow::decimal(64, 15, 3), "DECIMAL(15,3)"},
      {"dec128_small", arrow::decimal(128, 10, 2), "DECIMAL(10,2)"},
      {"dec128", arrow::decimal(128, 25, 5), "DECIMAL(25,5)"},
      {"dec128_max", arrow::decimal(128, 38, 0), "DECIMAL(38,0)"},
      {"dict", arrow::dictionary(arrow::int32(), arrow::utf8(), false), "VARCHAR"},
  };
}

// A deterministic value for row i of the case (nulls on every seventh row).
void appendValue(arrow::ArrayBuilder& b, const Case& c, int64_t i, bool nullable) {
  using arrow::TypeId;
  // Nulls fall on rows 3, 10, 17 and so on. A Null column gets nothing but nulls, even when the
  // caller asked for a file without them.
  if ((nullable && i % 7 == 3) || c.type->id == TypeId::Null) return b.appendNull();
  // `h` lies in 0 to 1000002 for any row number used here, and the ranges below lean on that. Row
  // 0 gives 0 and row 1 gives 427799. It depends on the row alone, so batches made separately
  // continue one series.
  const int64_t h = (i * 2654435761LL) % 1000003;  // scattered, repeatable
  const auto& t = *c.type;
  switch (t.id) {
    case TypeId::Bool:
      return b.appendBool(i % 3 == 0);
    case TypeId::Int8:
      // Rows 0 and 1 pin the two ends of the type, so the statistics have extremes to hold. Other
      // rows stay within it: row 2 has h = 855598, which gives 46 - 128 = -82.
      return b.appendInt(i == 0 ? -128 : i == 1 ? 127 : h % 256 - 128);
    case TypeId::Int16:
      return b.appendInt(i == 0 ? -32768 : h % 65536 - 32768);
    case TypeId::Int32:
      // The largest h gives 1000002 * 2001 - 1000000000 = 1001004002, so the scattered values stay
      // inside 32 bits and the two limits remain the true min and max.
      return b.appendInt(i == 0 ? INT32_MIN : i == 1 ? INT32_MAX : h * 2001 - 1000000000);
    case TypeId::Int64:
      return b.appendInt(i == 0 ? INT64_MIN : i == 1 ? INT64_MAX : h * 9223372036LL - 4611686018427387904LL);
    case TypeId::UInt8:
      return b.appendUint(i == 1 ? 255 : h % 256);
    case TypeId::UInt16:
      return b.appendUint(i == 1 ? 65535 : h % 65536);
    case TypeId::UInt32:
      return b.appendUint(i == 1 ? UINT32_MAX : static_cast<uint64_t>(h) * 4294);
    case TypeId::UInt64:
      return b.appendUint(i == 1 ? UINT64_MAX : static_cast<uint64_t>(h) * 18446744073709ULL);
    case TypeId::Float16:
      // Values run from -1000.25 to 1499.625, well inside what a half float can hold. Some are
      // rounded when stored, which does no harm because the comparison reads them back from the
      // built column.
      return b.appendFloat(static_cast<double>(h % 20000) / 8.0 - 1000.25);
    case TypeId::Float32:
    case TypeId::Float64:
      return b.appendFloat(static_cast<double>(h) / 7.0 - 1000.25);
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      if (c.name == "low_cardinality") return b.appendBytes("level " + std::to_string(h % 5));
      // Each text fills ten rows in a row, and there are 200 of them, so the series starts again
      // at row 2000. The distinct texts take 1490 bytes, well past the 300-byte dictionary bound
      // of the small-pages file.
      if (c.name == "medium_cardinality") return b.appendBytes("item " + std::to_string(i / 10 % 200));
      if (c.name == "json") return b.appendBytes("{\"n\":" + std::to_string(h) + "}");
      // Every eleventh row is an empty string, which must stay distinct from null. Rows divisible
      // by five carry multi-byte UTF-8, except where the empty string wins, as on rows 0 and 55.
      return b.appendBytes(i % 11 == 0 ? "" : "value " + std::to_string(h) + (i % 5 == 0 ? " ☃ é" : ""));
    case TypeId::Binary:
    case TypeId::LargeBinary:
      // The explicit length keeps the leading zero byte. Built from the bare literal, the string
      // would end before its first character.
      return b.appendBytes(std::string("\0\xff", 2) + std::to_string(h));
    case TypeId::FixedSizeBinary: {
      std::string v(static_cast<size_t>(t.byte_width), '\0');
      // The cast keeps the low eight bits, so neighbouring bytes differ even where h is 0: row 0
      // of the five-byte column is 0, 37, 74, 111, 148.
      for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<char>((h >> (k % 4 * 5)) + k * 37);
      return b.appendBytes(v);
    }
    case TypeId::Date32:
      // Days from -20000 to 19999, so dates fall on both sides of 1970.
      return b.appendInt(h % 40000 - 20000);
    case TypeId::Date64:
      // Milliseconds, but always a whole number of days. A DATE has no room for a time of day, so
      // anything else could not come back equal.
      return b.appendInt((h % 40000 - 20000) * 86400000LL);
    case TypeId::Time32:
      // Both units stay below one day: seconds through the remainder, and milliseconds because the
      // largest h gives 1000002 * 86 = 86000172, under 86400000.
      return b.appendInt(t.unit == arrow::TimeUnit::Second ? h % 86400 : h * 86 % 86400000);
    case TypeId::Time64:
      return b.appendInt(t.unit == arrow::TimeUnit::Micro ? h * 86399 : h * 86399999);
    case TypeId::Timestamp:
      // The factor grows with the unit, so each column covers about 47 years either side of 1970.
      // The odd 1 at the end of each factor puts digits in the lowest places, so a lost unit
      // shows. In nanoseconds the largest magnitude is about 1.5e18, which fits 64 bits.
      return b.appendInt((h - 500000) * (t.unit == arrow::TimeUnit::Second  ? 3001
                                         : t.unit == arrow::TimeUnit::Milli ? 3000001
                                         : t.unit == arrow::TimeUnit::Micro ? 3000000001LL
                                                                            : 3000000000001LL));
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128: {
      if (c.name == "dec128_max") {
        // C++ has no 128-bit literals, so 38 nines are put together from two halves: (10^19 - 1) *
        // 10^19 + (10^19 - 1) = 10^38 - 1, the largest value of precision 38.
        const __int128 max =
            static_cast<__int128>(9999999999999999999ULL) * static_cast<__int128>(10000000000000000000ULL) +
            static_cast<__int128>(9999999999999999999ULL);
        return b.appendDecimal(i == 0 ? -max : i == 1 ? max : static_cast<__int128>(h - 500000) * 1000000007);
      }
      __int128 v = h - 500000;
      // Widens the value with the precision without outgrowing it. Precision 7 keeps at most six
      // digits, precision 10 multiplies once for at most 504502018, and precision 25 multiplies
      // four times for about 5.2e17.
      for (int k = 9; k < t.precision; k += 4) v = v * 1009;
      return b.appendDecimal(v);
    }
    case TypeId::Dictionary:
      // An index, not a value: it picks one of the four entries that makeBatch puts in the
      // dictionary, so the two must change together.
      return b.appendInt(h % 4);
    default:
      return b.appendNull();
  }
}

// Builds rows `start` to `start + rows - 1` of the series, one column per case and in the same
// order. Zero rows give empty columns with the full schema.
std::shared_ptr<const arrow::RecordBatch> makeBatch(const std::vector<Case>& cases, int64_t start, int64_t rows,
                                                    bool nullable) {
  auto schema = std::make_shared<arrow::Schema>();
  std::vector<arrow::ArrayPtr> cols;
  for (const Case& c : cases) {
    // A Null column stays nullable even in a file of required columns, since it can hold nothing
    // but nulls.
    arrow::Field f = arrow::field(c.name, c.type, nullable || c.type->id == arrow::TypeId::Null);
    f.metadata = c.metadata;
    schema->fields.push_back(f);
    arrow::ArrayBuilder b(c.type);
    if (c.type->id == arrow::TypeId::Dictionary)
      for (const char* v : {"red", "green", "blue", "a much longer dictionary value"}) b.dictionary().appendBytes(v);
    for (int64_t i = start; i < start + rows; ++i) appendValue(b, c, i, nullable);
    auto a = b.finish();
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on a good result.
    EXPECT_TRUE(a.has_value()) << c.name << ": " << a.error().text();
    cols.push_back(*a);
  }
  auto batch = arrow::makeBatch(schema, cols);
  EXPECT_TRUE(batch.has_value()) << batch.error().text();
  return *batch;
}

struct Written {
  // Index c here is also column c of the batches and of DuckDB's column list, which is how the
  // test pairs them.
  std::vector<Case> cases;
  std::vector<std::shared_ptr<const arrow::RecordBatch>> batches;
  bool check_stats = true;
};

// Writes batches of `rows` rows each; the batches are kept for comparison.
Written writeFile(const std::string& path, const std::vector<Case>& cases, const std::vector<int64_t>& rows,
                  WriteOptions options, bool nullable = true) {
  Written w{cases, {}};
  // Carries the row number from batch to batch. Sizes 1000, 3000 and 1 start at rows 0, 1000 and
  // 4000, so the extremes of rows 0 and 1 appear once per file.
  int64_t start = 0;
  for (int64_t n : rows) {
    w.batches.push_back(makeBatch(cases, start, n, nullable));
    start += n;
  }
  // Collects the file in memory. It is declared before the writer, which is handed it at open, and
  // so is destroyed after it.
  StringSink sink;
  auto writer = Writer::open(w.batches[0]->schema, sink, options);
  EXPECT_TRUE(writer.has_value()) << writer.error().text();
  for (const auto& b : w.batches) EXPECT_EQ((*writer)->write(*b).text(), "");
  // A Parquet file ends with its footer, so the bytes in the sink make a readable file only once
  // close() has succeeded.
  EXPECT_EQ((*writer)->close().text(), "");
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the
  // script later finds the whole file.
  std::ofstream(path, std::ios::binary) << sink.data;
  return w;
}

TEST(DuckDBCrossCheck, ItReadsWhatWeWrite) {
  REQUIRE_DUCKDB();
  TempDir dir("kl_parquet_duckdb");
  ASSERT_FALSE(dir.path().empty());
  const auto all = writableCases();
  const std::vector<Case> bench = {{"id", arrow::int64(), "BIGINT"},
                                   {"price", arrow::float64(), "DOUBLE"},
                                   {"name", arrow::utf8(), "VARCHAR"},
                                   {"at", arrow::timestamp(arrow::TimeUnit::Micro, "UTC"), "TIMESTAMP WITH TIME ZONE"},
                                   {"flag", arrow::boolean(), "BOOLEAN"}};
  WriteOptions defaults;
  defaults.created_by = "keldra version 0.0.3 (test)";
  // Tiny pages and a tiny dictionary bound make columns run over many pages and outgrow their
  // dictionaries. A limit of 1500 rows also cannot hold a 2500-row batch, so batches have to be
  // split over row groups.
  WriteOptions small_pages = defaults;
  small_pages.compression = Compression::Zstd;
  small_pages.page_bytes = 700;
  small_pages.dictionary_bytes = 300;
  small_pages.row_group_rows = 1500;
  WriteOptions plain = defaults;
  plain.compression = Compression::None;
  plain.dictionary = false;
  WriteOptions by_bytes = defaults;
  by_bytes.row_group_bytes = 200000;

  std::map<std::string, Written> files;
  auto path = [&](const std::string& name) { return dir.path() + "/" + name; };
  // The last batch is the single row 4000, which is null in every column because 4000 % 7 is 3.
  files["all_types.parquet"] = writeFile(path("all_types.parquet"), all, {1000, 3000, 1}, defaults);
  files["small_pages.parquet"] = writeFile(path("small_pages.parquet"), all, {2500, 2500}, small_pages);
  files["plain.parquet"] = writeFile(path("plain.parquet"), all, {2000}, plain);
  files["row_group_bytes.parquet"] = writeFile(path("row_group_bytes.parquet"), bench, {30000, 30000}, by_bytes);
  // The final false makes every column required and leaves out the nulls, so the path without
  // definition levels is covered as well.
  files["required.parquet"] = writeFile(path("required.parquet"), bench, {1000}, defaults, false);
  // Zero rows: the schema and column types must still come through, with no values to compare.
  files["empty.parquet"] = writeFile(path("empty.parquet"), all, {0}, defaults);

  std::string args = "read";
  for (const auto& [name, w] : files) args += " " + path(name);
  auto duck = runScript(args);
  // One script run covers all files. Equal counts are checked first because the loop fetches each
  // result with at(), which throws for a missing name.
  ASSERT_EQ(duck.size(), files.size());
  for (const auto& [name, w] : files) {
    SCOPED_TRACE(name);
    const Json& d = duck.at(name);
    ASSERT_FALSE(d.contains("error")) << d.dump();
    EXPECT_EQ(d["created_by"], "keldra version 0.0.3 (test)");
    ASSERT_EQ(d["columns"].size(), w.cases.size());
    for (size_t c = 0; c < w.cases.size(); ++c)
      EXPECT_EQ(d["columns"][c]["type"], w.cases[c].duck_type) << w.cases[c].name;
    compareRows(d, w.batches);
    if (name == "row_group_bytes.parquet") {
      // The file is written as two batches, so more than two groups shows that the byte limit
      // itself split the data.
      EXPECT_GT(d["groups"].size(), 2u);
    }
    // Every chunk's statistics match DuckDB's own reckoning of its values.
    for (const Json& g : d["groups"]) {
      for (size_t c = 0; c < w.cases.size(); ++c) {
        const Json& s = g["columns"][c];
        EXPECT_EQ(s["stats_null_count"], s["nulls"]) << w.cases[c].name;
        // A column of nulls has no smallest or largest value, so only its null count is compared.
        if (w.cases[c].type->id == arrow::TypeId::Null) continue;
        EXPECT_EQ(s["stats_min"], s["min"]) << w.cases[c].name;
        EXPECT_EQ(s["stats_max"], s["max"]) << w.cases[c].name;
      }
    }
  }
}

// ---------------------------------------------------------------- hand-built files

using testing::Chunk;
using testing::FileBuilder;

// Definition levels of a v1 page: 1 where present.
std::string defLevels(const std::vector<bool>& present) {
  std::vector<uint32_t> l(present.begin(), present.end());
  // Bit width 1 is enough, since a flat optional column has levels 0 and 1 only. Version 1 pages
  // put a length before their levels, hence true here, where the version 2 pages below pass false.
  return testing::hybrid(l, 1, true);
}

struct HandBuilt {
  std::string name;
  std::string bytes;
  std::vector<std::string> types;  // how the reader types the columns
};

std::vector<HandBuilt> handBuiltFiles() {
  using testing::plain;
  std::vector<HandBuilt> out;
  // Six rows, of which 1 and 4 are null. Pages using this pattern therefore state six rows but
  // hold only four values, which land in rows 0, 2, 3 and 5.
  const std::vector<bool> some = {true, false, true, true, false, true};
  {
    // Legacy INT96 timestamps: nanoseconds of the day, then the Julian day.
    FileBuilder f;
    f.column("t", PhysicalType::Int96);
    std::string values;
    // Day 2440588 is 1970-01-01, so the first value is the epoch and the second is 01:00 on the
    // day before it. The last is the final microsecond of 1900-01-01, far on the negative side.
    for (auto [day, nanos] : std::vector<std::pair<int32_t, int64_t>>{
             {2440588, 0}, {2440587, 3600000000000}, {2460000, 45296789000000}, {2415021, 86399999999000}}) {
      // Copies the integers as they lie in memory, which matches Parquet's little-endian layout
      // only on a little-endian machine. Each value takes 12 bytes.
      values.append(reinterpret_cast<const char*>(&nanos), 8);
      values.append(reinterpret_cast<const char*>(&day), 4);
    }
    f.rowGroup(6, {{testing::dataPage(6, Encoding::Plain, defLevels(some) + values), 6}});
    out.push_back({"int96.parquet", f.finish(), {"timestamp[ns]"}});
  }
  {
    // DELTA_BYTE_ARRAY strings sharing prefixes, and DELTA_LENGTH_BYTE_ARRAY.
    FileBuilder f;
    f.column("s", PhysicalType::ByteArray).converted_type = ConvertedType::Utf8;
    f.column("l", PhysicalType::ByteArray, Repetition::Required).converted_type = ConvertedType::Utf8;
    // Each string is stored as the length shared with the one before plus the rest: the shared
    // lengths are 0, 5 ("apple"), 4 ("appl") and 0.
    const std::vector<std::string> vals = {"apple", "applesauce", "apply", "banana"};
    const std::vector<std::string> all = {"", "x", "xylophone", "xy", "", "zebra"};
    f.rowGroup(6, {{testing::dataPage(6, Encoding::DeltaByteArray, defLevels(some) + testing::deltaByteArray(vals)),
                    6,
                    Codec::Uncompressed,
                    false,
                    {Encoding::DeltaByteArray, Encoding::Rle}},
                   {testing::dataPage(6, Encoding::DeltaLengthByteArray, testing::deltaLengthByteArray(all)),
                    6,
                    Codec::Uncompressed,
                    false,
                    {Encoding::DeltaLengthByteArray}}});
    out.push_back({"delta_strings.parquet", f.finish(), {"utf8", "utf8"}});
  }
  {
    // DELTA_BINARY_PACKED over more than one block, with negative deltas and extremes.
    FileBuilder f;
    f.column("i32", PhysicalType::Int32, Repetition::Required);
    f.column("i64", PhysicalType::Int64, Repetition::Required);
    std::vector<int64_t> a, b;
    for (int i = 0; i < 300; ++i) {
      // The step from row 7 to row 8 is 4294967295, more than a signed 32-bit delta can hold.
      a.push_back(i == 7 ? INT32_MIN : i == 8 ? INT32_MAX : (i * 7919) % 1000 - 500);
      // The limits are divided by four so that the large steps at both ends still fit in a signed
      // 64-bit delta.
      b.push_back(i == 0 ? INT64_MIN / 4 : i == 299 ? INT64_MAX / 4 : int64_t{i} * i * 1000003 - 17);
    }
    // The codec is given twice, once to compress the page and once for the chunk's metadata. The
    // two must agree or the page cannot be decompressed.
    f.rowGroup(300, {{testing::dataPage(300, Encoding::DeltaBinaryPacked, testing::deltaBinaryPacked(a), Codec::Snappy),
                      300,
                      Codec::Snappy,
                      false,
                      {Encoding::DeltaBinaryPacked}},
                     {testing::dataPage(300, Encoding::DeltaBinaryPacked, testing::deltaBinaryPacked(b), Codec::Snappy),
                      300,
                      Codec::Snappy,
                      false,
                      {Encoding::DeltaBinaryPacked}}});
    out.push_back({"delta_integers.parquet", f.finish(), {"int32", "int64"}});
  }
  {
    // BYTE_STREAM_SPLIT floats (DuckDB reads no other type so encoded).
    FileBuilder f;
    f.column("f", PhysicalType::Float, Repetition::Required);
    f.column("d", PhysicalType::Double, Repetition::Required);
    // `width` is the byte size of one value, 4 for float and 8 for double, and sets how many byte
    // streams the body is split into. Raw LZ4 is a codec that compress() does not write.
    auto chunk = [](std::string body, size_t width) {
      return Chunk{
          testing::dataPage(6, Encoding::ByteStreamSplit, testing::byteStreamSplit(body, width), Codec::Lz4Raw),
          6,
          Codec::Lz4Raw,
          false,
          {Encoding::ByteStreamSplit}};
    };
    f.rowGroup(6, {chunk(plain<float>({1.5f, -2.25f, 1e30f, 0.1f, -0.0f, 7}), 4),
                   chunk(plain<double>({1.5, -2.25, 1e300, 0.1, 3, -7e-300}), 8)});
    out.push_back({"byte_stream_split.parquet", f.finish(), {"float32", "float64"}});
  }
  {
    // Version 2 data pages: levels stored apart, values compressed or not,
    // RLE booleans, a dictionary-encoded string column.
    FileBuilder f;
    f.column("n", PhysicalType::Int64);
    f.column("b", PhysicalType::Boolean);
    f.column("s", PhysicalType::ByteArray).converted_type = ConvertedType::Utf8;
    const std::string levels = testing::hybrid({1, 0, 1, 1, 0, 1}, 1, false);
    std::string n =
        testing::dataPageV2(6, 2, Encoding::Plain, levels, plain<int64_t>({10, 20, 30, 40}), Codec::Zstd, true);
    // The chunk's codec is still Zstd, but this page is marked as not compressed, so a reader must
    // follow the page's own flag and not the codec alone.
    n += testing::dataPageV2(6, 2, Encoding::Plain, levels, plain<int64_t>({-1, -2, -3, -4}), Codec::Zstd, false);
    const std::string bools = testing::hybrid({1, 0, 0, 1}, 1, true);
    std::string b = testing::dataPageV2(6, 2, Encoding::Rle, levels, bools, Codec::Zstd, true);
    b += testing::dataPageV2(6, 2, Encoding::Rle, levels, bools, Codec::Zstd, true);
    std::string s = testing::dictionaryPage(3, testing::plainBytes({"red", "green", "blue"}), Codec::Zstd);
    // The first byte is the bit width of the indices: three entries need two bits. Indices 2, 0,
    // 1, 2 with the nulls put back read as blue, null, red, green, null, blue.
    const std::string idx = std::string(1, '\x02') + testing::hybrid({2, 0, 1, 2}, 2, false);
    s += testing::dataPageV2(6, 2, Encoding::RleDictionary, levels, idx, Codec::Zstd, true);
    s += testing::dataPageV2(6, 2, Encoding::RleDictionary, levels, idx, Codec::Zstd, true);
    f.rowGroup(12, {{n, 12, Codec::Zstd}, {b, 12, Codec::Zstd}, {s, 12, Codec::Zstd, true}});
    out.push_back({"data_page_v2.parquet", f.finish(), {"int64", "bool", "utf8"}});
  }
  {
    // A dictionary shared by several v1 pages, in the deprecated PLAIN_DICTIONARY spelling.
    FileBuilder f;
    f.column("v", PhysicalType::Double, Repetition::Required);
    // The dictionary page has to come first in the chunk, since the data pages after it hold only
    // indices into it.
    std::string pages =
        testing::dictionaryPage(3, plain<double>({0.5, -1, 1e10}), Codec::Gzip, Encoding::PlainDictionary);
    // Only the last index differs between pages: they end in 0.5, -1 and 1e10. Each page decodes
    // correctly only if the dictionary is kept for the whole chunk.
    for (int p = 0; p < 3; ++p)
      pages +=
          testing::dataPage(5, Encoding::PlainDictionary,
                            std::string(1, '\x02') + testing::hybrid({2, 1, 0, 0, uint32_t(p)}, 2, false), Codec::Gzip);
    f.rowGroup(15, {{pages, 15, Codec::Gzip, true, {Encoding::PlainDictionary}}});
    out.push_back({"plain_dictionary.parquet", f.finish(), {"float64"}});
  }
  {
    // Legacy converted types alone, without logical types.
    FileBuilder f;
    // This old type cannot say whether a time is local, and Parquet defines it as UTC, hence the
    // zone in the expected type.
    f.column("ts", PhysicalType::Int64).converted_type = ConvertedType::TimestampMillis;
    f.column("tm", PhysicalType::Int32).converted_type = ConvertedType::TimeMillis;
    f.column("u8", PhysicalType::Int32).converted_type = ConvertedType::Uint8;
    f.column("i16", PhysicalType::Int32).converted_type = ConvertedType::Int16;
    SchemaElement& dec = f.column("dec", PhysicalType::Int32);
    dec.converted_type = ConvertedType::Decimal;
    dec.precision = 5;
    dec.scale = 2;
    // Decimals in byte arrays are big-endian two's complement of any length, so a reader must
    // extend the sign. Four bytes ff ff ff fe are -2, which is -0.002 at scale 3, and the single
    // byte 01 is 0.001.
    SchemaElement& big = f.column("big", PhysicalType::ByteArray);
    big.converted_type = ConvertedType::Decimal;
    big.precision = 20;
    big.scale = 3;
    f.column("d", PhysicalType::Int32).converted_type = ConvertedType::Date;
    f.column("e", PhysicalType::ByteArray).converted_type = ConvertedType::Enum;
    const std::string lv = defLevels(some);
    auto chunk = [&](std::string values) { return Chunk{testing::dataPage(6, Encoding::Plain, lv + values), 6}; };
    // Values sit at the edges of their types: 0 and 255, -32768 and 32767, the last millisecond of
    // a day, and dates from 0001-01-01 to 9999-12-31. The decimal -99999 at scale 2 is -999.99,
    // the lowest of precision 5.
    f.rowGroup(
        6, {chunk(plain<int64_t>({1700000000123, -1, 0, 86400000})), chunk(plain<int32_t>({0, 1, 43200000, 86399999})),
            chunk(plain<int32_t>({0, 255, 128, 1})), chunk(plain<int32_t>({-32768, 32767, 0, -1})),
            chunk(plain<int32_t>({-99999, 99999, 0, 12345})),
            chunk(testing::plainBytes({std::string("\x80", 1) + std::string(8, '\0'), std::string("\x01"),
                                       std::string("\xff\xff\xff\xfe", 4), std::string(9, '\x7f')})),
            chunk(plain<int32_t>({-719162, 0, 19000, 2932896})), chunk(testing::plainBytes({"x", "y", "x", "z"}))});
    out.push_back({"legacy_converted.parquet",
                   f.finish(),
                   {"timestamp[ms, tz=UTC]", "time32[ms]", "uint8", "int16", "decimal(5, 2)", "decimal(20, 3)",
                    "date32", "utf8"}});
  }
  {
    // Logical types alone, without converted types (DuckDB needs converted types for
    // STRING and DECIMAL: those are left to the reader's own tests).
    FileBuilder f;
    using K = LogicalType::Kind;
    // `length` matters only for fixed-length byte arrays, so the UUID column alone passes one.
    auto logical = [&](const char* name, PhysicalType t, LogicalType lt, int32_t length = 0) {
      SchemaElement& e = f.column(name, t);
      e.logical = lt;
      e.type_length = length;
    };
    LogicalType i8;
    i8.kind = K::Integer;
    i8.bit_width = 8;
    logical("i8", PhysicalType::Int32, i8);
    LogicalType tm;
    tm.kind = K::Time;
    tm.unit = TimeUnitKind::Millis;
    logical("tm", PhysicalType::Int32, tm);
    LogicalType tns;
    tns.kind = K::Timestamp;
    tns.unit = TimeUnitKind::Nanos;
    // Set here and left alone in `local` below, so the pair checks that this flag decides whether
    // the Arrow type has a zone.
    tns.utc = true;
    logical("tns", PhysicalType::Int64, tns);
    LogicalType local;
    local.kind = K::Timestamp;
    local.unit = TimeUnitKind::Micros;
    logical("local", PhysicalType::Int64, local);
    LogicalType uuid;
    uuid.kind = K::Uuid;
    logical("uuid", PhysicalType::FixedLenByteArray, uuid, 16);
    const std::string lv = defLevels(some);
    auto chunk = [&](std::string values) { return Chunk{testing::dataPage(6, Encoding::Plain, lv + values), 6}; };
    std::string uuids;
    // Sixteen bytes for each of the four present rows. Sums above 255 wrap in the cast, so bytes
    // with the high bit set occur too.
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 16; ++k) uuids.push_back(static_cast<char>(i * 50 + k * 13));
    f.rowGroup(6, {chunk(plain<int32_t>({-128, 127, 0, 5})), chunk(plain<int32_t>({0, 1, 43200000, 86399999})),
                   chunk(plain<int64_t>({1700000000123456789, -1, 0, 1})),
                   chunk(plain<int64_t>({1700000000123456, -1000000, 0, 1})), chunk(uuids)});
    out.push_back({"logical_only.parquet",
                   f.finish(),
                   {"int8", "time32[ms]", "timestamp[ns, tz=UTC]", "timestamp[us]", "fixed_size_binary[16] uuid"}});
  }
  return out;
}

TEST(DuckDBCrossCheck, HandBuiltFilesReadAlike) {
  REQUIRE_DUCKDB();
  TempDir dir("kl_parquet_duckdb");
  ASSERT_FALSE(dir.path().empty());
  const auto files = handBuiltFiles();
  std::string args = "read";
  for (const auto& f : files) {
    std::ofstream(dir.path() + "/" + f.name, std::ios::binary) << f.bytes;
    args += " " + dir.path() + "/" + f.name;
  }
  auto duck = runScript(args);
  ASSERT_EQ(duck.size(), files.size());
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    std::string error;
    auto batches = readAll(dir.path() + "/" + f.name, &error);
    // Has to stop the test, because `batches[0]` below does not exist after a failed read.
    ASSERT_EQ(error, "");
    std::vector<std::string> types;
    for (const auto& field : batches[0]->schema->fields) types.push_back(typeText(field));
    // Compares the whole list at once, so a missing, extra or reordered column fails as well as a
    // wrong type.
    EXPECT_EQ(types, f.types);
    compareRows(duck.at(f.name), batches);
  }
}
}  // namespace
}  // namespace lib::parquet
