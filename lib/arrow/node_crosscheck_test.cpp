// Cross-checks the IPC reader and writer against an independent Arrow
// implementation: the npm apache-arrow package, run by tests/node/crosscheck.mjs.
// CI installs it (scripts/install-test-node.sh); a machine without it fails
// these tests rather than skipping them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/arrow/ipc.h"
#include "lib/arrow/test_util.h"
#include "lib/json/json.h"
#include "tests/support/node.h"

#ifndef KELDRA_NODE_DIR
#error "KELDRA_NODE_DIR must name tests/node"
#endif

namespace lib::arrow {
namespace {

namespace fs = std::filesystem;
using lib::json::Json;

using testing_support::runCommand;
using testing_support::TempDir;

// Exchanges one-column Arrow streams with a Node script in both directions. In the first test our
// writer makes a file for each sample column, one node process reads them, and its JSON is
// compared with what raw() takes straight from our arrays. In the second the script writes the
// files, and the cell texts that StreamReader yields are compared with the texts stored in the
// samples. Both tests stop at once if nodeProblem() returns any text, and both count the columns
// they handled, so that a column left out is noticed.
std::string nodeProblem() { return testing_support::nodeProblem(KELDRA_NODE_DIR, "apache-arrow"); }

std::string nodeScript() { return (fs::path(KELDRA_NODE_DIR) / "crosscheck.mjs").string(); }

// The raw normal form of tests/node/crosscheck.mjs, made from our arrays.
Json raw(const ArrayData& a, int64_t i) {
  // Nulls are settled before the type is looked at. The nested cases below call raw() again, so a
  // null inside a list, map or struct becomes JSON null the same way.
  if (a.is_null(i)) return nullptr;
  const DataType& t = *a.type;
  // Reads value i as n consecutive 32-bit integers, for types whose value is several fields packed
  // together. The buffer is raw bytes, so memcpy is used instead of a cast, which would need
  // alignment and break aliasing rules.
  auto words = [&](int n) {
    Json w = Json::array();
    for (int k = 0; k < n; ++k) {
      int32_t v;
      std::memcpy(&v, a.fixedBytes(i, n * 4) + 4 * k, 4);
      w.push_back(v);
    }
    return w;
  };
  // JSON has no literal for NaN, and NaN never equals itself, so it travels as a string that can
  // be compared.
  auto number = [](double d) { return std::isnan(d) ? Json("NaN") : Json(d); };
  switch (t.id) {
    case TypeId::Bool:
      return a.bool_value(i);
    case TypeId::Int8:
      return a.value<int8_t>(i);
    case TypeId::Int16:
      return a.value<int16_t>(i);
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32:
      return a.value<int32_t>(i);
    case TypeId::UInt8:
      return a.value<uint8_t>(i);
    case TypeId::UInt16:
      return a.value<uint16_t>(i);
    case TypeId::UInt32:
      return a.value<uint32_t>(i);
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
      // 64-bit integers go out as decimal strings. A JavaScript number is exact only up to 2^53,
      // so 9223372036854775807 would be rounded if it were sent as a number.
      return std::to_string(a.value<int64_t>(i));
    case TypeId::UInt64:
      return std::to_string(a.value<uint64_t>(i));
    case TypeId::Float16:
      // The stored 16 bits are a half float, not an integer value. They are widened first, so 0.1
      // appears as the nearest half, 0.0999755859375.
      return number(halfToFloat(a.value<uint16_t>(i)));
    case TypeId::Float32:
      // Widening a float to double is exact, so 0.1f compares as 0.10000000149011612 and not as
      // 0.1.
      return number(a.value<float>(i));
    case TypeId::Float64:
      return number(a.value<double>(i));
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return std::string(a.bytes_value(i));
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::FixedSizeBinary:
      return cellText(a, i);  // Base64
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256: {
      // The unscaled integer: the same bytes read as a decimal of scale 0.
      ArrayData unscaled = a;
      const int bits = fixedWidth(t) * 8;
      // Precision is set to the most digits the width can hold, so any value that fits stays
      // within it. With scale 0 the sample 123.45 comes out as "12345". Only the copy gets the new
      // type; the caller's array keeps its own.
      unscaled.type = decimal(bits, bits == 32 ? 9 : bits == 64 ? 18 : bits == 128 ? 38 : 76, 0);
      return cellText(unscaled, i);
    }
    case TypeId::IntervalMonths:
      return words(1);
    case TypeId::IntervalDayTime:
      return words(2);
    case TypeId::IntervalMonthDayNano:
      // Months, days, then the two halves of the 64-bit nanoseconds. On a little-endian machine
      // (0, 0, -1) gives [0,0,-1,-1].
      return words(4);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: {
      Json out = Json::array();
      // The range is half-open and indexes the child array directly, so an empty list has b == e
      // and gives []. Fixed-size lists take the same path.
      auto [b, e] = a.listRange(i);
      for (int64_t k = b; k < e; ++k) out.push_back(raw(*a.children[0], k));
      return out;
    }
    case TypeId::Map: {
      Json out = Json::array();
      auto [b, e] = a.listRange(i);
      // A map is stored as a list of key and value structs: child 0 of the entries holds the keys,
      // child 1 the values. Row 0 of the sample gives [["k1","1"],["k2",null]].
      const ArrayData& entries = *a.children[0];
      for (int64_t k = b; k < e; ++k)
        out.push_back(Json::array({raw(*entries.children[0], k), raw(*entries.children[1], k)}));
      return out;
    }
    case TypeId::Struct: {
      // Fields become [name, value] pairs in schema order, so a wrong field order shows up as a
      // difference. The cell text would hide it, since it prints the keys sorted.
      Json out = Json::array();
      for (size_t k = 0; k < a.children.size(); ++k)
        out.push_back(Json::array({t.children[k].name, raw(*a.children[k], i)}));
      return out;
    }
    case TypeId::Dictionary:
      // Dictionary values are compared decoded: index 1 into {red, green} gives "green".
      return raw(*a.dictionary, a.dictionaryIndex(i));
    default:
      // A type without a case above yields this marker rather than a failure here; the mismatch
      // then shows when the rows are compared.
      return "?";
  }
}

// How the other implementation prints each sample column's type.
const std::map<std::string, std::string>& jsTypes() {
  // Keyed by sample name. The read test looks names up with at(), which throws if a new sample has
  // no entry here. "large_list" has none because the test moves on before the lookup.
  static const std::map<std::string, std::string> m = {
      {"null", "Null"},
      {"bool", "Bool"},
      {"int8", "Int8"},
      {"int16", "Int16"},
      {"int32", "Int32"},
      {"int64", "Int64"},
      {"uint8", "Uint8"},
      {"uint16", "Uint16"},
      {"uint32", "Uint32"},
      {"uint64", "Uint64"},
      {"float16", "Float16"},
      {"float32", "Float32"},
      {"float64", "Float64"},
      {"utf8", "Utf8"},
      {"large_utf8", "LargeUtf8"},
      {"binary", "Binary"},
      {"large_binary", "LargeBinary"},
      {"fixed_size_binary", "FixedSizeBinary[3]"},
      {"date32", "Date32<DAY>"},
      {"date64", "Date64<MILLISECOND>"},
      {"time32s", "Time32<SECOND>"},
      {"time32ms", "Time32<MILLISECOND>"},
      {"time64us", "Time64<MICROSECOND>"},
      {"time64ns", "Time64<NANOSECOND>"},
      {"timestamp_s", "Timestamp<SECOND>"},
      {"timestamp_ms_utc", "Timestamp<MILLISECOND, UTC>"},
      {"timestamp_us_offset", "Timestamp<MICROSECOND, +02:00>"},
      {"timestamp_ns", "Timestamp<NANOSECOND>"},
      {"duration_s", "Duration<SECOND>"},
      {"duration_ms", "Duration<MILLISECOND>"},
      {"duration_us", "Duration<MICROSECOND>"},
      {"duration_ns", "Duration<NANOSECOND>"},
      {"month_interval", "Interval<YEAR_MONTH>"},
      {"day_time_interval", "Interval<DAY_TIME>"},
      {"month_day_nano_interval", "Interval<MONTH_DAY_NANO>"},
      {"decimal128", "Decimal[10e+2]"},
      {"decimal256", "Decimal[76e+4]"},
      {"decimal32", "Decimal[9e+3]"},
      {"decimal64", "Decimal[18e+4]"},
      {"list", "List<Int64>"},
      {"list_utf8", "List<Utf8>"},
      {"fixed_size_list", "FixedSizeList[2]<Float32>"},
      {"struct", "Struct<{z:Int32, a:Utf8, t:Timestamp<SECOND>}>"},
      {"map", "Map<{key:Utf8, value:Int64}>"},
      {"dictionary", "Dictionary<Int32, Utf8>"},
      {"list_of_struct", "List<Struct<{b:Binary, d:Date32<DAY>}>>"},
  };
  return m;
}

TEST(NodeCrossCheck, ItReadsWhatWeWrite) {
  if (auto p = nodeProblem(); !p.empty()) GTEST_FAIL() << p;
  TempDir dir("kl_arrow_node");
  ASSERT_FALSE(dir.path().empty());
  const auto cols = testing::sampleColumns();
  std::string cmd = "node " + nodeScript() + " read";
  // Points into cols, which therefore has to outlive the map and must not be resized.
  std::map<std::string, const testing::SampleColumn*> by_file;
  for (const auto& c : cols) {
    auto schema = std::make_shared<Schema>();
    schema->fields = {field(c.name, c.type)};
    ArrayPtr column = testing::buildColumn(c);
    auto batch = makeBatch(schema, {column});
    ASSERT_TRUE(batch.has_value()) << c.name;
    // The batch is written twice so that the stream holds more than one; the expected rows below
    // are doubled to match.
    auto bytes = ipc::writeStream(schema, {*batch, *batch});
    ASSERT_TRUE(bytes.has_value()) << c.name;
    const std::string file = dir.path() + "/" + c.name + ".arrows";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before node starts.
    std::ofstream(file, std::ios::binary) << *bytes;
    cmd += " " + file;
    by_file[file] = &c;
  }
  testing_support::Process r = runCommand(cmd);
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line;
  size_t seen = 0;
  while (std::getline(lines, line)) {
    // The script prints one JSON document per line, naming the file it describes.
    auto doc = lib::json::parse(line);
    ASSERT_TRUE(doc.has_value()) << line;
    const std::string file = (*doc)["file"].get<std::string>();
    ASSERT_TRUE(by_file.contains(file)) << file;
    const testing::SampleColumn& c = *by_file[file];
    SCOPED_TRACE(c.name);
    // Counted before the large list branches off, so that the total can equal cols.size().
    ++seen;
    if (c.name == "large_list") {
      // The other implementation has no large lists; it must say so, not misread them.
      EXPECT_EQ((*doc)["error"], R"(Unrecognized type: "LargeList" (21))");
      continue;
    }
    ASSERT_FALSE(doc->contains("error")) << line;
    ASSERT_EQ((*doc)["fields"].size(), 1u);
    EXPECT_EQ((*doc)["fields"][0]["name"], c.name);
    EXPECT_EQ((*doc)["fields"][0]["type"], jsTypes().at(c.name));
    EXPECT_EQ((*doc)["fields"][0]["nullable"], true);
    ArrayPtr column = testing::buildColumn(c);
    // A row is an array of cells, here just one. Three sample rows over two passes give six rows.
    Json want = Json::array();
    for (int pass = 0; pass < 2; ++pass)
      for (int64_t i = 0; i < column->length; ++i) want.push_back(Json::array({raw(*column, i)}));
    EXPECT_EQ((*doc)["rows"], want) << (*doc)["rows"].dump();
  }
  EXPECT_EQ(seen, cols.size());
}

TEST(NodeCrossCheck, WeReadWhatItWrites) {
  if (auto p = nodeProblem(); !p.empty()) GTEST_FAIL() << p;
  TempDir dir("kl_arrow_node");
  ASSERT_FALSE(dir.path().empty());
  testing_support::Process r = runCommand("node " + nodeScript() + " write " + dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  auto names = lib::json::parse(r.out);
  ASSERT_TRUE(names.has_value()) << r.out;

  // Copies the samples, since the vector that sampleColumns() returns is gone after the loop.
  std::map<std::string, testing::SampleColumn> samples;
  for (auto& c : testing::sampleColumns()) samples.emplace(c.name, c);
  size_t checked = 0;
  for (const auto& n : *names) {
    const std::string name = n.get<std::string>();
    SCOPED_TRACE(name);
    std::ifstream in(dir.path() + "/" + name + ".arrows", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ipc::StreamReader reader(std::make_shared<const std::string>(std::move(bytes)));
    auto schema = reader.schema();
    ASSERT_TRUE(schema.has_value()) << schema.error().text();
    std::vector<std::vector<std::string>> rows;
    while (true) {
      // Two outcomes are kept apart: an error fails the test, while a null batch marks the end of
      // the stream.
      auto b = reader.next();
      ASSERT_TRUE(b.has_value()) << b.error().text();
      if (!*b) break;
      for (auto& row : testing::cellsOf(**b)) rows.push_back(row);
    }
    // This file has no sample, so its expected type and rows are spelled out. Its rows are
    // gathered across batches, which checks that indices resolve to the right values in both.
    if (name == "dictionary_two_batches") {
      EXPECT_EQ((*schema)->fields[0].type->to_string(), "dictionary<values=utf8, indices=int16, ordered=false>");
      EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"b"}, {"a"}, {"c"}, {"b"}}));
      ++checked;
      continue;
    }
    ASSERT_TRUE(samples.contains(name));
    const auto& c = samples.at(name);
    EXPECT_EQ((*schema)->fields[0].type->to_string(), c.type->to_string());
    std::vector<std::vector<std::string>> want;
    // Each expected cell is wrapped as a one-column row, the shape cellsOf() returns.
    for (const auto& cell : c.cells) want.push_back({cell});
    EXPECT_EQ(rows, want);
    ++checked;
  }
  // Every sample but the large list, which the other implementation cannot write, and the two-batch dictionary.
  EXPECT_EQ(checked, samples.size());
}

}  // namespace
}  // namespace lib::arrow
