// Drives keldra-local for bench/local.sh where this build of keldra has no
// command yet: `table create` (a plan job, then its apply job) and `query`
// (the job, its Flight transfer and rows written as JSON), as the commands
// call them; and many keldra commands at once, timed one by one.
//   kl_bench_local import  <commander> <key> <search-uri> <namespace> <table>
//   kl_bench_local query   <commander> <key> <sql>
//   kl_bench_local at-once <commander> <key> <keldra> <project-dir> <rounds>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kldr_proto/commander/service/v2/service.grpc.pb.h"
#include "lib/arrow/flight.h"
#include "lib/arrow/text.h"

extern char** environ;

namespace {

namespace pb = kldr_proto::commander::service::v2;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Holds the stub and the bearer key for the calls of one run. The at-once mode shares a single
// Commander between its threads: gRPC stubs allow concurrent calls, and each call takes its own
// context from ctx().
struct Commander {
  Commander(const std::string& addr, std::string k)
      : stub(pb::V2CommanderService::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()))),
        key(std::move(k)) {}
  // A gRPC ClientContext serves one call only, so each call on the stub needs a fresh one carrying
  // the key.
  std::unique_ptr<grpc::ClientContext> ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->AddMetadata("authorization", "Bearer " + key);
    return c;
  }
  // Read returns false once the stream ends or breaks, so this blocks until then and hands back
  // the events together. Callers start their next step only after the job's log stream has closed.
  std::vector<pb::RunnerEvent> events(const std::string& job) {
    auto c = ctx();
    pb::SubscribeLogsRequest req;
    req.set_job_id(job);
    auto r = stub->SubscribeLogs(c.get(), req);
    std::vector<pb::RunnerEvent> out;
    pb::SubscribeLogsResponse m;
    while (r->Read(&m)) out.push_back(m.runner_event());
    r->Finish();
    return out;
  }
  std::unique_ptr<pb::V2CommanderService::Stub> stub;
  std::string key;
};

// The first job's plan comes back as YAML inside one of its events, and that text is the input of
// the second job. Prints the planning time, the time of both jobs together (in milliseconds) and
// the outcome.
int import(Commander& c, const std::string& uri, const std::string& ns, const std::string& table) {
  auto t0 = Clock::now();
  pb::TableCreatePlanRequest plan;
  plan.set_table_name(table);
  plan.set_namespace_(ns);
  plan.set_search_string(uri);
  pb::TableCreatePlanResponse presp;
  auto pc = c.ctx();
  if (!c.stub->TableCreatePlan(pc.get(), plan, &presp).ok()) return 1;
  std::string yaml;
  for (const auto& e : c.events(presp.job_response_common().job_id())) {
    if (e.has_table_create_plan_done_event()) yaml = e.table_create_plan_done_event().plan_as_yaml();
  }
  double planned = msSince(t0);
  pb::TableCreatePlanApplyRequest apply;
  apply.set_plan_yaml(yaml);
  pb::TableCreatePlanApplyResponse aresp;
  auto ac = c.ctx();
  if (!c.stub->TableCreatePlanApply(ac.get(), apply, &aresp).ok()) return 1;
  // Stays false when no apply_plan_done event arrives, so a job cut short counts as failed.
  bool ok = false;
  for (const auto& e : c.events(aresp.job_response_common().job_id())) {
    if (e.has_apply_plan_done()) ok = e.apply_plan_done().success();
  }
  std::printf("%.1f %.1f %s\n", planned, msSince(t0), ok ? "ok" : "failed");
  return ok ? 0 : 1;
}

