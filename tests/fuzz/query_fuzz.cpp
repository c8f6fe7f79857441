// The query command's result printing on hostile Arrow data: a stream from
// the input is decoded and its schema and rows printed as `query` prints
// them (schema table, aligned rows or the JSON document, with a row limit
// and with or without cutting long cells). The batches arrive through the
// client library's queue from a task of their own, as from a Flight
// transfer. The plain form shows no raw control character; the JSON form is
// one valid JSON document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/query.h"
#include "cli/frame/output.h"
#include "cli/frame/terminal.h"
#include "lib/arrow/ipc.h"
#include "lib/json/json.h"
#include "lib/term/color.h"
#include "sdk/records.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace ipc = lib::arrow::ipc;
using Batch = std::shared_ptr<const lib::arrow::RecordBatch>;

constexpr ipc::ReadLimits kLimits{int64_t{1} << 24, int64_t{1} << 16};
constexpr int kMaxBatches = 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lib::term::setColorEnabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t mode = in.byte();
  keldra::RowOptions opts;
  opts.json = (mode & 1) != 0;
  opts.noTrunc = (mode & 2) != 0;
  opts.limit = (mode >> 2) % 8;
  ipc::StreamReader reader(std::make_shared<const std::string>(in.rest()), kLimits);
  auto schema = reader.schema();
  if (!schema) return 0;
  std::vector<Batch> batches;
  for (int i = 0; i < kMaxBatches; ++i) {
    auto b = reader.next();
    if (!b || !*b) break;
    batches.push_back(*b);
  }
  keldra::MemoryTerminal term(false);
  std::unique_ptr<keldra::Outputter> out = keldra::makeOutputter(term, opts.json ? "json" : "tty");
  keldra::QueryState state;
  state.JobID = "j-1";
  state.Query = "select 1";
  if (!opts.json) keldra::printSchema(*out, term, state, **schema);
  auto ch = std::make_shared<keldra::sdk::detail::BatchChannel>();
  std::thread feeder([ch, &batches] {
    for (const auto& b : batches)
      if (!ch->send(b, lib::Context::background())) break;
    ch->close({});
  });
  keldra::sdk::RecordQueue queue(ch);
  (void)keldra::printRows(*out, term, state, queue, opts);
  queue.stop();
  feeder.join();
  std::string text = term.text();
  if (opts.json) {
    if (!lib::json::parse(text)) std::abort();
  } else if (fuzz::hasRawControl(text)) {
    std::abort();
  }
  return 0;
}
