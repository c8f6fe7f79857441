// Ctrl-C and broken pipes through the real binary. Every job-starting command
// (run, query, table create-plan, table import) is interrupted at each stage:
// while it connects to a commander that never answers, while the submission
// is pending, while the job's events stream. Each ends with status 1, one
// CancelJob exactly when a job exists, nothing left in TMPDIR and no spinner
// line left drawn, in a pseudo-terminal and through a pipe. Long output into
// a reader that quits early (as "| head -n 1") ends quietly with status 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kldr_proto/commander/service/v2/cancel_job.pb.h"
#include "kldr_proto/commander/service/v2/code_snapshot_run.pb.h"
#include "kldr_proto/commander/service/v2/query_run.pb.h"
#include "kldr_proto/commander/service/v2/table_create_plan.pb.h"
#include "kldr_proto/commander/service/v2/table_data_import.pb.h"
#include "lib/arrow/builder.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_catalog.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/fake_flight.h"
#include "tests/fakes/run_events.h"
#include "tests/support/local_catalog.h"

namespace keldra::e2e {
namespace {

namespace v2 = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;
namespace arrow = lib::arrow;
using fakes::FakeCommander;
using fakes::Reply;
using fakes::StreamStep;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A commander that takes connections and never says a word: the client
// stays in its connection handshake until it gives up or is interrupted.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
    task_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        accepted_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    task_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool waitForConnection(std::chrono::milliseconds timeout) const {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mu_);
        if (!accepted_.empty()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<int> accepted_;
  std::thread task_;
};

const std::string kInf = "TIME \x1b[92mINF\x1b[0m ";
const std::string kInterrupted = kInf + "Received interrupt, cancelling job";

// Removes what the spinners draw (frames, the closing blanks, the line erase).
std::string stripSpinners(const std::string& s) {
  static const std::regex frames("\r\x1b\\[2m=> [^\r]*? \x1b\\[0m(\\d+s )?|\r *\r|\x1b\\[2K\r");
  return std::regex_replace(s, frames, "");
}

// True when the last spinner frame drawn was erased again: after it comes
// the spinner's own blanking ("\r", spaces, "\r") or the line erase.
bool lastFrameErased(const std::string& raw) {
  const size_t at = raw.rfind("\r\x1b[2m=> ");
  if (at == std::string::npos) return true;
  static const std::regex erase("\r +\r|\x1b\\[2K\r");
  return std::regex_search(raw.begin() + static_cast<std::ptrdiff_t>(at) + 1, raw.end(), erase);
}

enum class Stage { Connecting, Submitting, Streaming };

const char* stageName(Stage s) {
  switch (s) {
    case Stage::Connecting:
      return "connecting";
    case Stage::Submitting:
      return "submitting";
    case Stage::Streaming:
      return "streaming";
  }
  return "";
}

// One job-starting command as the interrupt table drives it.
struct JobCommand {
  std::string name;
  std::vector<std::string> args;
  std::string method;  // the submission
  std::function<Reply(std::chrono::milliseconds delay)> submitted;
  std::string jobID;
  // Standard error up to the moment of the submission.
  std::string before;
  // What the command writes on the interrupt when it came before the job
  // existed (the query's watcher is armed from the start).
  std::string earlyInterrupt;
  // Where a spinner is on the line: every command spins while the
  // submission is pending; the query spins from the start (connecting
  // included) until its job is submitted, the others while the job runs.
  bool spinsWhileConnecting = false;
  bool spinsWhileStreaming = true;
};

template <class Resp>
Reply submittedJob(const std::string& jobID, std::chrono::milliseconds delay) {
  Resp r;
  r.mutable_job_response_common()->set_job_id(jobID);
  return Reply::ok(r, delay);
}

class Signals : public ::testing::Test {
 protected:
  void SetUp() override {
    m.config("profiles:\n  default:\n    api_key: key-1\n");
    m.env = {
        {"KELDRA_API_ENDPOINT", "http://" + fake.address()},
        {"OTEL_SDK_DISABLED", "true"},
        {"TMPDIR", tmp.path()},
    };
    project.write("keldra_project.yml", "project:\n  id: proj-1\n  name: Demo\n");
    project.write("model.sql", "select 1\n");
  }
  void TearDown() override { EXPECT_EQ(fake.check(), ""); }

