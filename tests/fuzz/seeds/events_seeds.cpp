// Writes the events fuzz target's seed inputs: the fake commander's scripts
// (a whole pipeline with previews, logs and each job outcome, and the table
// jobs' events) as serialised RunnerEvents, for each processor.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fakes/run_events.h"

namespace ev = fakes::run_events;
namespace v2 = kldr_proto::commander::service::v2;

// Each event as the target reads the parsed form: a set low bit, then a
// two-byte length and the serialised message.
std::string encode(char mode, const std::vector<v2::RunnerEvent>& events) {
  std::string out(1, mode);
  for (const auto& e : events) {
    std::string b = e.SerializeAsString();
    if (b.size() > 1024) continue;
    out += '\x01';
    out += static_cast<char>(b.size() >> 8);
    out += static_cast<char>(b.size() & 0xff);
    out += b;
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  auto save = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  };
  auto t = fakes::RunTask::modelTask("orders");
  auto sys = fakes::RunTask::systemTask("scan", "S3_SCAN", "S3 Scan");
  std::vector<v2::RunnerEvent> run = {
      ev::task_start(t),
      ev::userLog(t, "hello \x1b[31mred", v2::RuntimeLogEvent::OutputStream(1)),
      ev::systemLog(sys, "scanning", v2::RuntimeLogEvent::LogLevel(2)),
      ev::heartbeat(),
      ev::taskSuccess(t, {ev::preview("orders", {{"id", {"1", "2"}, "long"}, {"name", {"a", "b\tc"}}})}),
      ev::taskFailure(fakes::RunTask::modelTask("bad"), "boom", false),
      ev::taskSkipped(fakes::RunTask::modelTask("skipped")),
      ev::taskCancelled(fakes::RunTask::modelTask("cancelled")),
  };
  const std::pair<const char*, v2::RunnerEvent> ends[] = {
      {"success", ev::jobSuccess()},     {"failure", ev::jobFailure("failed: x")}, {"timeout", ev::jobTimeout()},
      {"cancel", ev::jobCancellation()}, {"heartbeat", ev::jobHeartbeatFailure()}, {"rejected", ev::jobRejected("no")},
      {"none", ev::jobNoOutcome()}};
  for (const auto& [name, end] : ends) {
    auto events = run;
    events.push_back(end);
    save(std::string("run_") + name, encode('\0', events));
    save(std::string("run_json_") + name, encode('\x10', events));
    for (char mode : {'\1', '\2', '\3', '\4', '\5'})
      save(std::string("proc") + std::to_string(int(mode)) + "_" + name, encode(mode, {ev::heartbeat(), end}));
  }
  save("pipeline", encode('\0', ev::pipeline(ev::jobSuccess())));
  return 0;
}
