// Writes the Parquet fuzz target's seed inputs: files of every column type the
// writer takes (alone, and all together under each codec and page size), and
// single column chunks in the target's chunk form. DuckDB's files are added
// by `node tests/node/parquet_crosscheck.mjs seeds DIR`. Run by hand (see
// README.md, Fuzzing); the output is committed.
#include <cstdio>
#include <fstream>
#include <string>

#include "lib/arrow/test_util.h"
#include "lib/parquet/reader.h"
#include "lib/parquet/writer.h"

namespace arrow = lib::arrow;
namespace pq = lib::parquet;

static std::string write(std::shared_ptr<arrow::Schema> schema, const std::shared_ptr<const arrow::RecordBatch>& b,
                         pq::WriteOptions o) {
  pq::StringSink sink;
  auto w = pq::Writer::open(schema, sink, o);
  if (!w) return {};
  if ((*w)->write(*b) || (*w)->write(*b) || (*w)->close()) return {};
  return sink.data;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto save = [&](const std::string& name, const std::string& form, const std::string& bytes) {
    if (!bytes.empty()) std::ofstream(dir + "/" + name, std::ios::binary) << form << bytes;
  };
  // The chunk form's choices (tests/fuzz/parquet_fuzz.cpp): shape index of each Arrow type.
  const std::pair<const char*, int> shapes[] = {
      {"bool", 0},  {"int32", 1},   {"int8", 2},    {"uint16", 3}, {"decimal32", 4},
      {"int64", 5}, {"float32", 8}, {"float64", 9}, {"utf8", 10},  {"fixed_size_binary", 12}};
  auto all = std::make_shared<arrow::Schema>();
  std::vector<arrow::ArrayPtr> cols;
  for (const auto& c : arrow::testing::sampleColumns()) {
    auto col = arrow::testing::buildColumn(c);
    auto one = std::make_shared<arrow::Schema>();
    one->fields.push_back(arrow::field(c.name, c.type));
    auto b = arrow::makeBatch(one, {col});
    if (!b) continue;
    const std::string file = write(one, *b, {});
    if (file.empty()) continue;  // a type Parquet cannot hold
    save("type_" + c.name, std::string(1, '\0'), file);
    all->fields.push_back(one->fields[0]);
    cols.push_back(col);
    for (const auto& [name, shape] : shapes) {
      if (c.name != name) continue;
      // The column chunk alone, behind the chunk form's choices: shape, codec
      // (SNAPPY), optional, and the row count in two bytes.
      auto r = pq::Reader::open(pq::memorySource(std::make_shared<const std::string>(file)));
      if (!r) continue;
      const auto& m = *(*r)->metadata().row_groups[0].columns[0].meta_data;
      const int64_t start = m.dictionary_page_offset.value_or(m.data_page_offset);
      const std::string form = {'\1', static_cast<char>(shape), '\1', '\1', '\0', '\6'};
      save("chunk_" + c.name, form, file.substr(start, m.total_compressed_size));
    }
  }
  auto batch = arrow::makeBatch(all, cols);
  if (!batch) return 1;
  struct Variant {
    const char* name;
    pq::Compression compression;
    int64_t page_bytes;
    bool dictionary;
  } variants[] = {{"all_snappy", pq::Compression::Snappy, 1 << 20, true},
                  {"all_zstd", pq::Compression::Zstd, 1 << 20, true},
                  {"all_plain", pq::Compression::None, 1 << 20, false},
                  {"all_small_pages", pq::Compression::None, 16, true}};
  for (const auto& v : variants) {
    pq::WriteOptions o;
    o.compression = v.compression;
    o.page_bytes = v.page_bytes;
    o.dictionary = v.dictionary;
    o.row_group_rows = 4;
    save(v.name, std::string(1, '\0'), write(all, *batch, o));
  }
  return 0;
}