  RunResult run(std::vector<std::string> args, RunOptions opts) {
    opts.timeout = 60s;
    auto r = m.run(args, std::move(opts));
    r.err = maskLogTimes(r.err);
    r.err = std::regex_replace(r.err, std::regex("traceID=\x1b\\[0m[0-9a-f]{32}"), "traceID=\x1b[0mTRACE");
    return r;
  }
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename());
    return left;
  }

  std::vector<JobCommand> jobCommands() const {
    const std::string trace = attr("traceID", "TRACE");
    return {
        {"run",
         {"run", "-p", project.path()},
         "CodeSnapshotRun",
         [](auto d) { return submittedJob<v2::CodeSnapshotRunResponse>("j-1", d); },
         "j-1",
         kInf + "Uploading files and planning CodeSnapshotRun" + trace + "\n",
         ""},
        {"query",
         {"query", "select 1"},
         "QueryRun",
         [](auto d) { return submittedJob<v2::QueryRunResponse>("q-1", d); },
         "q-1",
         kInf + "Planning query" + trace + "\n",
         kInterrupted + "\n",
         true,
         false},
        {"table create-plan",
         {"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p", work.path() + "/p.yaml"},
         "TableCreatePlan",
         [](auto d) { return submittedJob<v2::TableCreatePlanResponse>("p-1", d); },
         "p-1",
         kInf + "Planning TableCreatePlan" + trace + "\n",
         ""},
        {"table import",
         {"table", "import", "--name", "t", "--search-uri", "s3://b/*", "-b", "dev"},
         "TableDataImport",
         [](auto d) { return submittedJob<v2::TableDataImportResponse>("i-1", d); },
         "i-1",
         kInf + "Planning TableDataImport" + trace + "\n",
         ""},
    };
  }

  FakeCommander fake;
  Machine m;
  TempDir tmp;
  TempDir project;
  TempDir work;
};

