// A local commander for the run benchmark: answers CodeSnapshotRun with job
// "bench" and streams N events over T tasks (ending with a successful job
// completion) to every SubscribeLogs. Prints "commander <address>", then
// serves until its standard input closes.
// Usage: kl_bench_run_service <events> <tasks>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/fake_commander.h"
#include "tests/fakes/run_events.h"

int main(int argc, char** argv) {
  const size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t tasks = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  fakes::FakeCommander commander(fakes::FakeCommander::Options{.max_receive_message_size = 256 << 20});
  const auto response = fakes::run_events::runResponse("bench");
  commander.on("CodeSnapshotRun", [&](const fakes::CommanderCall&) { return fakes::Reply::ok(response); });
  const auto steps = fakes::run_events::flood(events, tasks);
  commander.onSubscribeLogs([&](const fakes::CommanderCall&) { return steps; });
  std::printf("commander %s\n", commander.address().c_str());
  std::fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
