// A local commander and Flight server for the query benchmark: every QueryRun
// is job "bench", whose events announce the Flight server, which serves
// ROWS rows of the sample (int64, float64, utf8, timestamp, bool) in BATCHES
// batches from one endpoint. The same rows as one IPC stream go to FILE for
// the reference decoder. Prints "commander <address>", then serves until
// its standard input closes.
// Usage: kl_bench_query_service <rows> <batches> <file>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kldr_proto/commander/service/v2/query_run.pb.h"
#include "lib/arrow/ipc.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/fake_flight.h"
#include "tests/fakes/run_events.h"

namespace v2 = kldr_proto::commander::service::v2;

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 1000000;
  const int64_t batches = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 100;
  const std::string file = argc > 3 ? argv[3] : "";

  std::vector<std::shared_ptr<const lib::arrow::RecordBatch>> all;
  const int64_t per = (rows + batches - 1) / batches;
  for (int64_t i = 0; i < rows; i += per) all.push_back(fakes::sampleBatch(i, std::min(per, rows - i)));

  fakes::FakeFlight flight;
  flight.list(fakes::sample_schema(), {"all"});
  flight.serve("all", fakes::FlightStream::of(fakes::sample_schema(), all));
  if (!file.empty()) {
    auto bytes = lib::arrow::ipc::writeStream(fakes::sample_schema(), all);
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().text().c_str());
      return 1;
    }
    std::ofstream(file, std::ios::binary) << *bytes;
  }
  all.clear();

  fakes::FakeCommander commander;
  v2::QueryRunResponse response;
  response.mutable_job_response_common()->set_job_id("bench");
  commander.on("QueryRun", [&](const fakes::CommanderCall&) { return fakes::Reply::ok(response); });
  v2::RunnerEvent start;
  start.mutable_flight_server_start()->set_endpoint(flight.address());
  start.mutable_flight_server_start()->set_magic_token("bench");
  const auto steps = fakes::run_events::steps({start, fakes::run_events::jobSuccess()});
  commander.onSubscribeLogs([&](const fakes::CommanderCall&) { return steps; });

  std::printf("commander %s\n", commander.address().c_str());
  std::fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
