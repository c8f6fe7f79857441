// `table create-plan`, `create-plan-apply`, `create`, `import` and
// `create-external` through the real binary against the fake commander and
// the fake catalog (with its Iceberg register route): every request field,
// the plan file (content, mode, never half-written), followed and detached
// jobs through a pipe, a pseudo-terminal and as JSON, every job outcome, bad
// input, and Ctrl-C while planning and while applying (real SIGINTs, CancelJob
// counted).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kldr_proto/commander/service/v2/external_table_create.pb.h"
#include "kldr_proto/commander/service/v2/service.grpc.pb.h"
#include "kldr_proto/commander/service/v2/table_create_plan.pb.h"
#include "kldr_proto/commander/service/v2/table_create_plan_apply.pb.h"
#include "kldr_proto/commander/service/v2/table_data_import.pb.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_catalog.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/run_events.h"
#include "tests/support/local_catalog.h"

namespace keldra::e2e {
namespace {

namespace v2 = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;
using fakes::CatalogReply;
using fakes::FakeCatalog;
using fakes::FakeCommander;
using fakes::Reply;
using fakes::StreamStep;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Drives the table commands of the real binary against a scripted commander and catalog, and
// compares exit status, both output streams, the recorded requests and the files left behind. The
// TableImport fixture owns the fakes, the home directory and a work folder. A test queues its
// replies and event streams in the order the command will ask for them, runs the command, then
// reads back what the fakes recorded. Small builders make the replies and events, and shared
// strings such as the planning and executing lines are joined into the exact standard error
// expected. Interrupt tests share one helper that sends real signals while a job hangs. TearDown
// finally asks both fakes for complaints.
const std::string kPlan =
    "table_name: orders\n"
    "namespace: sales\n"
    "branch_name: dev\n"
    "files:\n"
    "  - s3://bucket/2024/a.parquet\n";
// Start of the links printed for a profile with "env: local", which the fixture's profile() writes
// into each configuration.
const std::string kWeb = "http://localhost:5173";

// Protobuf maps have no fixed order. A std::map can be compared with a literal and prints readably
// when the comparison fails.
std::map<std::string, std::string> asMap(const google::protobuf::Map<std::string, std::string>& m) {
  return {m.begin(), m.end()};
}

// Removes what the spinners draw (frames and the line erase).
std::string stripSpinners(const std::string& s) {
  // Three alternatives: a frame with its optional seconds, blanks between two carriage returns,
  // and the line erase. "\r\x1b[2m=> planning | \x1b[0m3s " goes away as a whole. The label may
  // not contain "\r", which keeps a match within one frame.
  static const std::regex frames("\r\x1b\\[2m=> [^\r]*? \x1b\\[0m(\\d+s )?|\r *\r|\x1b\\[2K\r");
  return std::regex_replace(s, frames, "");
}

std::string host_name() {
  // gethostname need not terminate a name it cuts off. The zeroed buffer and the size less one
  // guarantee a final zero byte.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// Builds a reply for whichever job-starting call is tested. The planner logs travel inside the
// reply itself, which is why followed jobs print them before the "Executing job" line.
template <class Resp>
Resp response(const std::string& job_id, std::vector<v2::PlannerLog> logs = {}) {
  Resp r;
  r.mutable_job_response_common()->set_job_id(job_id);
  for (auto& l : logs) *r.mutable_job_response_common()->add_logs() = std::move(l);
  return r;
}

// Empty branch and namespace stand for a service that names neither. For `table create` with
// nothing set in the profile, such a reply leads to a success message without a link.
v2::TableCreatePlanResponse plan_response(const std::string& job_id, const std::string& branch = "",
                                          const std::string& ns = "") {
  auto r = response<v2::TableCreatePlanResponse>(job_id);
  r.set_branch_name(branch);
  r.set_namespace_(ns);
  return r;
}

// Success is derived from the error text: no text means success. A false auto_apply with no error
// is a finished plan that has conflicts, which create-plan still saves but create refuses to
// apply.
v2::RunnerEvent plan_done(const std::string& plan, bool auto_apply, std::vector<std::string> files = {},
                          const std::string& error = "") {
  v2::RunnerEvent e;
  auto* d = e.mutable_table_create_plan_done_event();
  d->set_plan_as_yaml(plan);
  d->set_can_auto_apply(auto_apply);
  d->set_success(error.empty());
  d->set_error_message(error);
  for (auto& f : files) d->add_files_to_be_imported(f);
  return e;
}

// As with plan_done, an empty error means success, so a test cannot build an event that claims
// success and carries an error.
v2::RunnerEvent apply_done(const std::string& error = "") {
  v2::RunnerEvent e;
  e.mutable_apply_plan_done()->set_success(error.empty());
  e.mutable_apply_plan_done()->set_error_message(error);
  return e;
}

// A job that takes a while: events, then a pause before the end.
std::vector<StreamStep> slow(const std::vector<v2::RunnerEvent>& events) {
  // The pause stands before the events, so the command has an open stream with nothing on it for
  // 700 ms. That gives the spinner time to draw.
  std::vector<StreamStep> steps = {StreamStep::sleep(700ms)};
  for (const auto& e : events) steps.push_back(StreamStep::event(e));
  return steps;
}

// GoogleTest builds a new fixture for each test, so recorded calls start at zero there. Within one
// test they pile up across runs, which is why loops compare with an earlier count or look at the
// last call.
class TableImport : public ::testing::Test {
 protected:
  // The addresses come from the fakes, which already exist as members at this point. Tests that
  // need a branch or namespace call profile() again with extra lines.
  void SetUp() override {
    profile("");
    m.env = {
        {"KELDRA_API_ENDPOINT", "http://" + fake.address()},
        {"KELDRA_ICEBERG_ENDPOINT", catalog.icebergURL()},
        {"OTEL_SDK_DISABLED", "true"},
    };
  }
  // Runs after each test, whatever it checked itself, so a complaint from either fake fails the
  // test even when the command's output was as expected.
  void TearDown() override {
    EXPECT_EQ(fake.check(), "");
    EXPECT_EQ(catalog.check(), "");
    // No temporary plan file is ever left behind.
    for (const auto& e : std::filesystem::directory_iterator(work.path())) {
      EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp-")));
    }
  }

  // The default profile in the local environment (its web UI links are
  // fixed) with extra lines such as "    active_branch: dev\n".
  void profile(const std::string& extra) {
    // The extra text is appended inside the default profile, so its lines need four spaces of
    // indent and a newline at the end. "    active_branch: dev\n" becomes a sibling of api_key and
    // env.
    m.config("profiles:\n  default:\n    api_key: k\n    env: local\n" + extra);
  }

  // Log times and trace ids masked.
  RunResult run(std::vector<std::string> args, RunOptions opts = {}) {
    auto r = runMasked(m, args, std::move(opts));
    // The trace id differs from run to run. Its 32 hex digits become TRACE, which lets the
    // expected lines be written with attr("traceID", "TRACE") and compared whole.
    r.err = std::regex_replace(r.err, std::regex("traceID=\x1b\\[0m[0-9a-f]{32}"), "traceID=\x1b[0mTRACE");
    return r;
  }
  // Gives an absolute path, since the expected messages repeat the path exactly as it was passed
  // on the command line.
  std::string path(const std::string& rel) const { return work.path() + "/" + rel; }

  // Runs `args` with a job that hangs after its first event, presses Ctrl-C
  // three times (twice at once, once after the cancel request) and returns
  // the result. `streams` is how many new SubscribeLogs calls to wait for.
  RunResult interrupt_during_stream(std::vector<std::string> args, bool json, size_t streams) {
    // Both counts are taken before the command starts, because loops reuse the same fake. In a
    // second round with one earlier cancel, before is 1 and the wait is for a second call; waiting
    // for one call would return at once.
    const size_t before = fake.calls("CancelJob").size();
    const size_t subscribed = fake.calls("SubscribeLogs").size() + streams;
    // The output option is global and goes in front of the subcommand.
    if (json) args.insert(args.begin(), {"-o", "json"});
    // Text mode runs in a pseudo-terminal and JSON mode through a pipe. The callback gets the
    // process id while the command is running, so the signals reach the real process.
    return run(args, {.tty = !json, .during = [&](int pid) {
                        ASSERT_TRUE(fake.waitForCalls("SubscribeLogs", subscribed, 20s));
                        // The fake may record the subscription before the client has handled the
                        // first event. The short pause lets the command settle into waiting.
                        std::this_thread::sleep_for(300ms);
                        kill(pid, SIGINT);
                        // A second Ctrl-C straight after the first must not lead to a second
                        // CancelJob. Callers verify this by expecting exactly one more call than
                        // before.
                        kill(pid, SIGINT);
                        ASSERT_TRUE(fake.waitForCalls("CancelJob", before + 1, 20s));
                        // By now the cancel request has arrived. A further signal at this stage
                        // must still leave the exit status and the final messages as the callers
                        // expect.
                        kill(pid, SIGINT);
                      }});
  }

  template <class Req>
  Req request(const std::string& method, size_t i = 0) {
    // If there are too few calls, the test is marked as failed and an empty request is returned,
    // so the caller's field checks fail in turn instead of reading past the end.
    auto calls = fake.calls(method);
    EXPECT_GT(calls.size(), i) << method;
    return calls.size() > i ? calls[i].requestAs<Req>() : Req();
  }
  std::string subscribed(size_t i) {
    // Returns "" when there was no such stream, so that a comparison with the expected job id
    // fails with a readable message.
    auto calls = fake.calls("SubscribeLogs");
    return calls.size() > i ? calls[i].requestAs<v2::SubscribeLogsRequest>().job_id() : "";
  }

  FakeCommander fake;
  FakeCatalog catalog;
  Machine m;
  TempDir work;
};

// Written before the input of create-plan is checked, so it also stands in front of the validation
// errors of that command.
const std::string kPlanning = kInf + "Planning TableCreatePlan" + attr("traceID", "TRACE") + "\n";
// Appears once the service has accepted the job, after any planner logs. A refused submission
// therefore has no such line.
std::string executing(const std::string& job) { return kInf + "Executing job" + attr("jobID", job) + "\n"; }

// ---------------------------------------------------------------------------
// table create-plan

TEST_F(TableImport, CreatePlanSendsTheRequestAndSavesThePlan) {
  // The stored argument is there to be ignored: the request below must carry k and x but not
  // stored, while branch and namespace do come from this profile.
  profile("    active_branch: dev\n    namespace: sales\n    args: [stored=1]\n");
  fake.expect("TableCreatePlan",
              Reply::ok(response<v2::TableCreatePlanResponse>(
                  "p-1", {ev::plannerLog(v2::PlannerLog::LOG_LEVEL_WARNING, "12 files match"),
                          ev::plannerFileLog(v2::PlannerLog::LOG_LEVEL_INFO, "schema from", "a.parquet", 0)})));
  fake.expectSubscribeLogs(ev::steps({ev::heartbeat(), plan_done(kPlan, true, {"s3://bucket/2024/a.parquet"})}));
  // Name, search string, partition column and the first argument are padded with spaces on
  // purpose. The request checks further down expect them trimmed, with " k = v " arriving as k and
  // v.
  auto r = run({"table", "create-plan", "--name", " orders ", "--search-uri", "  s3://bucket/2024/*.parquet ",
                "--partitioned-by", " day ", "-r", "-p", path("orders.yaml"), "-a", " k = v ", "--arg", "x=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Table creation plan saved to " + path("orders.yaml") +
                       "\n"
                       "Apply manually using `keldra table create-plan-apply --plan " +
                       path("orders.yaml") + "\n");
  // Fixes the order: planning line, planner logs from the reply, then the job line. The file log
  // was built with 0 as its last argument and shows only its filename attribute.
  EXPECT_EQ(r.err, kPlanning + kWrn + "12 files match\n" + kInf + "schema from" + attr("filename", "a.parquet") + "\n" +
                       executing("p-1"));
  // The plan exactly as the job reported it, owner-only.
  EXPECT_EQ(work.read("orders.yaml"), kPlan);
  EXPECT_EQ(work.mode("orders.yaml"), 0600);

  const auto req = request<v2::TableCreatePlanRequest>("TableCreatePlan");
  const auto& common = req.job_request_common();
  EXPECT_EQ(common.module_version(), "0.0.3a503");
  EXPECT_EQ(common.hostname(), host_name());
  // --arg only, trimmed; the profile's stored arguments are not used.
  EXPECT_EQ(asMap(common.args()), (std::map<std::string, std::string>{{"k", "v"}, {"x", "1"}}));
  // Without --debug the field stays unspecified rather than false. The debug test below expects
  // the true value for the same field.
  EXPECT_EQ(common.debug(), v2::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED);
  EXPECT_FALSE(common.has_priority());
  EXPECT_EQ(req.branch_name(), "dev");
  EXPECT_EQ(req.namespace_(), "sales");
  EXPECT_EQ(req.table_name(), "orders");
  EXPECT_EQ(req.search_string(), "s3://bucket/2024/*.parquet");
  EXPECT_EQ(req.table_partitioned_by(), "day");
  EXPECT_TRUE(req.table_replace());
  // The stream must be opened for the id that the planning reply returned, not for one made up by
  // the client.
  EXPECT_EQ(subscribed(0), "p-1");
}

TEST_F(TableImport, CreatePlanLeavesOptionalFieldsOut) {
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1")));
  // The plan is marked as not fit for automatic applying. create-plan saves it all the same and
  // exits with 0, leaving the decision to the user.
  fake.expectSubscribeLogs(ev::steps({plan_done(kPlan, false)}));
  auto r = run({"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "--partitioned-by", "   ", "-p",
                path("t.yaml")});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto req = request<v2::TableCreatePlanRequest>("TableCreatePlan");
  // These check presence, not content. With no profile values and a partition option of blanks,
  // the fields must be absent, since a field sent as "" would read the same through its getter.
  EXPECT_FALSE(req.has_branch_name());
  EXPECT_FALSE(req.has_namespace_());
  EXPECT_FALSE(req.has_table_partitioned_by());
  EXPECT_FALSE(req.table_replace());
  EXPECT_TRUE(req.job_request_common().args().empty());

  // An existing plan is replaced whole and made owner-only.
  work.write("t.yaml", std::string(10000, 'x'), 0644);
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-2")));
  fake.expectSubscribeLogs(ev::steps({plan_done("short: 1\n", false)}));
  r = run({"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "--save-plan", path("t.yaml")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The old file had 10000 bytes and the new plan has 9, so any remainder of the old text would
  // show here. The mode also changes, from 0644 to 0600.
  EXPECT_EQ(work.read("t.yaml"), "short: 1\n");
  EXPECT_EQ(work.mode("t.yaml"), 0600);
}

// Checks the request as the debug log prints it: unset optional fields appear as <nil> and an
// empty argument map as map[].
TEST_F(TableImport, CreatePlanDebugLines) {
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1")));
  fake.expectSubscribeLogs(ev::steps({plan_done(kPlan, true)}));
  auto r = run({"--debug", "table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p", path("t.yaml")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(
      r.err,
      HasSubstr(" TableCreatePlanRequest details" + attr("traceID", "TRACE") + attr("moduleVersion", "0.0.3a503") +
                attr("args", "map[]") + attr("debug", "true") + attr("branchName", "<nil>") + attr("tableName", "t") +
                attr("tablePartitionedBy", "<nil>") + attr("tableReplace", "false") + attr("searchString", "s3://b/x") +
                attr("namespace", "<nil>") + attr("priority", "<nil>") + "\n"));
  EXPECT_THAT(r.err, HasSubstr(" TableplanResponse details" + attr("traceID", "TRACE") + attr("jobID", "p-1") + "\n"));
  // The global --debug option is passed on to the job as well, besides producing the local log
  // lines.
  EXPECT_EQ(request<v2::TableCreatePlanRequest>("TableCreatePlan").job_request_common().debug(),
            v2::JOB_REQUEST_OPTIONAL_BOOL_TRUE);
}

// Covers the two output modes that differ from a plain pipe. JSON mode keeps both streams empty on
// success, while a terminal gets spinners around the same final text.
TEST_F(TableImport, CreatePlanAsJsonAndInATerminal) {
  // JSON: nothing printed, the plan written all the same.
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1")));
  fake.expectSubscribeLogs(ev::steps({plan_done(kPlan, true)}));
  auto r = run({"-o", "json", "table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p", path("a.yaml")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(work.read("a.yaml"), kPlan);

  // A terminal: the spinners draw under their labels and erase their lines.
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-2"), 700ms));
  // Two separate waits are stretched to 700 ms: the delayed reply holds the command in "planning",
  // and the slow stream holds it in "processing". Each spinner label needs its own wait to be
  // seen.
  fake.expectSubscribeLogs(slow({plan_done(kPlan, true)}));
  r = run({"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p", path("b.yaml")}, {.tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[2m=> planning | \x1b[0m"));
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[2m=> processing | \x1b[0m"));
  // With the spinner output taken out, the terminal text must match what a pipe receives, so a
  // frame that was not cleaned up or a stray character would fail here.
  EXPECT_EQ(stripSpinners(r.out), "Table creation plan saved to " + path("b.yaml") +
                                      "\nApply manually using `keldra table create-plan-apply --plan " +
                                      path("b.yaml") + "\n");
}

// Runs a table of wrong inputs that must be refused locally. No replies are queued, and the call
// list is checked to be empty after the loop.
TEST_F(TableImport, CreatePlanBadInputFailsBeforeAnyCall) {
  work.write("file.txt", "x");
  std::filesystem::create_directories(path("dir"));
  // Valid name and search options for the cases that test something else, so each case has a
  // single thing wrong with it.
  const std::vector<std::string> ok = {"--name", "t", "--search-uri", "s3://b/x"};
  // Puts the base options first and the case's own after them. Cases about the name or search
  // string pass their own base instead of ok.
  auto with = [&](std::vector<std::string> extra, std::vector<std::string> base) {
    std::vector<std::string> args = {"table", "create-plan"};
    args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The err field holds the message alone; the loop adds the planning line, the error prefix and
  // the newline.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"empty --save-plan", with({"-p", ""}, ok), "--save-plan must be specified with non-empty string"},
      {"missing folder", with({"-p", path("none/p.yaml")}, ok), "directory " + path("none") + " does not exist"},
      {"folder part is a file", with({"-p", path("file.txt/p.yaml")}, ok), path("file.txt") + " is not a directory"},
      {"onto a folder", with({"-p", path("dir")}, ok), "open " + path("dir") + ": is a directory"},
      {"onto a device", with({"-p", "/dev/null"}, ok), "/dev/null is not a regular file"},
      {"branch with a hash", with({"-p", path("p.yaml"), "-b", "main@abc"}, ok),
       "--branch: branch name cannot contain references (@), provide branch name only"},
      {"blank name", with({"-p", path("p.yaml")}, {"--name", "  ", "--search-uri", "s3://b/x"}),
       "table name is required, use '--name <tablename>'"},
      {"empty search", with({"-p", path("p.yaml")}, {"--name", "t", "--search-uri", ""}),
       "search string is required, e.g., 's3://bucket-name/*.parquet'"},
      {"blank search", with({"-p", path("p.yaml")}, {"--name", "t", "--search-uri", " \t "}),
       "search string is required, e.g., 's3://bucket-name/*.parquet'"},
      {"https search", with({"-p", path("p.yaml")}, {"--name", "t", "--search-uri", "https://b/x"}),
       "search string must be an S3 path"},
      {"gs search", with({"-p", path("p.yaml")}, {"--name", "t", "--search-uri", "gs://b/x"}),
       "search string must be an S3 path"},
      {"upper-case scheme", with({"-p", path("p.yaml")}, {"--name", "t", "--search-uri", "S3://b/x"}),
       "search string must be an S3 path"},
      {"bare bucket path", with({"-p", path("p.yaml")}, {"--name", "t", "--search-uri", "bucket/x"}),
       "search string must be an S3 path"},
      {"--arg with two =", with({"-p", path("p.yaml"), "--arg", "a=b=c"}, ok),
       "unable to create a plan due to: invalid argument format for --arg flag: \"a=b=c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Comparing the whole of standard error also shows that each mistake is reported once and
    // without usage text.
    EXPECT_EQ(r.err, kPlanning + kErr + c.err + "\n");
    EXPECT_FALSE(work.exists("p.yaml"));
  }
  // Checked once after the loop: the recorded calls add up, so an empty list covers all the cases
  // before it.
  EXPECT_TRUE(fake.calls().empty());

  // JSON: the error document alone.
  auto r = run({"-o", "json", "table", "create-plan", "--name", "t", "--search-uri", "ftp://x", "-p", path("p.yaml")});
  EXPECT_EQ(r.status, 1);
  // In JSON mode the error moves to standard output as one document, and the planning line is left
  // out.
  EXPECT_EQ(r.out, "{\"error\":\"search string must be an S3 path\"}\n");
  EXPECT_EQ(r.err, "");
  // Usage errors: the required options.
  r = run({"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x"});
  // A missing required option is caught while parsing arguments. It exits with 1 too, and its
  // message names the option.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("save-plan"));
}

// Each case aims at the same existing file. The earlier content must survive, which shows that the
// target is not opened for writing until a complete plan has arrived.
TEST_F(TableImport, CreatePlanFailuresWriteNoFile) {
  // A plan saved earlier survives every failure untouched.
  work.write("keep.yaml", "earlier plan\n", 0600);
  const std::string unable = "unable to create a plan due to: ";
  // A stream message in which no event is set. The command must treat it as a broken connection
  // instead of skipping it.
  v2::SubscribeLogsResponse no_event;
  // A case without a stream is a submission that was refused, so no job starts and no log
  // subscription follows.
  struct Case {
    std::string name;
    Reply planned;
    std::optional<std::vector<StreamStep>> stream;
    std::string err;  // after "Planning TableCreatePlan" (and "Executing job" when the job started)
  } cases[] = {
      {"refused", Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "bucket not allowed"), std::nullopt,
       kErr + unable + "planning failed: bucket not allowed\n"},
      {"plan done with an error", Reply::ok(plan_response("p-1")),
       ev::steps({plan_done("", false, {}, "no files match s3://b/x")}),
       executing("p-1") + kErr + unable + "no files match s3://b/x\n"},
      {"stream ends without a plan", Reply::ok(plan_response("p-1")), ev::steps({ev::heartbeat()}),
       executing("p-1") + kErr + unable + "the planning job ended without producing a plan\n"},
      {"successful completion without a plan", Reply::ok(plan_response("p-1")), ev::steps({ev::jobSuccess()}),
       executing("p-1") + kErr + unable + "the planning job ended without producing a plan\n"},
      {"empty plan", Reply::ok(plan_response("p-1")), ev::steps({plan_done("", true)}),
       executing("p-1") + kErr + unable + "the planning job ended without producing a plan\n"},
      {"job failure", Reply::ok(plan_response("p-1")), ev::steps({ev::jobFailure("access denied to bucket")}),
       executing("p-1") + kErr + unable + "access denied to bucket\n"},
      {"timeout", Reply::ok(plan_response("p-1")), ev::steps({ev::jobTimeout()}),
       executing("p-1") + kErr + unable +
           "table planning timed out: the job exceeded its maximum allowed runtime and was stopped automatically\n"},
      {"unresponsive runner", Reply::ok(plan_response("p-1")), ev::steps({ev::jobHeartbeatFailure()}),
       executing("p-1") + kErr + unable +
           "job failed due to unresponsive runner: no heartbeat received, indicating a possible crash or connection "
           "loss\n"},
      {"rejected", Reply::ok(plan_response("p-1")), ev::steps({ev::jobRejected("too many jobs")}),
       executing("p-1") + kErr + unable + "table planning rejected: too many jobs\n"},
      {"cancelled", Reply::ok(plan_response("p-1")), ev::steps({ev::jobCancellation()}),
       executing("p-1") + kErr + unable + "table planning cancelled: user\n"},
      {"stream fails", Reply::ok(plan_response("p-1")),
       std::vector<StreamStep>{StreamStep::fail(grpc::StatusCode::INTERNAL, "runner lost")},
       executing("p-1") + kErr + unable + "rpc error: code = Internal desc = runner lost\n"},
      {"message without an event", Reply::ok(plan_response("p-1")), std::vector<StreamStep>{StreamStep::send(no_event)},
       executing("p-1") + kErr + unable +
           "Connection interrupted. Check your internet connection or contact the support team.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.expect("TableCreatePlan", c.planned);
    // Queued only when the job starts. A stream left over from the refused case would otherwise be
    // handed to the next one.
    if (c.stream) fake.expectSubscribeLogs(*c.stream);
    auto r = run({"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p", path("keep.yaml")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Failures of the planning job carry the prefix held in unable. `table create` reports the
    // same kind of failure without it, as its own tests check.
    EXPECT_EQ(r.err, kPlanning + c.err);
    EXPECT_EQ(work.read("keep.yaml"), "earlier plan\n");
  }
}

TEST_F(TableImport, CreatePlanOntoAPlaceThatCannotBeWritten) {
  // Refused up front for an ordinary user; a privileged one (for whom every
  // mode allows writing) finds out when saving, and nothing is left.
  const bool root = geteuid() == 0;
  // For root the check up front passes, so the planning job really runs and needs its reply and
  // stream. For other users, queued replies would stay unused.
  if (root) {
    fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1")));
    fake.expectSubscribeLogs(ev::steps({plan_done(kPlan, true)}));
  }
  // sysfs does not let even root create ordinary files, which gives a place where saving fails
  // whatever the user's rights.
  auto r = run({"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p", "/sys/plan.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the end is compared, because the root path has an additional "Executing job" line before
  // the error.
  EXPECT_THAT(r.err, EndsWith(kErr + "open /sys/plan.yaml: permission denied\n"));
  EXPECT_FALSE(std::filesystem::exists("/sys/plan.yaml"));
  // Mode bits do not stop root, so a read-only file can test the refusal only for an ordinary
  // user.
  if (!root) {
    work.write("ro.yaml", "mine\n", 0400);
    r = run({"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p", path("ro.yaml")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kPlanning + kErr + "open " + path("ro.yaml") + ": permission denied\n");
    EXPECT_EQ(work.read("ro.yaml"), "mine\n");
    EXPECT_TRUE(fake.calls().empty());
  }
}

// ---------------------------------------------------------------------------
// table create-plan-apply

const std::string kApplyPlanning = kInf + "Planning TableCreatePlanApply" + attr("traceID", "TRACE") + "\n";
// Logged by create-plan-apply alone. `table create` ends with the message on standard output and
// leaves this line out.
const std::string kCreated = kInf + "Table created successfully\n";

// The plan plays two parts here: it is sent to the service unchanged, and the client reads the
// table, namespace and branch from it to build the success message and its link.
TEST_F(TableImport, ApplySendsThePlanAndShowsTheTable) {
  work.write("plan.yaml", kPlan, 0600);
  fake.expect("TableCreatePlanApply", Reply::ok(response<v2::TableCreatePlanApplyResponse>(
                                          "a-1", {ev::plannerLog(v2::PlannerLog::LOG_LEVEL_INFO, "applying")})));
  fake.expectSubscribeLogs(ev::steps({ev::heartbeat(), apply_done()}));
  auto r = run({"table", "create-plan-apply", "--plan", path("plan.yaml"), "-a", "k=v", "--priority", "9"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The plan names its table, namespace and branch: the link points there.
  EXPECT_EQ(r.out, "\nTable \"orders\" created successfully.\n\nTo view the created table, visit: " + kWeb +
                       "/catalog/refs/dev/tables/sales.orders/preview\n");
  // The apply job follows the same pattern as planning: its planning line, the logs from the
  // reply, the job line, and the success line at the end.
  EXPECT_EQ(r.err, kApplyPlanning + kInf + "applying\n" + executing("a-1") + kCreated);
  const auto req = request<v2::TableCreatePlanApplyRequest>("TableCreatePlanApply");
  EXPECT_EQ(req.plan_yaml(), kPlan);
  EXPECT_EQ(asMap(req.job_request_common().args()), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(req.job_request_common().priority(), 9);
  EXPECT_EQ(req.job_request_common().hostname(), host_name());
  EXPECT_EQ(subscribed(0), "a-1");
}

// The link needs a branch, taken from the plan or else from the active branch of the profile.
// "table_name: t" with active branch feat gives /catalog/refs/feat/tables/t/preview, without a
// namespace part. With no branch at all, or no table name, the message has no link.
TEST_F(TableImport, ApplySuccessLinesFollowWhatThePlanNames) {
  struct Case {
    std::string name, plan, profile, out;
  } cases[] = {
      {"no branch in the plan: the active branch", "table_name: t\n", "    active_branch: feat\n",
       "\nTable \"t\" created successfully.\n\nTo view the created table, visit: " + kWeb +
           "/catalog/refs/feat/tables/t/preview\n"},
      {"no branch anywhere: no link", "table_name: t\nnamespace: n\n", "", "\nTable \"t\" created successfully.\n"},
      {"no table name", "files: [a]\n", "    active_branch: feat\n", "\nTable created successfully.\n"},
      {"not YAML at all", "{{{ not yaml", "", "\nTable created successfully.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the configuration anew for each case, so a branch from the previous case cannot slip
    // into the link of the next.
    profile(c.profile);
    work.write("plan.yaml", c.plan);
    fake.expect("TableCreatePlanApply", Reply::ok(response<v2::TableCreatePlanApplyResponse>("a-1")));
    fake.expectSubscribeLogs(ev::steps({apply_done()}));
    auto r = run({"table", "create-plan-apply", "--plan", path("plan.yaml")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The text must arrive unchanged even when it is not YAML. The local reading serves the
    // message alone, and judging the plan is left to the service.
    EXPECT_EQ(fake.calls("TableCreatePlanApply").back().requestAs<v2::TableCreatePlanApplyRequest>().plan_yaml(),
              c.plan);
  }
  // JSON: nothing at all on success.
  work.write("plan.yaml", kPlan);
  fake.expect("TableCreatePlanApply", Reply::ok(response<v2::TableCreatePlanApplyResponse>("a-2")));
  fake.expectSubscribeLogs(ev::steps({apply_done()}));
  auto r = run({"-o", "json", "table", "create-plan-apply", "--plan", path("plan.yaml")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Unlike planning, which needs a plan in return, an apply job counts as successful when its stream
// ends without any completion event.
TEST_F(TableImport, ApplyOutcomes) {
  work.write("plan.yaml", kPlan);
  const std::string timed_out = "the job exceeded its maximum allowed runtime and was stopped automatically";
  // An empty err marks success and selects the branch of checks in the loop below.
  struct Case {
    std::string name;
    std::vector<v2::RunnerEvent> events;
    std::string err;  // "" for success
  } cases[] = {
      {"apply done", {apply_done()}, ""},
      {"successful completion", {ev::jobSuccess()}, ""},
      {"stream ends without either", {ev::heartbeat()}, ""},
      {"apply done with an error", {apply_done("column type clash")}, "column type clash"},
      {"job failure", {ev::jobFailure("runner crashed")}, "runner crashed"},
      {"timeout", {ev::jobTimeout()}, "table creation timed out: " + timed_out},
      {"unresponsive runner",
       {ev::jobHeartbeatFailure()},
       "job failed due to unresponsive runner: no heartbeat received, indicating a possible crash or connection loss"},
      {"rejected", {ev::jobRejected("over quota")}, "table creation rejected: over quota"},
      {"cancelled", {ev::jobCancellation()}, "table creation cancelled: user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.expect("TableCreatePlanApply", Reply::ok(response<v2::TableCreatePlanApplyResponse>("a-1")));
    fake.expectSubscribeLogs(ev::steps(c.events));
    auto r = run({"table", "create-plan-apply", "--plan", path("plan.yaml")});
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, kApplyPlanning + executing("a-1") + kCreated);
      EXPECT_THAT(r.out, HasSubstr("created successfully"));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // The messages say "table creation" where the planning command says "table planning", so
      // each command names its own operation for the same job events.
      EXPECT_EQ(r.err, kApplyPlanning + executing("a-1") + kErr + c.err + "\n");
    }
  }
  // A refused submission.
  fake.expect("TableCreatePlanApply", Reply::error(grpc::StatusCode::FAILED_PRECONDITION, "plan is stale"));
  auto r = run({"-o", "json", "table", "create-plan-apply", "--plan", path("plan.yaml")});
  EXPECT_EQ(r.status, 1);
  // A refused apply request is worded "planning failed" as well, the same prefix that the plan and
  // import submissions use.
  EXPECT_EQ(r.out, "{\"error\":\"planning failed: plan is stale\"}\n");
}

// Each file must be refused with a message of its own before any connection is made. The FIFO
// matters most: it has no writer, so a plain open for reading would block until the test's
// timeout.
TEST_F(TableImport, ApplyBadPlanFilesFailBeforeDialling) {
  work.write("empty.yaml", "");
  // The length of 10 is needed because the text contains zero bytes, at which a plain C string
  // would end. The literal is split after \x7f because the E of ELF is a hex digit and would be
  // read as part of the escape.
  work.write("binary.yaml", std::string("\x7f"
                                        "ELF\x02\x01\x01\0\0\0",
                                        10));
  // Byte 0xE9 is "é" in Latin-1. In UTF-8 it opens a three-byte sequence, and the newline after it
  // cannot continue one, so the file is not valid UTF-8.
  work.write("latin1.yaml", "table_name: caf\xe9\n");
  std::filesystem::create_directories(path("dir"));
  ::mkfifo(path("fifo").c_str(), 0600);
  // One byte past the limit of 64 MiB (sparse).
  work.write("huge.yaml", "");
  // 64 << 20 is 67108864, the limit named in the message, and the file has 67108865 bytes. Growing
  // it fills it with zeros, yet the expected error is about size, so the limit must be applied
  // before the check for binary data.
  std::filesystem::resize_file(path("huge.yaml"), (64u << 20) + 1);
  struct Case {
    std::string name, file, err;
  } cases[] = {
      {"empty", "empty.yaml", "missing planYAML content"},
      {"missing", "none.yaml", "open " + path("none.yaml") + ": no such file or directory"},
      {"folder", "dir", "read " + path("dir") + ": is a directory"},
      {"fifo", "fifo", path("fifo") + " is not a regular file"},
      {"binary", "binary.yaml", "plan file " + path("binary.yaml") + " holds binary data, not YAML text"},
      {"not UTF-8", "latin1.yaml", "plan file " + path("latin1.yaml") + " holds binary data, not YAML text"},
      {"huge", "huge.yaml", "read " + path("huge.yaml") + ": file is larger than the limit of 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"table", "create-plan-apply", "--plan", path(c.file)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // There is no planning line here, in contrast to create-plan: the plan file is read and
    // checked before anything is logged.
    EXPECT_EQ(r.err, kErr + c.err + "\n");
  }
  // Root can read a file of mode 0000, so this case makes sense only for an ordinary user.
  if (geteuid() != 0) {
    work.write("secret.yaml", kPlan, 0000);
    auto r = run({"table", "create-plan-apply", "--plan", path("secret.yaml")});
    EXPECT_EQ(r.err, kErr + "open " + path("secret.yaml") + ": permission denied\n");
  }
  EXPECT_TRUE(fake.calls().empty());
}

// ---------------------------------------------------------------------------
// table create

TEST_F(TableImport, CreatePlansThenApplies) {
  // The profile's branch differs from the -b option. The request and the link below must both show
  // feat, so the option has to win.
  profile("    active_branch: main\n");
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1", "feat", "sales")));
  fake.expectSubscribeLogs(ev::steps({plan_done(kPlan, true, {"s3://b/1"})}));
  fake.expect("TableCreatePlanApply", Reply::ok(response<v2::TableCreatePlanApplyResponse>("a-1")));
  fake.expectSubscribeLogs(ev::steps({apply_done()}));
  auto r = run({"table", "create", "--name", " orders ", "--search-uri", "s3://b/*", "-b", "feat", "-n", "sales",
                "--priority", "3", "-a", "k=v"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The job's branch in the link, the trimmed name; no "Planning TableCreatePlan",
  // no "Table created successfully".
  EXPECT_EQ(r.out, "\nTable \"orders\" created successfully.\n\nTo view the created table, visit: " + kWeb +
                       "/catalog/refs/feat/tables/sales.orders/preview\n");
  // The missing lines are part of the check: `table create` logs the job line of the plan, then
  // the planning and job lines of the apply step.
  EXPECT_EQ(r.err, executing("p-1") + kApplyPlanning + executing("a-1"));
  const auto plan = request<v2::TableCreatePlanRequest>("TableCreatePlan");
  EXPECT_EQ(plan.branch_name(), "feat");
  EXPECT_EQ(plan.job_request_common().priority(), 3);
  const auto apply = request<v2::TableCreatePlanApplyRequest>("TableCreatePlanApply");
  // The text received in the plan event is handed to the apply request as it is, without a file in
  // between.
  EXPECT_EQ(apply.plan_yaml(), kPlan);
  EXPECT_EQ(asMap(apply.job_request_common().args()), (std::map<std::string, std::string>{{"k", "v"}}));
  // Options given once on the command line go with both jobs: the priority is checked on each
  // request, the arguments on the apply request.
  EXPECT_EQ(apply.job_request_common().priority(), 3);
  EXPECT_EQ(subscribed(0), "p-1");
  EXPECT_EQ(subscribed(1), "a-1");
}

// The plan text used throughout names table orders on branch dev, yet no expected output follows
// it. `table create` takes the table name from --name, and the branch and namespace from the reply
// to the planning request.
TEST_F(TableImport, CreateLinkUsesTheBranchTheJobRanOn) {
  struct Case {
    std::string name, profile;
    v2::TableCreatePlanResponse planned;
    std::string out;
  } cases[] = {
      {"active branch and namespace of the profile", "    active_branch: dev\n    namespace: raw\n",
       plan_response("p-1", "dev", "raw"),
       "\nTable \"t\" created successfully.\n\nTo view the created table, visit: " + kWeb +
           "/catalog/refs/dev/tables/raw.t/preview\n"},
      {"nothing sent: what the service used", "", plan_response("p-1", "main", "default"),
       "\nTable \"t\" created successfully.\n\nTo view the created table, visit: " + kWeb +
           "/catalog/refs/main/tables/default.t/preview\n"},
      {"no branch known: no link", "", plan_response("p-1"), "\nTable \"t\" created successfully.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    profile(c.profile);
    fake.expect("TableCreatePlan", Reply::ok(c.planned));
    // This plan is the same in all cases, so differences in the output come from the profile and
    // the planning reply alone.
    fake.expectSubscribeLogs(ev::steps({plan_done(kPlan, true)}));
    fake.expect("TableCreatePlanApply", Reply::ok(response<v2::TableCreatePlanApplyResponse>("a-1")));
    fake.expectSubscribeLogs(ev::steps({apply_done()}));
    auto r = run({"table", "create", "--name", "t", "--search-uri", "s3://b/*"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// A plan that cannot be applied automatically stops the command after the first job. The user gets
// the file list and the plan on standard output to judge the conflicts, and the exit status is 1.
TEST_F(TableImport, CreateWithConflictsShowsThemAndAppliesNothing) {
  const std::string plan = "table_name: t\nconflicts:\n  - column amount: decimal vs string\n";
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1")));
  fake.expectSubscribeLogs(ev::steps({plan_done(plan, false, {"s3://b/1.parquet", "s3://b/2.parquet"})}));
  auto r = run({"table", "create", "--name", "t", "--search-uri", "s3://b/*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Files the plan would import:\n"
            "  s3://b/1.parquet\n"
            "  s3://b/2.parquet\n"
            "\n"
            "Plan:\n" +
                plan);
  EXPECT_EQ(r.err, executing("p-1") + kWrn + "The produced plan contains conflicts\n" + kErr +
                       "cannot automatically create table from search string. here are conflicts\n");
  // The run ended between the two jobs, so the apply request must never have been sent.
  EXPECT_TRUE(fake.calls("TableCreatePlanApply").empty());

  // JSON: the error document alone.
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-2")));
  // The plan lacks a final newline. JSON mode prints neither plan nor file list, so standard
  // output must still be exactly one document.
  fake.expectSubscribeLogs(ev::steps({plan_done("no newline at the end", false)}));
  r = run({"-o", "json", "table", "create", "--name", "t", "--search-uri", "s3://b/*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"error\":\"cannot automatically create table from search string. here are conflicts\"}\n");
  EXPECT_EQ(r.err, "");
}

// Goes through the failures stage by stage: bad input, a failed planning job, a failed apply job.
// `table create` passes each message on without the "unable to create a plan due to" prefix.
TEST_F(TableImport, CreateFailuresAreReturnedUnwrapped) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"other scheme", {"--name", "t", "--search-uri", "https://b/x"}, kErr + "search string must be an S3 path\n"},
      {"blank name",
       {"--name", " ", "--search-uri", "s3://b/x"},
       kErr + "table name is required, use '--name <tablename>'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"table", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    // Here the error stands alone, since `table create` writes no planning line for its first
    // step.
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(fake.calls().empty());
  // A planning job that fails: its text alone, and no apply job.
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1")));
  fake.expectSubscribeLogs(ev::steps({plan_done("", false, {}, "no files match")}));
  auto r = run({"table", "create", "--name", "t", "--search-uri", "s3://b/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, executing("p-1") + kErr + "no files match\n");
  // An apply job that times out fails the command.
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-2")));
  fake.expectSubscribeLogs(ev::steps({plan_done(kPlan, true)}));
  fake.expect("TableCreatePlanApply", Reply::ok(response<v2::TableCreatePlanApplyResponse>("a-2")));
  fake.expectSubscribeLogs(ev::steps({ev::jobTimeout()}));
  r = run({"table", "create", "--name", "t", "--search-uri", "s3://b/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The timeout text speaks of table creation, which shows that the failure came from the second
  // job, after the first had succeeded.
  EXPECT_EQ(r.err, executing("p-2") + kApplyPlanning + executing("a-2") + kErr +
                       "table creation timed out: the job exceeded its maximum allowed runtime and was stopped "
                       "automatically\n");
}

// The two slow streams let each job show its own spinner label, "processing" for the plan and
// "creating table" for the apply step.
TEST_F(TableImport, CreateInATerminalAndAsJson) {
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1", "main")));
  fake.expectSubscribeLogs(slow({plan_done(kPlan, true)}));
  fake.expect("TableCreatePlanApply", Reply::ok(response<v2::TableCreatePlanApplyResponse>("a-1")));
  fake.expectSubscribeLogs(slow({apply_done()}));
  auto r = run({"table", "create", "--name", "t", "--search-uri", "s3://b/*"}, {.tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[2m=> processing | \x1b[0m"));
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[2m=> creating table | \x1b[0m"));
  EXPECT_EQ(stripSpinners(r.out), "\nTable \"t\" created successfully.\n\nTo view the created table, visit: " + kWeb +
                                      "/catalog/refs/main/tables/t/preview\n");

  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-2")));
  fake.expectSubscribeLogs(ev::steps({plan_done(kPlan, true)}));
  fake.expect("TableCreatePlanApply", Reply::ok(response<v2::TableCreatePlanApplyResponse>("a-2")));
  fake.expectSubscribeLogs(ev::steps({apply_done()}));
  // A terminal is attached on purpose: JSON mode must suppress spinners and log lines even when a
  // person could see them.
  r = run({"-o", "json", "table", "create", "--name", "t", "--search-uri", "s3://b/*"}, {.tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Ctrl-C while planning and while applying

TEST_F(TableImport, InterruptWhilePlanningCancelsThePlanningJobOnce) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "terminal");
    fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1")));
    // The stream sends one event and then stays open for good, so the command can end only through
    // the interrupt, not because the job finished.
    fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
    fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
    // Counted per round, since the JSON round sees the cancel call of the terminal round in the
    // same list.
    const size_t before = fake.calls("CancelJob").size();
    auto r = interrupt_during_stream(
        {"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p", path("p.yaml")}, json, 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fake.calls("CancelJob").size(), before + 1);
    EXPECT_EQ(fake.calls("CancelJob").back().requestAs<v2::CancelJobRequest>().job_id().id(), "p-1");
    // The cancellation is the only news, and no plan is saved.
    EXPECT_THAT(r.err, EndsWith(kInf + "Received interrupt, cancelling job" + attr("jobID", "p-1") + "\n"));
    // In a terminal the interrupt ends the current line with one newline. In JSON mode standard
    // output stays empty, although the log line above is still written to standard error.
    EXPECT_EQ(stripSpinners(r.out), json ? "" : "\n");
    EXPECT_FALSE(work.exists("p.yaml"));
  }
}

// The same steps as for planning, but with a plan file as input. The final checks make sure that a
// cancelled job is not announced as a created table on either stream.
TEST_F(TableImport, InterruptWhileApplyingCancelsTheApplyJobOnce) {
  work.write("plan.yaml", kPlan);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "terminal");
    fake.expect("TableCreatePlanApply", Reply::ok(response<v2::TableCreatePlanApplyResponse>("a-1")));
    fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
    fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
    const size_t before = fake.calls("CancelJob").size();
    auto r = interrupt_during_stream({"table", "create-plan-apply", "--plan", path("plan.yaml")}, json, 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fake.calls("CancelJob").size(), before + 1);
    EXPECT_EQ(fake.calls("CancelJob").back().requestAs<v2::CancelJobRequest>().job_id().id(), "a-1");
    EXPECT_THAT(r.err, EndsWith(kInf + "Received interrupt, cancelling job" + attr("jobID", "a-1") + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("created successfully")));
    EXPECT_THAT(r.err, Not(HasSubstr("Table created successfully")));
  }
}

TEST_F(TableImport, InterruptDuringCreateCancelsTheRunningJobOnly) {
  // While the apply job runs: the apply job is cancelled, not the finished plan job.
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1")));
  fake.expectSubscribeLogs(ev::steps({plan_done(kPlan, true)}));
  fake.expect("TableCreatePlanApply", Reply::ok(response<v2::TableCreatePlanApplyResponse>("a-1")));
  fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  // The 2 makes the helper wait for the second subscription. The first belongs to the plan job,
  // which finishes at once, so the signals arrive while the apply job hangs.
  auto r = interrupt_during_stream({"table", "create", "--name", "t", "--search-uri", "s3://b/x"}, false, 2);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(fake.calls("CancelJob").size(), 1u);
  EXPECT_EQ(fake.calls("CancelJob")[0].requestAs<v2::CancelJobRequest>().job_id().id(), "a-1");

  // While the plan job runs: that one is cancelled and nothing is applied.
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-2")));
  fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  // Two subscriptions are already on record, and the helper adds the 1 to them. It waits for the
  // third, which is the stream of p-2.
  r = interrupt_during_stream({"table", "create", "--name", "t", "--search-uri", "s3://b/x"}, false, 1);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(fake.calls("CancelJob").size(), 2u);
  EXPECT_EQ(fake.calls("CancelJob")[1].requestAs<v2::CancelJobRequest>().job_id().id(), "p-2");
  // The one apply request dates from the first half of the test. A second would mean that the
  // command went on after the interrupt.
  EXPECT_EQ(fake.calls("TableCreatePlanApply").size(), 1u);
}

// The interrupt arrives while the reply is still pending, so the client has no job id. There is
// nothing to cancel, and the aborted call must not be reported as an error.
TEST_F(TableImport, InterruptDuringTheSubmissionEndsQuietly) {
  // The 30 s delay is longer than the 20 s allowed for the call to arrive, so the signals always
  // come before the reply.
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1"), 30s));
  auto r = run({"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p", path("p.yaml")},
               {.tty = true, .during = [&](int pid) {
                  ASSERT_TRUE(fake.waitForCalls("TableCreatePlan", 1, 20s));
                  kill(pid, SIGINT);
                  kill(pid, SIGINT);
                }});
  EXPECT_EQ(r.status, 1);
  // Nothing follows the planning line, not even the interrupt message, which belongs to a job that
  // exists.
  EXPECT_EQ(r.err, kPlanning);
  EXPECT_TRUE(fake.calls("CancelJob").empty());
  EXPECT_FALSE(work.exists("p.yaml"));
}

// When the cancel request itself fails, the user must learn that the job may still be running. The
// interrupt line is followed by an error line with the cause and the job id.
TEST_F(TableImport, CancelRequestThatFailsIsReported) {
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1")));
  fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
  fake.expect("CancelJob", Reply::error(grpc::StatusCode::NOT_FOUND, "no such job"));
  auto r = interrupt_during_stream(
      {"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p", path("p.yaml")}, false, 1);
  EXPECT_EQ(r.status, 1);
  // The msg value is expected in quotes because it contains spaces; the job id next to it has none
  // and stands bare.
  EXPECT_THAT(r.err,
              EndsWith(kInf + "Received interrupt, cancelling job" + attr("jobID", "p-1") + "\n" + kErr +
                       "Could not cancel job" + attr("msg", "\"rpc error: code = NotFound desc = no such job\"") +
                       attr("jobID", "p-1") + "\n"));
}

// ---------------------------------------------------------------------------
// table import

const std::string kImportPlanning = kInf + "Planning TableDataImport" + attr("traceID", "TRACE") + "\n";

// Each import reply carries the planner log "3 new files". Followed imports must print it and
// detached ones must not, so the same reply serves both tests.
v2::TableDataImportResponse import_response(const std::string& job_id, const std::string& branch = "",
                                            const std::string& ns = "") {
  auto r =
      response<v2::TableDataImportResponse>(job_id, {ev::plannerLog(v2::PlannerLog::LOG_LEVEL_INFO, "3 new files")});
  r.set_branch_name(branch);
  r.set_namespace_(ns);
  return r;
}

// The first run sets nearly every option and the second sets none beyond the required two.
// Together they show which values come from the command line, from the reply and from the profile.
TEST_F(TableImport, ImportFollowedSendsEveryField) {
  profile("    active_branch: dev\n    namespace: sales\n");
  fake.expect("TableDataImport", Reply::ok(import_response("i-1", "feat", "raw")));
  fake.expectSubscribeLogs(ev::steps({ev::heartbeat(), ev::jobSuccess()}));
  // The namespace is passed as an empty string on purpose. It overrides the profile's sales and is
  // sent as such, which differs from leaving the option out.
  auto r = run({"table", "import", "--name", " orders ", "--search-uri", " gs://bucket/* ", "-b", " feat ", "-n", "",
                "--continue-on-error", "--import-duplicate-files", "--best-effort", "--priority", "2", "-a", "k=v"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The job's branch in the link; for the namespace given empty, the one the service used.
  EXPECT_EQ(r.out, "\nData imported to table \"orders\" successfully.\n\nTo access the table, visit: " + kWeb +
                       "/catalog/refs/feat/tables/raw.orders/preview\n");
  EXPECT_EQ(r.err, kImportPlanning + kInf + "3 new files\n" + executing("i-1"));
  const auto req = request<v2::TableDataImportRequest>("TableDataImport");
  EXPECT_EQ(req.table_name(), "orders");
  EXPECT_EQ(req.search_string(), " gs://bucket/* ");  // as given: any scheme, untrimmed
  EXPECT_EQ(req.branch_name(), "feat");
  // Presence and value are checked apart: the field is set, and it is empty. The link above then
  // uses raw, the namespace named in the reply.
  ASSERT_TRUE(req.has_namespace_());
  EXPECT_EQ(req.namespace_(), "");
  EXPECT_TRUE(req.import_duplicate_files());
  EXPECT_TRUE(req.best_effort());
  EXPECT_TRUE(req.continue_on_error());
  EXPECT_FALSE(req.has_transformation_query());
  EXPECT_EQ(req.preview(), "");
  EXPECT_EQ(req.job_request_common().priority(), 2);
  EXPECT_EQ(asMap(req.job_request_common().args()), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(req.job_request_common().hostname(), host_name());
  EXPECT_EQ(subscribed(0), "i-1");

  // Without options: the profile's branch and namespace.
  fake.expect("TableDataImport", Reply::ok(import_response("i-2")));
  fake.expectSubscribeLogs(ev::steps({ev::jobSuccess()}));
  r = run({"table", "import", "--name", "orders", "--search-uri", "s3://b/*"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The second reply names no branch or namespace, so the link falls back on what was sent, dev
  // and sales from the profile.
  EXPECT_EQ(r.out, "\nData imported to table \"orders\" successfully.\n\nTo access the table, visit: " + kWeb +
                       "/catalog/refs/dev/tables/sales.orders/preview\n");
  // Index 1 picks the request of the second run, as the first is still in the list.
  const auto plain = request<v2::TableDataImportRequest>("TableDataImport", 1);
  EXPECT_EQ(plain.branch_name(), "dev");
  EXPECT_EQ(plain.namespace_(), "sales");
  EXPECT_FALSE(plain.import_duplicate_files());
  EXPECT_FALSE(plain.job_request_common().has_priority());
}

// A detached import ends as soon as the service has accepted the job. It explains how to find the
// job later, and it opens no log stream.
TEST_F(TableImport, ImportDetached) {
  fake.expect("TableDataImport", Reply::ok(import_response("i-7")));
  auto r = run({"table", "import", "--name", "t", "--search-uri", "s3://b/*", "-d"}, {.tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  // This message goes to standard output, with the job id filled into the suggested command so
  // that it can be copied.
  EXPECT_EQ(stripSpinners(r.out),
            "\nData Import job Job i-7 is running in detached mode.\n\n"
            " Use \"keldra job ls\" to list all your jobs.\n"
            " Use \"keldra job get i-7\" to get the status of your job.\n"
            "\n");
  // No planner logs, no job line, no stream.
  EXPECT_EQ(r.err, kImportPlanning);
  EXPECT_TRUE(fake.calls("SubscribeLogs").empty());

  fake.expect("TableDataImport", Reply::ok(import_response("i-8")));
  r = run({"-o", "json", "table", "import", "--name", "t", "--search-uri", "s3://b/*", "--detach"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fake.calls("SubscribeLogs").empty());
}

// An import is successful when its job completes or when the stream just ends. The other events
// each map to an error that names the data import, apart from the runner's own failure text and
// the transport error.
TEST_F(TableImport, ImportOutcomes) {
  const std::string ok_out = "\nData imported to table \"t\" successfully.\n\nTo access the table, visit: " + kWeb +
                             "/catalog/refs/main/tables/t/preview\n";
  // Holds stream steps rather than events, because one case is a failure of the stream itself,
  // which is not an event.
  struct Case {
    std::string name;
    std::vector<StreamStep> stream;
    std::string err;  // "" for success
  } cases[] = {
      {"success", ev::steps({ev::jobSuccess()}), ""},
      {"stream ends without a completion", ev::steps({ev::heartbeat()}), ""},
      {"failure", ev::steps({ev::jobFailure("bad parquet footer")}), "bad parquet footer"},
      {"timeout", ev::steps({ev::jobTimeout()}),
       "data import timed out: the job exceeded its maximum allowed runtime and was stopped automatically"},
      {"unresponsive runner", ev::steps({ev::jobHeartbeatFailure()}),
       "job failed due to unresponsive runner: no heartbeat received, indicating a possible crash or connection loss"},
      {"cancelled", ev::steps({ev::jobCancellation()}), "data import cancelled: user"},
      {"rejected", ev::steps({ev::jobRejected("table is locked")}), "data import rejected: table is locked"},
      {"stream fails",
       {StreamStep::fail(grpc::StatusCode::UNAVAILABLE, "commander restarting")},
       "rpc error: code = Unavailable desc = commander restarting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.expect("TableDataImport", Reply::ok(import_response("i-1", "main")));
    fake.expectSubscribeLogs(c.stream);
    auto r = run({"table", "import", "--name", "t", "--search-uri", "s3://b/*"});
    // These lines are the same for good and bad outcomes, as they are written before the job's
    // result is known.
    const std::string before = kImportPlanning + kInf + "3 new files\n" + executing("i-1");
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, ok_out);
      EXPECT_EQ(r.err, before);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, before + kErr + c.err + "\n");
    }
  }
  // JSON: nothing on success, the error document on failure.
  fake.expect("TableDataImport", Reply::ok(import_response("i-2")));
  fake.expectSubscribeLogs(ev::steps({ev::jobSuccess()}));
  // The successful JSON run has a terminal attached, to show that the import spinner stays off
  // too. The failing one goes through a pipe.
  auto r = run({"-o", "json", "table", "import", "--name", "t", "--search-uri", "s3://b/*"}, {.tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  fake.expect("TableDataImport", Reply::ok(import_response("i-3")));
  fake.expectSubscribeLogs(ev::steps({ev::jobTimeout()}));
  r = run({"-o", "json", "table", "import", "--name", "t", "--search-uri", "s3://b/*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"data import timed out: the job exceeded its maximum allowed runtime and was stopped "
            "automatically\"}\n");
}

// The slow stream gives the import spinner time to appear. Without its frames, the output must
// equal the text written to a pipe.
TEST_F(TableImport, ImportInATerminal) {
  fake.expect("TableDataImport", Reply::ok(import_response("i-1", "main")));
  fake.expectSubscribeLogs(slow({ev::jobSuccess()}));
  auto r = run({"table", "import", "--name", "t", "--search-uri", "s3://b/*"}, {.tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[2m=> importing data | \x1b[0m"));
  EXPECT_EQ(stripSpinners(r.out), "\nData imported to table \"t\" successfully.\n\nTo access the table, visit: " +
                                      kWeb + "/catalog/refs/main/tables/t/preview\n");
}

// Unlike create-plan, import accepts any scheme in the search string, so no case here is about the
// scheme.
TEST_F(TableImport, ImportBadInputAndRefusal) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"blank name", {"--name", "   ", "--search-uri", "s3://b/*"}, "table name is required"},
      {"branch with a hash",
       {"--name", "t", "--search-uri", "s3://b/*", "-b", "dev@1a2b"},
       "--branch: branch name cannot contain references (@), provide branch name only"},
      {"--arg without =",
       {"--name", "t", "--search-uri", "s3://b/*", "-a", "k"},
       "invalid argument format for --arg flag: \"k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"table", "import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The planning line comes first here as well: import logs it before it validates its options.
    EXPECT_EQ(r.err, kImportPlanning + kErr + c.err + "\n");
  }
  EXPECT_TRUE(fake.calls().empty());
  fake.expect("TableDataImport", Reply::error(grpc::StatusCode::NOT_FOUND, "table t not found"));
  auto r = run({"table", "import", "--name", "t", "--search-uri", "s3://b/*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kImportPlanning + kErr + "planning failed: table t not found\n");
}

TEST_F(TableImport, ImportVerboseEchoAndDebugLines) {
  fake.expect("TableDataImport", Reply::ok(import_response("i-1", "main")));
  fake.expectSubscribeLogs(ev::steps({ev::heartbeat(), ev::jobSuccess()}));
  // NO_COLOR is set for this run because the echoed events are compared as plain JSON text, which
  // colour codes would break up.
  auto r = run({"--debug", "--verbose", "table", "import", "--name", "t", "--search-uri", "s3://b/*", "-b", "main"},
               {.env = {{"NO_COLOR", "1"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each event echoed before it is handled, then the success lines.
  EXPECT_THAT(r.out, HasSubstr("{\n  \"GlobalLivelinessHeartbeat\": {}\n}\n"));
  EXPECT_THAT(r.out, HasSubstr("\"JobCompletion\""));
  // The closing brace belongs to the echo of the last event. Finding it right before the success
  // text shows that the echo is written first.
  EXPECT_THAT(r.out, EndsWith("}\n\nData imported to table \"t\" successfully.\n\nTo access the table, visit: " + kWeb +
                              "/catalog/refs/main/tables/t/preview\n"));
  // Absent optional fields are logged as <nil>, while preview, an ordinary string, is logged as an
  // empty pair of quotes.
  EXPECT_THAT(
      r.err,
      HasSubstr(" TableDataImportRequest details" + attr("traceID", "TRACE") + attr("moduleVersion", "0.0.3a503") +
                attr("args", "map[]") + attr("debug", "true") + attr("branchName", "main") + attr("tableName", "t") +
                attr("searchString", "s3://b/*") + attr("importDuplicateFiles", "false") + attr("bestEffort", "false") +
                attr("continueOnError", "false") + attr("preview", "\"\"") + attr("transformationQuery", "<nil>") +
                attr("namespace", "<nil>") + attr("priority", "<nil>") + "\n"));
  EXPECT_THAT(r.err,
              HasSubstr(" TableDataImportResponse details" + attr("traceID", "TRACE") + attr("jobID", "i-1") + "\n"));
}

// The stream hangs and nobody presses Ctrl-C, so the two seconds of --client-timeout are what ends
// the command. The plan saved earlier must still be there afterwards.
TEST_F(TableImport, JobsThatNeverCompleteEndAtTheClientTimeout) {
  work.write("keep.yaml", "earlier plan\n");
  fake.expect("TableCreatePlan", Reply::ok(plan_response("p-1")));
  fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
  auto r = run({"--client-timeout", "2", "table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p",
                path("keep.yaml")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kPlanning + executing("p-1") + kErr +
                       "unable to create a plan due to: rpc error: code = DeadlineExceeded desc = context deadline "
                       "exceeded\n");
  EXPECT_EQ(work.read("keep.yaml"), "earlier plan\n");

  fake.expect("TableDataImport", Reply::ok(import_response("i-1")));
  fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
  r = run({"--client-timeout", "2", "table", "import", "--name", "t", "--search-uri", "s3://b/*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Import passes the deadline error on as it is, whereas create-plan puts its own prefix in
  // front.
  EXPECT_THAT(r.err, EndsWith(executing("i-1") + kErr +
                              "rpc error: code = DeadlineExceeded desc = context deadline exceeded\n"));
  // Seen from the server, both hanging streams must end as cancelled, which shows that the client
  // closed its side and did not just exit with an error text.
  EXPECT_TRUE(fake.waitForCancelledStreams(2, 10s));
}

// The terminal round and the JSON round must each add exactly one cancel call for the import job,
// and neither may claim that data was imported.
TEST_F(TableImport, InterruptWhileImportingCancelsTheJobOnce) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "terminal");
    fake.expect("TableDataImport", Reply::ok(import_response("i-1")));
    fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
    fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
    const size_t before = fake.calls("CancelJob").size();
    auto r = interrupt_during_stream({"table", "import", "--name", "t", "--search-uri", "s3://b/*"}, json, 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fake.calls("CancelJob").size(), before + 1);
    EXPECT_EQ(fake.calls("CancelJob").back().requestAs<v2::CancelJobRequest>().job_id().id(), "i-1");
    EXPECT_THAT(r.err, EndsWith(kInf + "Received interrupt, cancelling job" + attr("jobID", "i-1") + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("successfully")));
  }
}

// ---------------------------------------------------------------------------
// table create-external: from metadata (the Iceberg register call)

const std::string kExternalOk = R"({"metadata-location":"s3://b/meta.json","name":"ev","overwrite":false})";

// Registering talks to the catalog alone. The local catalog really stores the table, so the test
// can check the request as sent and also its effect, then the conflict and the overwrite.
TEST_F(TableImport, ExternalFromMetadataRegistersTheTable) {
  testing_support::LocalCatalog local;
  local.serve(catalog);
  local.addBranch("dev");
  // The table is registered under this namespace, so it has to exist on the branch before the
  // command runs.
  local.addNamespace("dev", "lake");
  profile("    active_branch: dev\n    namespace: lake\n");
  auto r = run({"table", "create-external", "--name", "ev", "--metadata-json-uri", "s3://b/meta.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kInf + "Creating external table from metadata" + attr("table", "ev") + attr("namespace", "lake") +
                       attr("branch", "dev") + attr("metadata_uri", "s3://b/meta.json") + attr("overwrite", "false") +
                       "\n" + kInf + "External table created successfully" + attr("table", "ev") +
                       attr("namespace", "lake") + "\n");
  auto reqs = catalog.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].base, "iceberg");
  // Branch and namespace come from the profile and become path segments, while the table name
  // travels in the body.
  EXPECT_EQ(reqs[0].path(), "v1/dev/namespaces/lake/register");
  EXPECT_EQ(reqs[0].body, kExternalOk);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  auto t = local.store().getTable("dev", "lake.ev");
  // Must be an ASSERT, because the next line reads the value through the optional.
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->second.version.metadataLocation, "s3://b/meta.json");
  EXPECT_TRUE(fake.calls().empty());  // no job

  // Again: the service refuses (409, its JSON error verbatim); with --overwrite it replaces.
  r = run({"table", "create-external", "--name", "ev", "--metadata-json-uri", "s3://b/meta.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith(kErr + "table creation from metadata failed: status=409, body="
                                     R"({"error":{"message":"table \"lake.ev\" in branch \"dev\" already exists",)"
                                     R"("type":"AlreadyExistsException","code":409}})"
                                     "\n"));
  r = run({"-o", "json", "table", "create-external", "--name", "ev", "--metadata-json-uri", "s3://b/meta2.json",
           "--overwrite", "-b", "dev", "-n", "lake"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Branch and namespace are now given as options, and the body differs from the first in the
  // metadata location and the overwrite flag.
  EXPECT_EQ(catalog.requests().back().body,
            R"({"metadata-location":"s3://b/meta2.json","name":"ev","overwrite":true})");
  EXPECT_EQ(local.store().getTable("dev", "lake.ev")->second.version.metadataLocation, "s3://b/meta2.json");
}

// Each case must be refused before the "Creating external table" line is logged, so standard error
// holds the error alone. Neither the catalog nor the commander may have been contacted by the end
// of the loop.
TEST_F(TableImport, ExternalFromMetadataBadInputSendsNothing) {
  const std::string ns_needed =
      "namespace must be specified when creating from metadata-json-uri. This restriction will be lifted in future "
      "versions";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"https scheme",
       {"--name", "t", "--metadata-json-uri", "https://b/m.json", "-n", "x"},
       "metadata JSON URI must use s3:// scheme, got \"https\""},
      {"no scheme",
       {"--name", "t", "--metadata-json-uri", "bucket/m.json", "-n", "x"},
       "metadata JSON URI must use s3:// scheme, got \"\""},
      {"not a URI",
       {"--name", "t", "--metadata-json-uri", "s3://b/%zz", "-n", "x"},
       "metadata JSON URI is not a valid URI: parse \"s3://b/%zz\": invalid URL escape \"%zz\""},
      {"empty name", {"--name", "", "--metadata-json-uri", "s3://b/m.json", "-n", "x"}, "table name is required"},
      {"no namespace anywhere", {"--name", "t", "--metadata-json-uri", "s3://b/m.json"}, ns_needed},
      {"branch with a hash",
       {"--name", "t", "--metadata-json-uri", "s3://b/m.json", "-n", "x", "-b", "a@b"},
       "--branch: branch name cannot contain references (@), provide branch name only"},
      {"both ways",
       {"--name", "t", "--metadata-json-uri", "s3://b/m.json", "--search-pattern", "s3://b/*"},
       "cannot specify both --metadata-json-uri and --search-pattern"},
      {"neither way", {"--name", "t"}, "must specify either --metadata-json-uri or --search-pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"table", "create-external"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kErr + c.err + "\n");
  }
  EXPECT_TRUE(catalog.requests().empty());
  EXPECT_TRUE(fake.calls().empty());
}

// A status of 200 is not enough. JSON with 200 or an empty 204 counts as a registration, while a
// web page or plain text with 200 is reported as a failure, as a proxy in between might send it.
TEST_F(TableImport, ExternalFromMetadataAnswersThatAreNotARegistration) {
  const std::string html = "<html><body><h1>502 Bad Gateway</h1>\n</body></html>\n";
  struct Case {
    std::string name;
    CatalogReply reply;
    std::string err;  // "" for success
  } cases[] = {
      {"200 with the table's metadata", CatalogReply::json(R"({"metadata-location":"s3://b/m.json","metadata":{}})"),
       ""},
      {"204 without a body", CatalogReply::json("", 204), ""},
      {"502 page from a proxy", CatalogReply{502, html, {{"Content-Type", "text/html"}}},
       "table creation from metadata failed: status=502, body=" + html},
      {"200 with a web page", CatalogReply{200, html, {{"Content-Type", "text/html"}}},
       "table creation from metadata failed: status=200, body=" + html},
      {"200 with text that is not JSON", CatalogReply{200, "registered", {{"Content-Type", "text/plain"}}},
       "table creation from metadata failed: status=200, body=registered"},
      {"404 with an empty body", CatalogReply::json("", 404), "table creation from metadata failed: status=404, body="},
      {"500 body with control characters", CatalogReply::json("oops\x1b[31m red", 500),
       "table creation from metadata failed: status=500, body=oops^[[31m red"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts one reply for exactly this method and path, in place of a working catalog, so the
    // answer's form can be chosen freely.
    catalog.expect("POST", "v1/main/namespaces/lake/register", c.reply);
    auto r = run({"table", "create-external", "--name", "ev", "--metadata-json-uri", "s3://b/m.json", "-n", "lake",
                  "-b", "main"});
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.err, EndsWith(kInf + "External table created successfully" + attr("table", "ev") +
                                  attr("namespace", "lake") + "\n"));
    } else {
      EXPECT_EQ(r.status, 1);
      // The body is shown with control characters made visible: the escape byte becomes "^[", so
      // "\x1b[31m" is printed as "^[[31m" and cannot colour the terminal.
      EXPECT_THAT(r.err, EndsWith(kErr + c.err + "\n"));
      EXPECT_THAT(r.err, Not(HasSubstr("External table created successfully")));
    }
  }
  // A huge error page is shown by its start.
  catalog.expect("POST", "v1/main/namespaces/lake/register", CatalogReply{503, std::string(200000, 'x'), {}});
  auto r = run({"-o", "json", "table", "create-external", "--name", "ev", "--metadata-json-uri", "s3://b/m.json", "-n",
                "lake", "-b", "main"});
  EXPECT_EQ(r.status, 1);
  // The body has 200000 bytes, of which 65536 are shown. The remainder is 200000 - 65536 = 134464,
  // the number given at the end.
  EXPECT_EQ(r.out, "{\"error\":\"table creation from metadata failed: status=503, body=" + std::string(65536, 'x') +
                       "... (134464 more bytes)\"}\n");
}

TEST_F(TableImport, ExternalFromMetadataWithoutABranchOrService) {
  // No --branch and no active branch: the URL builder refuses the empty segment.
  auto r = run({"table", "create-external", "--name", "ev", "--metadata-json-uri", "s3://b/m.json", "-n", "lake"});
  // The failure happens while the URL is put together, so the list of requests stays empty.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              EndsWith(kErr + "table creation from metadata failed: iceberg URL error: invalid URL segment: empty "
                              "string\n"));
  EXPECT_TRUE(catalog.requests().empty());
  // Nobody listening.
  m.env["KELDRA_ICEBERG_ENDPOINT"] = "http://127.0.0.1:1/iceberg";
  // The endpoint now points to a loopback port on which no server is expected. The message must
  // name the full URL and the refused connection.
  r = run(
      {"table", "create-external", "--name", "ev", "--metadata-json-uri", "s3://b/m.json", "-n", "lake", "-b", "main"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith(kErr + "table creation from metadata failed: Post "
                                     "\"http://127.0.0.1:1/iceberg/v1/main/namespaces/lake/register\": dial tcp "
                                     "127.0.0.1:1: connect: connection refused\n"));
}

// ---------------------------------------------------------------------------
// table create-external: from Parquet files (a commander job)

const std::string kParquetPlanning =
    kInf + "Planning external table creation" + attr("table", "ev") + attr("traceID", "TRACE") + "\n";

// Both flags and both names are always logged, so callers pass "<nil>" for a branch or namespace
// that is not set. A value with spaces has to be passed with its quotes, since the text is used as
// given.
std::string creating_from_parquet(const std::string& ns, const std::string& branch, const std::string& patterns,
                                  bool overwrite, bool detach) {
  return kInf + "Creating external table from parquet files" + attr("table", "ev") + attr("namespace", ns) +
         attr("branch", branch) + attr("search_patterns", patterns) + attr("overwrite", overwrite ? "true" : "false") +
         attr("detach", detach ? "true" : "false") + "\n";
}

// Goes through the commander as a job, unlike registering from metadata. Results are reported on
// standard error alone, and standard output stays empty.
TEST_F(TableImport, ExternalFromParquetFollowed) {
  profile("    active_branch: dev\n");
  fake.expect("ExternalTableCreate", Reply::ok(response<v2::ExternalTableCreateResponse>(
                                         "e-1", {ev::plannerLog(v2::PlannerLog::LOG_LEVEL_WARNING, "slow scan")})));
  fake.expectSubscribeLogs(ev::steps({ev::heartbeat(), ev::jobSuccess()}));
  auto r = run({"table", "create-external", "--name", "ev", "--search-pattern", "s3://b/2024/*.parquet",
                "--search-pattern", "s3://b/2025/*.parquet", "--overwrite", "-a", "k = v", "--priority", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Two patterns are joined by a space and therefore appear in quotes. The detached test has a
  // single pattern, which is logged without them.
  EXPECT_EQ(r.err,
            creating_from_parquet("<nil>", "dev", "\"[s3://b/2024/*.parquet s3://b/2025/*.parquet]\"", true, false) +
                kParquetPlanning + kWrn + "slow scan\n" + executing("e-1") + kInf +
                "External table created successfully" + attr("table", "ev") + attr("namespace", "<nil>") +
                attr("branch", "dev") + attr("job_id", "e-1") + "\n");
  const auto req = request<v2::ExternalTableCreateRequest>("ExternalTableCreate");
  EXPECT_EQ(req.table_name(), "ev");
  EXPECT_TRUE(req.overwrite());
  EXPECT_EQ(req.branch_name(), "dev");
  // Neither the options nor the profile name a namespace, so the field must be absent, matching
  // the <nil> in the log lines.
  EXPECT_FALSE(req.has_namespace_());
  // Repeating the option adds patterns instead of replacing the earlier one, and they are sent in
  // the order given. The size is asserted first because the next lines index into the list.
  ASSERT_EQ(req.input_files().uris_size(), 2);
  EXPECT_EQ(req.input_files().uris(0), "s3://b/2024/*.parquet");
  EXPECT_EQ(req.input_files().uris(1), "s3://b/2025/*.parquet");
  EXPECT_EQ(req.job_request_common().priority(), 4);
  EXPECT_EQ(asMap(req.job_request_common().args()), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(req.job_request_common().hostname(), host_name());
  EXPECT_EQ(req.job_request_common().module_version(), "0.0.3a503");
  EXPECT_EQ(subscribed(0), "e-1");
}

// With --detach the command stops after the submission. The job id appears in a log line, so the
// user can look the job up, and no stream is opened.
TEST_F(TableImport, ExternalFromParquetDetached) {
  fake.expect("ExternalTableCreate", Reply::ok(response<v2::ExternalTableCreateResponse>("e-9")));
  auto r = run({"table", "create-external", "--name", "ev", "--search-pattern", "s3://b/*", "-n", "lake", "-d"},
               {.tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  // Spinner frames may be drawn while the submission is pending, but nothing else may reach
  // standard output.
  EXPECT_EQ(stripSpinners(r.out), "");
  EXPECT_EQ(r.err, creating_from_parquet("lake", "<nil>", "[s3://b/*]", false, true) + kParquetPlanning + kInf +
                       "External table creation job started in detached mode" + attr("job_id", "e-9") + "\n");
  EXPECT_TRUE(fake.calls("SubscribeLogs").empty());

  fake.expect("ExternalTableCreate", Reply::ok(response<v2::ExternalTableCreateResponse>("e-10")));
  r = run({"-o", "json", "table", "create-external", "--name", "ev", "--search-pattern", "s3://b/*", "--detach"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fake.calls("SubscribeLogs").empty());
}

// Uses the same set of job endings as the import test, with wording of its own: a plain failure
// gets a prefix here, and the rejected and cancelled messages leave out the reason carried by the
// event.
TEST_F(TableImport, ExternalFromParquetOutcomes) {
  struct Case {
    std::string name;
    std::vector<StreamStep> stream;
    std::string err;  // "" for success
  } cases[] = {
      {"success", ev::steps({ev::jobSuccess()}), ""},
      {"stream ends without a completion", ev::steps({ev::heartbeat()}), ""},
      {"failure", ev::steps({ev::jobFailure("no parquet files")}), "external table creation failed: no parquet files"},
      {"timeout", ev::steps({ev::jobTimeout()}),
       "external table creation timed out: the job exceeded its maximum allowed runtime and was stopped "
       "automatically"},
      {"unresponsive runner", ev::steps({ev::jobHeartbeatFailure()}),
       "job failed due to unresponsive runner: no heartbeat received, indicating a possible crash or connection loss"},
      {"rejected", ev::steps({ev::jobRejected("quota")}), "external table creation rejected"},
      {"cancelled", ev::steps({ev::jobCancellation()}), "external table creation cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.expect("ExternalTableCreate", Reply::ok(response<v2::ExternalTableCreateResponse>("e-1")));
    fake.expectSubscribeLogs(c.stream);
    auto r = run({"table", "create-external", "--name", "ev", "--search-pattern", "s3://b/*"});
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.err, EndsWith("External table created successfully" + attr("table", "ev") +
                                  attr("namespace", "<nil>") + attr("branch", "<nil>") + attr("job_id", "e-1") + "\n"));
    } else {
      EXPECT_EQ(r.status, 1);
      // Just the end is compared, beginning with the job line, because the creating and planning
      // lines have tests of their own.
      EXPECT_THAT(r.err, EndsWith(executing("e-1") + kErr + c.err + "\n"));
    }
  }
  // Refused, and in JSON mode.
  fake.expect("ExternalTableCreate", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "not allowed"));
  auto r = run({"-o", "json", "table", "create-external", "--name", "ev", "--search-pattern", "s3://b/*"});
  EXPECT_EQ(r.status, 1);
  // A refused submission has a different prefix from the other table commands and keeps the RPC
  // status code in the text.
  EXPECT_EQ(r.out,
            "{\"error\":\"external table create failed: rpc error: code = PermissionDenied desc = not allowed\"}\n");
  // Bad input before any call.
  const size_t calls = fake.calls().size();
  r = run({"table", "create-external", "--name", "", "--search-pattern", "s3://b/*"});
  EXPECT_EQ(r.err, kErr + "table name is required\n");
  r = run({"table", "create-external", "--name", "ev", "--search-pattern", "s3://b/*", "-a", "x"});
  EXPECT_EQ(r.err, kErr + "invalid argument format for --arg flag: \"x\"\n");
  EXPECT_EQ(fake.calls().size(), calls);
}

// Same pattern as for the other jobs: each round adds one cancel call, aimed at e-1, and the
// interrupt line is the last thing written to standard error in both modes.
TEST_F(TableImport, InterruptWhileCreatingExternalCancelsTheJobOnce) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "terminal");
    fake.expect("ExternalTableCreate", Reply::ok(response<v2::ExternalTableCreateResponse>("e-1")));
    fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
    fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
    const size_t before = fake.calls("CancelJob").size();
    auto r =
        interrupt_during_stream({"table", "create-external", "--name", "ev", "--search-pattern", "s3://b/*"}, json, 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fake.calls("CancelJob").size(), before + 1);
    EXPECT_EQ(fake.calls("CancelJob").back().requestAs<v2::CancelJobRequest>().job_id().id(), "e-1");
    EXPECT_THAT(r.err, EndsWith(kInf + "Received interrupt, cancelling job" + attr("jobID", "e-1") + "\n"));
  }
}

}  // namespace
}  // namespace keldra::e2e
