// The Arrow IPC reader on hostile bytes. The first byte picks the form a peer
// can send: a framed stream (query results, the local service's Flight data),
// Flight's split form (header and body apart), or an encapsulated schema
// (FlightInfo.schema). Every cell of what decodes is turned into text and
// JSON, the way the query printer and the JSON document touch it, and a
// decoded stream that the writer accepts must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/arrow/ipc.h"
#include "lib/arrow/text.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace arrow = lib::arrow;
namespace ipc = lib::arrow::ipc;

// Small enough that a lying length cannot exhaust the fuzzer's memory.
constexpr ipc::ReadLimits kLimits{int64_t{1} << 24, int64_t{1} << 20};
constexpr int64_t kMaxCellsPerColumn = 256;
constexpr int kMaxBatches = 64;

// Every cell's text and JSON; their concatenation lets two readings be compared.
std::string touch(const arrow::RecordBatch& batch) {
  std::string seen;
  for (const auto& col : batch.columns) {
    if (!col) std::abort();  // a decoded batch has every column
    int64_t n = std::min(col->length, kMaxCellsPerColumn);
    for (int64_t i = 0; i < n; ++i) {
      arrow::appendCell(seen, *col, i);
      seen += '|';
      arrow::appendJSON(seen, *col, i);
      seen += '\n';
    }
  }
  return seen;
}

void readStream(std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  ipc::StreamReader reader(shared, kLimits);
  auto schema = reader.schema();
  if (!schema) return;
  if (!*schema) std::abort();
  for (const auto& f : (*schema)->fields) (void)f.type->to_string();
  std::vector<std::shared_ptr<const arrow::RecordBatch>> batches;
  std::string seen;
  for (int i = 0; i < kMaxBatches; ++i) {
    auto batch = reader.next();
    if (!batch || !*batch) break;
    if ((*batch)->columns.size() != (*schema)->fields.size()) std::abort();
    seen += touch(**batch);
    batches.push_back(*batch);
  }
  // What decodes must encode and decode to the same cells.
  auto again = ipc::writeStream(*schema, batches);
  if (!again) return;
  ipc::StreamReader second(std::make_shared<const std::string>(std::move(*again)), kLimits);
  auto schema2 = second.schema();
  if (!schema2 || !(*schema2)->equals(**schema)) std::abort();
  std::string seen2;
  for (size_t i = 0; i < batches.size(); ++i) {
    auto batch = second.next();
    if (!batch || !*batch) std::abort();
    seen2 += touch(**batch);
  }
  if (seen != seen2) std::abort();
}

void readSplit(fuzz::Input& in) {
  ipc::Decoder decoder(kLimits);
  for (int i = 0; i < kMaxBatches && !in.empty(); ++i) {
    std::string header = in.str(2048);
    std::string body = in.str(4096);
    auto batch = decoder.decode(header, std::move(body));
    if (!batch) continue;  // a peer's bad message does not spoil the decoder
    if (*batch) (void)touch(**batch);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0:
      readStream(in.rest());
      break;
    case 1:
      readSplit(in);
      break;
    default: {
      auto schema = ipc::readSchema(in.rest());
      if (schema && *schema)
        for (const auto& f : (*schema)->fields) (void)f.type->to_string();
    }
  }
  return 0;
}