// Runs the query and fetches every row over Flight, writing each as a JSON
// object (as `query -o json` does) to /dev/null. Prints rows and times.
int query(Commander& c, const std::string& sql, bool quiet = false) {
  auto t0 = Clock::now();
  pb::QueryRunRequest req;
  req.set_sql_query(sql);
  pb::QueryRunResponse resp;
  auto qc = c.ctx();
  if (!c.stub->QueryRun(qc.get(), req, &resp).ok()) return 1;
  std::string endpoint, token;
  // The Flight address and token come from the job's events. Without such an event the endpoint
  // stays empty and the query ends below with 1.
  for (const auto& e : c.events(resp.job_response_common().job_id())) {
    if (e.has_flight_server_start()) {
      endpoint = e.flight_server_start().endpoint();
      token = e.flight_server_start().magic_token();
    }
  }
  if (endpoint.empty()) return 1;
  double ran = msSince(t0);
  grpc::ChannelArguments args;
  // 12 << 20 is 12,582,912 bytes (12 MiB). gRPC's default limit for a received message is 4 MiB,
  // which a large record batch can exceed.
  args.SetMaxReceiveMessageSize(12 << 20);
  lib::arrow::flight::Client client(grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), args));
  auto ctx = lib::Context::background().withMetadata({{"authorization", "Bearer " + token}});
  auto list = client.listFlights(ctx, R"({"max_rows":null})");
  auto info = list->next();
  // Only the first flight listed is read, its endpoints one after another.
  if (!info || !*info) return 1;
  FILE* sink = std::fopen("/dev/null", "w");
  int64_t rows = 0;
  std::string line;
  for (const auto& ep : (*info)->endpoint()) {
    auto reader = client.doGet(ctx, ep.ticket().ticket());
    // A true result means an error here; the schema is used only after open() has succeeded.
    if (reader->open()) return 1;
    const auto& fields = reader->schema()->fields;
    while (true) {
      auto b = reader->next();
      if (!b || !*b) break;
      for (int64_t r = 0; r < (*b)->num_rows; ++r) {
        line.clear();
        line += '{';
        for (size_t i = 0; i < fields.size(); ++i) {
          if (i) line += ',';
          line += '"';
          line += fields[i].name;
          line += "\":";
          lib::arrow::appendJSON(line, *(*b)->columns[i], r);
        }
        line += "}\n";
        std::fwrite(line.data(), 1, line.size(), sink);
      }
      rows += (*b)->num_rows;
    }
  }
  std::fclose(sink);
  // The total is taken after this reply, so it includes the shutdown step.
  client.doAction(ctx, "shutdown", "")->next();
  double total = msSince(t0);
  if (!quiet) std::printf("%lld %.1f %.1f\n", static_cast<long long>(rows), ran, total);
  return 0;
}

// Returns the command's wall-clock time in milliseconds, or -1 if it cannot be started, exits
// non-zero or dies from a signal. argv[0] must be a path, because posix_spawn does not search
// PATH.
double spawnAndWait(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<char*> av;
  // The pointers refer to argv's own strings, which outlive the spawn; the list has to end with a
  // null pointer.
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return msSince(t0);
}

// Sixteen commands at once, `rounds` times: listings, runs and queries.
int atOnce(Commander& c, const std::string& keldra, const std::string& project, int rounds) {
  // An empty argument list marks the kind that runs inside this process, through query(), instead
  // of as a child.
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"branch-ls", {keldra, "branch", "ls", "--all-zones"}},
      {"table-ls", {keldra, "table", "ls"}},
      {"tag-ls", {keldra, "tag", "ls"}},
      {"namespace-ls", {keldra, "namespace", "ls"}},
      {"commit", {keldra, "commit", "--limit", "20"}},
      {"job-ls", {keldra, "job", "ls"}},
      {"run", {keldra, "run", "--namespace", "bench"}},
      {"query", {}},
  };
  std::map<std::string, std::vector<double>> times;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> threads;
    std::mutex mu;
    for (int i = 0; i < 16; ++i) {
      // Eight kinds over sixteen threads run each kind twice a round: threads 7 and 15 are both
      // queries.
      const auto& [name, argv] = kinds[static_cast<size_t>(i) % kinds.size()];
      threads.emplace_back([&, name = name, argv = argv] {
        double ms;
        if (argv.empty()) {
          auto t0 = Clock::now();
          ms = query(c, "SELECT customer, count(*) FROM bench.orders GROUP BY customer", true) == 0 ? msSince(t0) : -1;
        } else {
          ms = spawnAndWait(argv, project);
        }
        // Guards times and failures. It is taken after the measurement, so waiting for it is not
        // timed.
        std::lock_guard lock(mu);
        if (ms < 0) {
          ++failures;
        } else {
          times[name].push_back(ms);
        }
      });
    }
    // Keeps the rounds apart, and keeps mu, which is local to the round, alive until its last user
    // is done.
    for (auto& t : threads) t.join();
  }
  for (auto& [name, v] : times) {
    std::sort(v.begin(), v.end());
    // Takes the sorted sample at index p * n, rounded down. Ten rounds without failures give 20
    // samples a kind, so 0.5 picks index 10 and 0.99 index 19, the largest. v is never empty,
    // since an entry appears only with its first time.
    auto pct = [&](double p) {
      return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
    };
    std::printf("%s %zu %.1f %.1f\n", name.c_str(), v.size(), pct(0.5), pct(0.99));
  }
  std::printf("failures %d\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Each mode needs the address and key, so a[1] and a[2] must exist before the mode is looked at.
  // Bad usage exits with 2, a failed run with 1.
  if (a.size() >= 3) {
    Commander c(a[1], a[2]);
    if (a[0] == "import" && a.size() == 6) return import(c, a[3], a[4], a[5]);
    if (a[0] == "query" && a.size() == 4) return query(c, a[3]);
    if (a[0] == "at-once" && a.size() == 6) return atOnce(c, a[3], a[4], std::stoi(a[5]));
  }
  std::fprintf(stderr, "usage: see bench/local_bench.cpp\n");
  return 2;
}
