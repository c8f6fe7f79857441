// Micro-benchmarks of the Arrow layer (Google Benchmark): cell texts of a
// typical five-column result written as JSON rows, and decoding an IPC
// stream. Run: cmake --build build --target kl_bench_arrow && build/bench/kl_bench_arrow
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/arrow/builder.h"
#include "lib/arrow/ipc.h"
#include "lib/arrow/text.h"
#include "lib/json/json.h"

namespace {

using namespace lib::arrow;

constexpr int64_t kRows = 1000000;

// The static local is filled by the lambda on the first call, and later calls return the same
// shared batch. Both benchmarks call this before their timed loop, so building the million rows is
// not measured.
std::shared_ptr<const RecordBatch> fiveColumns() {
  static std::shared_ptr<const RecordBatch> batch = [] {
    auto schema = std::make_shared<Schema>();
    schema->fields = {field("id", int64()), field("name", utf8()), field("value", float64()),
                      field("at", timestamp(TimeUnit::Micro, "UTC")), field("ok", boolean())};
    // The builders repeat the types of the schema above, and the columns go to makeBatch in the
    // order of its fields.
    ArrayBuilder id(int64()), name(utf8()), value(float64()), at(timestamp(TimeUnit::Micro, "UTC")), ok(boolean());
    for (int64_t i = 0; i < kRows; ++i) {
      id.appendInt(i * 7919);
      name.appendBytes("name-" + std::to_string(i % 1000));
      value.appendFloat(static_cast<double>(i) * 0.37 + 0.001);
      at.appendInt(1705312205120000 + i * 1234567);
      // Every tenth row is null; the others are true where three divides i: row 3 is true, row 4
      // false, row 30 null.
      if (i % 10 == 0) {
        ok.appendNull();
      } else {
        ok.appendBool(i % 3 == 0);
      }
    }
    return *makeBatch(schema, {*id.finish(), *name.finish(), *value.finish(), *at.finish(), *ok.finish()});
  }();
  return batch;
}

// Rows as JSON objects of cell texts, the way a JSON result document holds them.
void BM_JsonRowsOfCellTexts(benchmark::State& state) {
  auto batch = fiveColumns();
  std::string out, cell;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch->num_rows; ++i) {
      out += '{';
      for (size_t k = 0; k < batch->columns.size(); ++k) {
        if (k) out += ',';
        lib::json::appendQuoted(out, batch->schema->fields[k].name);
        out += ':';
        // appendCell adds to the string, so the previous column's text must go first.
        cell.clear();
        appendCell(cell, *batch->columns[k], i);
        lib::json::appendQuoted(out, cell);
      }
      out += '}';
      // Checked after each whole row, so out ends little above 1 MiB before it is emptied and
      // filled again.
      if (out.size() > (1 << 20)) out.clear();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * batch->num_rows);
  state.SetLabel("items = rows");
}
BENCHMARK(BM_JsonRowsOfCellTexts)->Unit(benchmark::kMillisecond);

void BM_DecodeStream(benchmark::State& state) {
  auto batch = fiveColumns();
  // Encoded once, outside the timed loop, so only decoding is measured.
  auto bytes = std::make_shared<const std::string>(*ipc::writeStream(batch->schema, {batch}));
  for (auto _ : state) {
    ipc::StreamReader r(bytes);
    while (true) {
      auto b = r.next();
      // A failed read and the end of the stream both leave the loop.
      if (!b || !*b) break;
      benchmark::DoNotOptimize(*b);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes->size()));
}
BENCHMARK(BM_DecodeStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
