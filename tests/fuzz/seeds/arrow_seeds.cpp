// Writes the Arrow fuzz target's seed inputs: streams of every column type
// the layer supports, plain, compressed, in metadata version 4 and in the
// legacy framing, each prefixed with the target's form byte. Run by hand
// (see tests/fuzz/README.md); the output is committed.
#include <cstdio>
#include <fstream>
#include <string>

#include "lib/arrow/ipc.h"
#include "lib/arrow/test_util.h"

namespace arrow = lib::arrow;
namespace ipc = lib::arrow::ipc;

static arrow::Field field(const arrow::testing::SampleColumn& c) {
  arrow::Field f;
  f.name = c.name;
  f.type = c.type;
  return f;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  auto save = [&](const std::string& name, char form, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << form << bytes;
  };
  auto schema = std::make_shared<arrow::Schema>();
  auto batch = std::make_shared<arrow::RecordBatch>();
  int n = 0;
  for (const auto& c : arrow::testing::sampleColumns()) {
    auto col = arrow::testing::buildColumn(c);
    if (!col) continue;
    auto one = std::make_shared<arrow::Schema>();
    one->fields.push_back(field(c));
    auto b = std::make_shared<arrow::RecordBatch>();
    b->schema = one;
    b->num_rows = col->length;
    b->columns.push_back(col);
    if (auto s = ipc::writeStream(one, {b})) save("type_" + c.name, '\0', *s);
    schema->fields.push_back(field(c));
    batch->columns.push_back(col);
    batch->num_rows = col->length;
    ++n;
  }
  batch->schema = schema;
  struct Variant {
    const char* name;
    ipc::WriteOptions opts;
  } variants[] = {{"all_plain", {}},
                  {"all_lz4", {ipc::Compression::Lz4Frame, 5}},
                  {"all_zstd", {ipc::Compression::Zstd, 5}},
                  {"all_v4", {ipc::Compression::None, 4}}};
  for (const auto& v : variants)
    if (auto s = ipc::writeStream(schema, {batch, batch}, v.opts)) save(v.name, '\0', *s);
  // The legacy framing, without the continuation marker.
  ipc::Writer w(schema);
  std::string legacy;
  ipc::appendFramed(legacy, w.schemaMessage(), true);
  if (auto ms = w.batchMessages(*batch))
    for (const auto& m : *ms) ipc::appendFramed(legacy, m, true);
  ipc::appendEndOfStream(legacy, true);
  save("all_legacy", '\0', legacy);
  // Flight's split form: header and body pieces, each after a two-byte length.
  auto piece = [](const std::string& s) {
    std::string out;
    out += static_cast<char>(s.size() >> 8);
    out += static_cast<char>(s.size() & 0xff);
    return out + s;
  };
  auto boolSchema = std::make_shared<arrow::Schema>(arrow::Schema{{schema->fields[1]}, {}});
  ipc::Writer small(boolSchema);
  std::string split = piece(small.schemaMessage().header) + piece("");
  auto b1 = std::make_shared<arrow::RecordBatch>();
  b1->schema = boolSchema;
  b1->num_rows = batch->columns[1]->length;
  b1->columns.push_back(batch->columns[1]);
  if (auto ms = small.batchMessages(*b1))
    for (const auto& m : *ms) split += piece(m.header) + piece(m.body);
  save("split_bool", '\1', split);
  save("schema_all", '\2', ipc::encapsulatedSchema(schema));
  std::printf("%d column types\n", n);
  return 0;
}
