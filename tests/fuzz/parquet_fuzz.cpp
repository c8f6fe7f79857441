// The Parquet reader on hostile bytes, under small limits. The first byte
// picks the form: a whole file (footer, schema, pages), or one column chunk
// of a chosen type, codec and row count behind a footer built here, so the
// fuzzer reaches page headers and encodings without first having to forge a
// footer. Every cell of what reads is turned into text; what reads must
// write, and read back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/arrow/text.h"
#include "lib/parquet/errors.h"
#include "lib/parquet/metadata.h"
#include "lib/parquet/reader.h"
#include "lib/parquet/writer.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace arrow = lib::arrow;
namespace pq = lib::parquet;

constexpr int kMaxGroups = 16;
constexpr int64_t kMaxCellsPerColumn = 256;

pq::ReadLimits limits() {
  pq::ReadLimits l;
  l.max_footer_bytes = 1 << 20;
  l.max_row_group_rows = 1 << 20;
  l.max_row_group_bytes = 64 << 20;
  l.max_page_bytes = 16 << 20;
  return l;
}

// The cells of each column over all batches, for the columns whose type is
// `same` (a column's type may change on writing: float16 is written as FLOAT).
// Rows are counted across batches, since the writer groups them its own way.
std::vector<std::string> cells(const std::vector<std::shared_ptr<const arrow::RecordBatch>>& batches,
                               const std::vector<bool>& same) {
  std::vector<std::string> out(same.size());
  for (size_t c = 0; c < same.size(); ++c) {
    if (!same[c]) continue;
    int64_t left = kMaxCellsPerColumn;
    for (const auto& b : batches) {
      const arrow::ArrayData& col = *b->columns[c];
      if (col.length != b->num_rows) std::abort();
      for (int64_t i = 0; i < col.length && left > 0; ++i, --left) {
        arrow::appendCell(out[c], col, i);
        out[c] += '\n';
      }
    }
  }
  return out;
}

void readFile(std::string bytes) {
  auto reader = pq::Reader::open(pq::memorySource(std::make_shared<const std::string>(std::move(bytes))), limits());
  if (!reader) return;
  auto& r = **reader;
  for (const auto& f : r.schema()->fields) (void)f.type->to_string();
  std::vector<std::shared_ptr<const arrow::RecordBatch>> batches;
  for (int g = 0; g < std::min(r.numRowGroups(), kMaxGroups); ++g) {
    auto b = r.readRowGroup(g);
    if (!b) return;
    if ((*b)->columns.size() != r.schema()->fields.size()) std::abort();
    batches.push_back(*b);
  }
  if (batches.empty()) return;
  const std::vector<std::string> seen = cells(batches, std::vector<bool>(r.schema()->fields.size(), true));

  // What reads must write, and read back the same wherever the type stays.
  pq::StringSink sink;
  auto w = pq::Writer::open(r.schema(), sink);
  if (!w) return;  // two columns of one name, which the writer refuses
  for (const auto& b : batches) {
    // A value its Parquet type cannot hold (a decimal past its precision) is refused, not misread.
    if (lib::Error e = (*w)->write(*b)) {
      if (e.is(pq::kUnsupported)) return;
      std::abort();
    }
  }
  if ((*w)->close()) std::abort();
  auto again = pq::Reader::open(pq::memorySource(std::make_shared<const std::string>(std::move(sink.data))));
  if (!again) std::abort();
  std::vector<bool> same;
  for (size_t c = 0; c < seen.size(); ++c)
    same.push_back((*again)->schema()->fields[c].type->equals(*r.schema()->fields[c].type));
  std::vector<std::shared_ptr<const arrow::RecordBatch>> back;
  for (int g = 0; g < (*again)->numRowGroups(); ++g) {
    auto b = (*again)->readRowGroup(g);
    if (!b) std::abort();
    back.push_back(*b);
  }
  const std::vector<std::string> seen2 = cells(back, same);
  for (size_t c = 0; c < seen.size(); ++c)
    if (same[c] && seen[c] != seen2[c]) std::abort();
}

// A column of the chosen type: physical type, type length, annotations.
struct Shape {
  pq::PhysicalType type;
  int32_t length;
  std::optional<pq::ConvertedType> converted;
  int32_t precision;
  int32_t scale;
};

constexpr Shape kShapes[] = {
    {pq::PhysicalType::Boolean, 0, {}, 0, 0},
    {pq::PhysicalType::Int32, 0, {}, 0, 0},
    {pq::PhysicalType::Int32, 0, pq::ConvertedType::Int8, 0, 0},
    {pq::PhysicalType::Int32, 0, pq::ConvertedType::Uint16, 0, 0},
    {pq::PhysicalType::Int32, 0, pq::ConvertedType::Decimal, 9, 2},
    {pq::PhysicalType::Int64, 0, {}, 0, 0},
    {pq::PhysicalType::Int64, 0, pq::ConvertedType::TimestampMicros, 0, 0},
    {pq::PhysicalType::Int96, 0, {}, 0, 0},
    {pq::PhysicalType::Float, 0, {}, 0, 0},
    {pq::PhysicalType::Double, 0, {}, 0, 0},
    {pq::PhysicalType::ByteArray, 0, pq::ConvertedType::Utf8, 0, 0},
    {pq::PhysicalType::ByteArray, 0, pq::ConvertedType::Decimal, 40, 3},
    {pq::PhysicalType::FixedLenByteArray, 3, {}, 0, 0},
    {pq::PhysicalType::FixedLenByteArray, 16, pq::ConvertedType::Decimal, 38, 0},
};

constexpr pq::Codec kCodecs[] = {pq::Codec::Uncompressed, pq::Codec::Snappy, pq::Codec::Gzip, pq::Codec::Zstd,
                                 pq::Codec::Lz4Raw};

void readChunk(fuzz::Input& in) {
  const Shape& s = in.pick(kShapes);
  const pq::Codec codec = in.pick(kCodecs);
  const bool optional = in.boolean();
  const int64_t rows = static_cast<int64_t>(in.below(4096));
  const std::string chunk = in.rest();

  pq::FileMetaData m;
  pq::SchemaElement root;
  root.name = "schema";
  root.num_children = 1;
  pq::SchemaElement col;
  col.name = "c";
  col.type = s.type;
  col.type_length = s.length;
  col.repetition = optional ? pq::Repetition::Optional : pq::Repetition::Required;
  col.converted_type = s.converted;
  col.precision = s.precision;
  col.scale = s.scale;
  m.schema = {root, col};
  m.num_rows = rows;
  pq::RowGroup g;
  g.num_rows = rows;
  pq::ColumnChunk cc;
  pq::ColumnMetaData& md = cc.meta_data.emplace();
  md.type = s.type;
  md.encodings = {pq::Encoding::Plain};
  md.path_in_schema = {"c"};
  md.codec = codec;
  md.num_values = rows;
  md.total_compressed_size = md.total_uncompressed_size = static_cast<int64_t>(chunk.size());
  md.data_page_offset = 4;
  g.columns.push_back(cc);
  m.row_groups.push_back(g);
  std::string footer = pq::encodeFileMetaData(m);
  std::string file = "PAR1" + chunk + footer;
  const uint32_t len = static_cast<uint32_t>(footer.size());
  file.append(reinterpret_cast<const char*>(&len), 4);
  file += "PAR1";
  readFile(std::move(file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  if (in.byte() % 2 == 0)
    readFile(in.rest());
  else
    readChunk(in);
  return 0;
}