TEST_F(Signals, InterruptAtEveryStageOfEveryJobCommand) {
  for (const JobCommand& c : jobCommands()) {
    for (Stage stage : {Stage::Connecting, Stage::Submitting, Stage::Streaming}) {
      for (bool tty : {true, false}) {
        SCOPED_TRACE(c.name + ", " + stageName(stage) + (tty ? ", terminal" : ", pipe"));
        const size_t cancels = fake.calls("CancelJob").size();
        const size_t submissions = fake.calls(c.method).size();
        const size_t streams = fake.calls("SubscribeLogs").size();
        SilentServer silent;
        RunOptions opts;
        opts.tty = tty;
        std::function<bool()> reached;
        switch (stage) {
          case Stage::Connecting:
            opts.env["KELDRA_API_ENDPOINT"] = "http://" + silent.address();
            reached = [&] { return silent.waitForConnection(20s); };
            break;
          case Stage::Submitting:
            fake.expect(c.method, c.submitted(30s));
            reached = [&] { return fake.waitForCalls(c.method, submissions + 1, 20s); };
            break;
          case Stage::Streaming:
            fake.expect(c.method, c.submitted(0ms));
            fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
            fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
            reached = [&] { return fake.waitForCalls("SubscribeLogs", streams + 1, 20s); };
            break;
        }
        const bool spins = tty && (stage == Stage::Submitting ||
                                   (stage == Stage::Connecting ? c.spinsWhileConnecting : c.spinsWhileStreaming));
        opts.stdout_watch = std::make_shared<OutputWatch>();
        opts.during = [&](int pid) {
          ASSERT_TRUE(reached());
          // A spinner is interrupted once it is on the screen; elsewhere the
          // command has a moment to settle into its wait.
          if (spins) {
            ASSERT_TRUE(opts.stdout_watch->waitFor("\r\x1b[2m=> ", 20s));
          } else {
            std::this_thread::sleep_for(300ms);
          }
          kill(pid, SIGINT);
          kill(pid, SIGINT);
          if (stage == Stage::Streaming) {
            ASSERT_TRUE(fake.waitForCalls("CancelJob", cancels + 1, 20s));
            kill(pid, SIGINT);
          }
        };
        auto r = run(c.args, opts);
        EXPECT_EQ(r.status, 1);
        if (stage == Stage::Streaming) {
          ASSERT_EQ(fake.calls("CancelJob").size(), cancels + 1);
          EXPECT_EQ(fake.calls("CancelJob").back().requestAs<v2::CancelJobRequest>().job_id().id(), c.jobID);
          const std::string jobAttr = c.name == "query" ? "" : attr("jobID", c.jobID);
          EXPECT_THAT(r.err, ::testing::StartsWith(c.before));
          EXPECT_THAT(r.err, ::testing::EndsWith(kInterrupted + jobAttr + "\n"));
          EXPECT_EQ(stripSpinners(r.out), "\n");
        } else {
          EXPECT_EQ(fake.calls("CancelJob").size(), cancels);
          // Nothing but what was written before the interrupt: the cancelled
          // call is no failure to report.
          EXPECT_EQ(r.err, c.before + c.earlyInterrupt);
          EXPECT_EQ(stripSpinners(r.out), c.earlyInterrupt.empty() ? "" : "\n");
        }
        if (tty) {
          // A spinner was on the line when the interrupt came, and is gone.
          EXPECT_EQ(r.out.find("\r\x1b[2m=> ") != std::string::npos, spins);
          EXPECT_TRUE(lastFrameErased(r.out)) << ::testing::PrintToString(r.out);
        }
        // No staging directory, no plan, nothing else left behind.
        EXPECT_THAT(leftInTmp(), IsEmpty());
        EXPECT_FALSE(work.exists("p.yaml"));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Broken pipes.

// As "| head -n 1": the reader takes what arrived first and goes away.
RunOptions headReader() {
  RunOptions o;
  o.stdout_reader_quits_after = 1;
  return o;
}

TEST_F(Signals, ListingIntoAReaderThatQuitsEndsQuietly) {
  fakes::FakeCatalog catalog;
  testing_support::LocalCatalog local;
  local.serve(catalog);
  for (int i = 0; i < 4000; ++i) local.addBranch("feature/a-rather-long-branch-name-" + std::to_string(i));
  m.env["KELDRA_CATALOG_ENDPOINT"] = catalog.baseURL();
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "table");
    std::vector<std::string> args = {"branch", "ls", "--all-zones"};
    if (json) args.insert(args.begin(), {"-o", "json"});
    auto r = run(args, headReader());
    // Not killed by SIGPIPE, no "Broken pipe" and no crash report: the
    // failed write is a failure, and it is the reader's doing, so it is quiet.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
  }
}

std::shared_ptr<const arrow::Schema> wideSchema() {
  auto s = std::make_shared<arrow::Schema>();
  s->fields = {arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8())};
  return s;
}

std::shared_ptr<const arrow::RecordBatch> wideRows(int64_t from, int64_t to) {
  arrow::ArrayBuilder id(arrow::int64()), name(arrow::utf8());
  for (int64_t i = from; i < to; ++i) {
    id.appendInt(i);
    name.appendBytes("row-" + std::to_string(i) + "-of-the-long-result");
  }
  return *arrow::makeBatch(wideSchema(), {*id.finish(), *name.finish()});
}

TEST_F(Signals, QueryResultIntoAReaderThatQuitsEndsQuietly) {
  fakes::FakeFlight flight;
  flight.list(wideSchema(), {"t1"});
  std::vector<std::shared_ptr<const arrow::RecordBatch>> batches;
  for (int64_t i = 0; i < 20; ++i) batches.push_back(wideRows(i * 1000, (i + 1) * 1000));
  flight.serve("t1", fakes::FlightStream::of(wideSchema(), batches));
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "table");
    fake.expect("QueryRun", submittedJob<v2::QueryRunResponse>("q-1", 0ms));
    v2::RunnerEvent start;
    start.mutable_flight_server_start()->set_endpoint(flight.address());
    start.mutable_flight_server_start()->set_magic_token("tok");
    fake.expectSubscribeLogs(ev::steps({start, ev::jobSuccess()}));
    std::vector<std::string> args = {"query", "select 1", "--all-rows"};
    if (json) args.insert(args.begin(), {"-o", "json"});
    auto r = run(args, headReader());
    EXPECT_EQ(r.status, 1);
    // The schema table's closing blank line goes to standard error.
    EXPECT_EQ(r.err, json ? ""
                          : kInf + "Planning query" + attr("traceID", "TRACE") + "\n" + kInf + "Running query" +
                                attr("jobId", "q-1") + "\n\n");
    EXPECT_FALSE(r.out.empty());
    EXPECT_THAT(leftInTmp(), IsEmpty());
  }
  // The job was seen through: nothing to cancel.
  EXPECT_TRUE(fake.calls("CancelJob").empty());
}

}  // namespace
}  // namespace keldra::e2e
