// The job commands (ls, get, logs, stop) through the real binary against the
// in-process fake commander: requests, metadata, outputs, exit statuses and the
// polling of `job stop`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "kldr_proto/commander/service/v2/service.grpc.pb.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/fake_otlp.h"

namespace keldra::e2e {
namespace {

namespace v2 = kldr_proto::commander::service::v2;
using fakes::FakeCommander;
using fakes::Reply;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A POSIX time zone rule, five hours behind UTC in winter and four in summer, with the changes on
// the second Sunday of March and the first Sunday of November. The rule is spelled out in full, so
// the child process needs no zone database to read it. 09:30Z on 14 January 2024 becomes
// 04:30-05:00, and 16:00Z on 1 July becomes 12:00-04:00.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// Seconds count from the Unix epoch in UTC. Nanos must stay within 0 to 999999999 and add forward
// from the second, so at(1705224600, 120000000) is 09:30:00.12Z on 14 January 2024.
google::protobuf::Timestamp at(int64_t seconds, int32_t nanos = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

// The binary reads its own clock a little later than this, so a test that builds a relative time
// from it needs slack on both sides of the expected wording.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The list is taken by value so that each entry can be moved into the reply. Order is kept, and
// the table expected from `job ls` depends on it. An empty list gives a reply without jobs, which
// `job ls` prints as a bare header while `job get` and `job stop` report it as a failure.
v2::GetJobsResponse jobs(std::vector<v2::JobInfo> list) {
  v2::GetJobsResponse r;
  for (auto& j : list) *r.add_jobs() = std::move(j);
  return r;
}

// Everything else stays unset, so texts are empty and no time is present. The text outputs take
// their status from human_readable_status and not from this enumeration, which is why jobs built
// here alone show a blank status.
v2::JobInfo jobIn(const std::string& id, v2::JobStateType status) {
  v2::JobInfo j;
  j.set_id(id);
  j.set_status(status);
  return j;
}

// Calling mutable_runtime_user_log() is what selects this kind of event in the message. The type
// then decides which selections of `job logs` show the line: user lines by default, system lines
// with --system.
v2::RunnerEvent userLog(const std::string& msg, v2::RuntimeLogEvent::LogType type) {
  v2::RunnerEvent e;
  auto* l = e.mutable_runtime_user_log();
  l->set_type(type);
  l->set_msg(msg);
  return e;
}

// Fixture that pairs the fake commander with a machine set up to call it. A test queues replies,
// runs the binary, then checks its streams, its status and the requests the fake recorded.
// GoogleTest builds a new fixture for each test, so replies, calls and configuration do not leak
// from one test to the next.
class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key written here is the one expected back as "Bearer key-1" in the authorization header.
    m.config("profiles:\n  default:\n    api_key: key-1\n");
    // The address can only be built at run time, because the port belongs to the fake, which is
    // constructed before SetUp runs.
    m.env = {
        {"KELDRA_API_ENDPOINT", "http://127.0.0.1:" + std::to_string(fake.port())},
        // No span export: nothing leaves the machine and exit is not delayed.
        {"OTEL_SDK_DISABLED", "true"},
    };
  }
  // Runs after each test of this fixture, so a complaint from the fake fails a test even when its
  // own expectations all held.
  void TearDown() override { EXPECT_EQ(fake.check(), ""); }

  // Variables in opts.env are laid over m.env for this one run. A test can therefore switch a
  // single setting, such as OTEL_SDK_DISABLED, and still reach the fake through the endpoint from
  // SetUp.
  RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) {
    return runMasked(m, args, std::move(opts));
  }

  FakeCommander fake;
  Machine m;
};

// ---------------------------------------------------------------------------
// The common frame.

TEST_F(Jobs, EveryCallCarriesKeyVersionAndFeatureFlags) {
  // Replies of one method are handed out in the order they are queued, so this order must follow
  // the runs below. `job stop` uses two of them: the CancelJob reply and one GetJobs reply, whose
  // ABORT state ends its polling at once. The last two GetJobs replies serve the two `job ls`
  // runs.
  fake.expect("GetJobs", Reply::ok(jobs({jobIn("j-1", v2::JOB_STATE_TYPE_RUNNING)})));
  fake.expect("GetLogs", Reply::ok(v2::GetLogsResponse()));
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  fake.expect("GetJobs", Reply::ok(jobs({jobIn("j-1", v2::JOB_STATE_TYPE_ABORT)})));
  fake.expect("GetJobs", Reply::ok(jobs({})));
  fake.expect("GetJobs", Reply::ok(jobs({})));
  for (auto args : std::vector<std::vector<std::string>>{
           {"job", "get", "j-1"}, {"job", "logs", "j-1"}, {"job", "stop", "j-1"}, {"job", "ls"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The key from the environment wins over the one in the profile for this run, which the sixth
  // call shows by carrying key-2.
  auto r = run({"--feature-flag", "beta=on", "job", "ls"}, {.env = {{"KELDRA_API_KEY", "key-2"}}});
  EXPECT_EQ(r.status, 0) << r.err;

  const auto calls = fake.calls();
  // Five runs make six calls because `job stop` makes two: get, logs, cancel, poll, ls, and the ls
  // with the flag. The check is fatal since the lines below index up to calls[5].
  ASSERT_EQ(calls.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i].header("authorization"), "Bearer key-1") << calls[i].method;
    EXPECT_EQ(calls[i].header("x-keldra-pypi-version"), "0.0.3a503");
    EXPECT_EQ(calls[i].header("x-keldra-feature-flags"), R"({"check-pypi-version":"true"})");
  }
  EXPECT_EQ(calls[5].header("authorization"), "Bearer key-2");
  // A flag from the command line joins the built-in one instead of replacing it. The header is
  // compared as text, so the key order matters: "beta" sorts before "check-pypi-version".
  EXPECT_EQ(calls[5].header("x-keldra-feature-flags"), R"({"beta":"on","check-pypi-version":"true"})");
}

// Ties three things together: the trace id shown on stderr, the span of the command and the span
// of its gRPC call. The id is read from the output first and then looked for in the exported
// spans.
TEST_F(Jobs, SpanAndTraceIdOfEachCommand) {
  fakes::FakeOtlp otlp;
  fake.expect("GetJobs", Reply::ok(jobs({jobIn("j-1", v2::JOB_STATE_TYPE_RUNNING)})));
  // These variables override the fixture's OTEL_SDK_DISABLED and direct the export to the local
  // fake collector. Without the first one no span would arrive and the wait below would run out.
  auto r = run({"job", "get", "j-1"}, {.env = {{"OTEL_SDK_DISABLED", "false"},
                                               {"OTEL_EXPORTER_OTLP_ENDPOINT", otlp.grpcEndpoint()},
                                               {"OTEL_EXPORTER_OTLP_INSECURE", "true"},
                                               {"KLDR_DEBUG", "1"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch match;
  // The escape sequences are dim on and reset, so the pattern also pins the styling around the
  // label. A trace id is 16 bytes, hence exactly 32 hex digits, and the capture group holds only
  // those.
  const std::regex line(" cmdJobGet \x1b\\[2mtraceID=\x1b\\[0m([0-9a-f]{32})\n");
  ASSERT_TRUE(std::regex_search(r.err, match, line)) << r.err;
  const std::string trace_id = match[1];

  // Export happens on its own schedule, so the test waits up to ten seconds for both spans. They
  // are then picked by name, because their order of arrival proves nothing.
  const auto spans = otlp.waitForSpans(2, 10s);
  const fakes::OtlpSpan* command = nullptr;
  const fakes::OtlpSpan* call = nullptr;
  for (const auto& s : spans) {
    if (s.name == "cmdJobGet") command = &s;
    if (s.name == "kldr_proto.commander.service.v2.V2CommanderService/GetJobs") call = &s;
  }
  // Fatal checks, since both pointers are dereferenced right after and stay null when a name was
  // not found.
  ASSERT_NE(command, nullptr);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(command->trace_id, trace_id);
  EXPECT_EQ(call->trace_id, trace_id);
  // The call must hang directly below the command's span; sharing a trace id alone would also hold
  // for two unrelated siblings.
  EXPECT_EQ(call->parent_span_id, command->span_id);
}

// ---------------------------------------------------------------------------
// job ls

TEST_F(Jobs, ListSendsEveryFilterAndPrintsTheTable) {
  // Both relative times below sit half a unit away from a change of wording: 90 seconds ago reads
  // "1 minute ago", and 5 hours 30 minutes ahead reads "5 hours from now". A slow start of the
  // binary does not shift either text.
  const int64_t now = nowSeconds();
  v2::JobInfo recent = jobIn("j-1", v2::JOB_STATE_TYPE_RUNNING);
  recent.set_kind("run");
  recent.set_user("ada");
  recent.set_human_readable_status("Running");
  *recent.mutable_created_at() = at(now - 90);
  v2::JobInfo old = jobIn("j-22", v2::JOB_STATE_TYPE_COMPLETE);
  old.set_kind("query");
  old.set_user("bob");
  old.set_human_readable_status("Completed");
  *old.mutable_created_at() = at(1705224600);   // 2024-01-14T09:30:00Z
  *old.mutable_finished_at() = at(1705226400);  // 2024-01-14T10:00:00Z
  // No text, no creation time, an end in the future and unknown enumerations.
  v2::JobInfo odd = jobIn("j-3", static_cast<v2::JobStateType>(99));
  // Proto3 enumerations are open, so a number without a name survives the trip over the wire. The
  // client has to cope with 42 and 99 without failing.
  odd.set_kind_type(static_cast<v2::JobKind>(42));
  *odd.mutable_finished_at() = at(now + 5 * 3600 + 1800);
  fake.expect("GetJobs", Reply::ok(jobs({recent, old, odd})));

  // Mixed spellings are deliberate: `list` stands for `ls`, "RUN" and "Running" differ in case
  // from the names in the error texts, and each repeatable filter is given once in its short and
  // once in its long form. TZ is set to a zone other than UTC so that --utc has something to
  // override.
  auto r = run({"job",
                "list",
                "--all-users",
                "-i",
                "j-1",
                "--id",
                "j-22",
                "-k",
                "RUN",
                "--kind",
                "table-import",
                "-s",
                "Running",
                "--status",
                "abort",
                "--created-after",
                "20240115",
                "--created-before",
                "2024-01-16T10:00:00",
                "--limit",
                "0",
                "--utc"},
               {.env = {{"TZ", kEastern}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Each column is as wide as its longest cell plus two spaces, so "j-22" sets the first column to
  // six characters. A missing end prints as "-", while a missing creation time prints as the
  // epoch. The "Z" endings show that --utc beat the TZ variable.
  EXPECT_EQ(r.out,
            "ID    KIND   USER  STATUS     CREATED               FINISHED\n"
            "j-1   run    ada   Running    1 minute ago          -\n"
            "j-22  query  bob   Completed  2024-01-14T09:30:00Z  2024-01-14T10:00:00Z\n"
            "j-3                           1970-01-01T00:00:00Z  5 hours from now\n");

  // The expected request is built in full and compared as text below, so a field the client sets
  // without being asked fails the test just as a missing one does.
  v2::GetJobsRequest want;
  want.add_job_ids("j-1");
  want.add_job_ids("j-22");
  want.set_all_users(true);
  // The command line's "RUN" maps to the code snapshot kind and "table-import" to the data import
  // kind; the names differ between the two sides.
  want.add_filter_kinds(v2::JOB_KIND_CODE_SNAPSHOT_RUN);
  want.add_filter_kinds(v2::JOB_KIND_TABLE_DATA_IMPORT);
  want.add_filter_statuses(v2::JOB_STATE_TYPE_RUNNING);
  want.add_filter_statuses(v2::JOB_STATE_TYPE_ABORT);
  *want.mutable_filter_created_after() = at(1705276800);   // 2024-01-15T00:00:00Z
  *want.mutable_filter_created_before() = at(1705399200);  // 2024-01-16T10:00:00Z
  // The run passed --limit 0, which is not sent as zero but replaced by the default of 10.
  want.set_max_records(10);
  const auto calls = fake.calls("GetJobs");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requestAs<v2::GetJobsRequest>().DebugString(), want.DebugString());
}

// Checks both directions without --utc: dates typed by the user are read in the local zone, and
// times in the reply are printed with that zone's offset. One winter and one summer date prove
// that the offset is chosen per date and not once per run.
TEST_F(Jobs, ListDatesInLocalTimeWithoutUtc) {
  v2::JobInfo j = jobIn("j-1", v2::JOB_STATE_TYPE_COMPLETE);
  *j.mutable_created_at() = at(1705224600);   // 2024-01-14T09:30:00Z
  *j.mutable_finished_at() = at(1719849600);  // 2024-07-01T16:00:00Z, summer time
  fake.expect("GetJobs", Reply::ok(jobs({j})));
  auto r = run({"job", "ls", "--created-after", "20240115", "--created-before", "2024-07-01T12:00:00"},
               {.env = {{"TZ", kEastern}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID   KIND  USER  STATUS  CREATED                    FINISHED\n"
            "j-1                      2024-01-14T04:30:00-05:00  2024-07-01T12:00:00-04:00\n");
  const auto& req = fake.calls("GetJobs").at(0).requestAs<v2::GetJobsRequest>();
  // Midnight on 15 January in a zone five hours behind UTC is 05:00Z, so 18000 seconds are added
  // to the UTC midnight 1705276800.
  EXPECT_EQ(req.filter_created_after().seconds(), 1705276800 + 5 * 3600);
  // Noon on 1 July falls in summer time, four hours behind UTC, which makes it 16:00Z. That is the
  // same instant as the finished_at above.
  EXPECT_EQ(req.filter_created_before().seconds(), 1719849600);
}

// Naming a user also turns on all_users, with the names sent as a filter. Limits from 1 to 500
// pass through unchanged, and -3 falls back to 10 in the same way as 0 does.
TEST_F(Jobs, ListUserAndLimitRules) {
  struct Case {
    std::vector<std::string> args;
    bool all_users;
    std::vector<std::string> users;
    int limit;
  } cases[] = {
      {{"job", "ls"}, false, {}, 10},
      {{"job", "ls", "-u", "ada", "--user", "bob"}, true, {"ada", "bob"}, 10},
      {{"job", "ls", "-n", "500"}, false, {}, 500},
      {{"job", "ls", "--max-count", "1"}, false, {}, 1},
      {{"job", "ls", "--limit=-3"}, false, {}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fake.expect("GetJobs", Reply::ok(jobs({})));
    auto r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ID  KIND  USER  STATUS  CREATED  FINISHED\n");
    const auto calls = fake.calls("GetJobs");
    // The fake keeps the calls of earlier cases too, so the request of the current one is the last
    // in the list.
    const auto& req = calls.back().requestAs<v2::GetJobsRequest>();
    EXPECT_EQ(req.all_users(), c.all_users);
    EXPECT_EQ(std::vector<std::string>(req.filter_users().begin(), req.filter_users().end()), c.users);
    EXPECT_EQ(req.max_records(), c.limit);
    // With no filter given, none may be sent. The time filters are messages, so their absence can
    // be checked directly, whereas the enumerations and the token can only be compared with their
    // defaults.
    EXPECT_EQ(req.filter_kind(), v2::JOB_KIND_UNSPECIFIED);
    EXPECT_EQ(req.filter_status(), v2::JOB_STATE_TYPE_UNSPECIFIED);
    EXPECT_EQ(req.pagination_token(), "");
    EXPECT_FALSE(req.has_filter_created_after());
    EXPECT_FALSE(req.has_filter_created_before());
  }
}

// No reply is queued, because the client must reject these values before it contacts the
// commander. In the case with several kinds, "run" is accepted, "Big Run" is reported and "nope"
// is not mentioned, so checking stops at the first bad value.
TEST_F(Jobs, ListRefusesBadFiltersBeforeAnyCall) {
  const std::string kDates =
      " (expected: 2024-01-15, 20240115, 20240115103045, 2024-01-15T10:30:00, or 2024-01-15T10:30:00Z)\n";
  // The date cases cover several ways to be wrong: month 13, hour 25, nine digits where 8 or 14
  // are expected, thirteen digits, and text after a complete date. The value is quoted with
  // escapes in the message, so a tab in a status appears as \t.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--limit", "501"}, "limit cannot exceed 500\n"},
      {{"-k", "run", "-k", "Big Run", "-k", "nope"},
       "invalid job kind: \"Big Run\" (valid: run, query, import-plan-create, import-plan-apply, "
       "table-plan-create, table-plan-apply, table-import)\n"},
      {{"-s", "RUNNING", "-s", "done\t"},
       "invalid job status: \"done\\t\" (valid: not-started, running, complete, abort, fail)\n"},
      {{"--created-after", "2024-13-45"}, "invalid timestamp format: \"2024-13-45\"" + kDates},
      {{"--created-after", "2024-01-15T25:00:00"}, "invalid timestamp format: \"2024-01-15T25:00:00\"" + kDates},
      {{"--created-before", "202401151"}, "invalid timestamp format: \"202401151\"" + kDates},
      {{"--created-before", "2024011510304"}, "invalid timestamp format: \"2024011510304\"" + kDates},
      {{"--created-after", "2024-01-15", "--created-before", "2024-01-16junk"},
       "invalid timestamp format: \"2024-01-16junk\"" + kDates},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"job", "ls"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kErr + c.err);
  }
  // Checked once after the loop, which covers all the cases: a single request from one of them
  // would show up here.
  EXPECT_TRUE(fake.calls().empty());
}

// A gRPC error reaches the user as a fixed prefix and the server's message; the status code itself
// is not printed.
TEST_F(Jobs, ListFailureAndJsonMode) {
  fake.expect("GetJobs", Reply::error(grpc::StatusCode::UNAVAILABLE, "backend down"));
  auto r = run({"job", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kErr + "getting jobs failed: backend down\n");

  // In JSON mode a successful `job ls` prints nothing on either stream, even though the reply
  // holds a job.
  fake.expect("GetJobs", Reply::ok(jobs({jobIn("j-1", v2::JOB_STATE_TYPE_RUNNING)})));
  r = run({"-o", "json", "job", "ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// job get

v2::JobInfo fullJob() {
  v2::JobInfo j = jobIn("j-1", v2::JOB_STATE_TYPE_RUNNING);
  j.set_human_readable_status("Running");
  j.set_kind("run");
  j.set_user("ada <ops>");
  j.set_runner("runner-7");
  *j.mutable_created_at() = at(1705224600, 120000000);  // 2024-01-14T09:30:00.12Z
  // Calling the mutable accessor without setting anything makes the field present but empty. The
  // JSON form then shows "started_at": {}, whereas a field that was never touched is left out.
  j.mutable_started_at();
  j.set_kind_type(v2::JOB_KIND_CODE_SNAPSHOT_RUN);
  return j;
}

TEST_F(Jobs, GetTextForm) {
  v2::JobInfo finished = fullJob();
  *finished.mutable_finished_at() = at(1705226400);
  // The first reply carries a second job, j-10, and the expected output shows j-1 alone.
  fake.expect("GetJobs", Reply::ok(jobs({fullJob(), jobIn("j-10", v2::JOB_STATE_TYPE_RUNNING)})));
  fake.expect("GetJobs", Reply::ok(jobs({finished})));

  // Spaces and the tab around the id are trimmed before it is sent, as the request comparison at
  // the end confirms. The creation time has a fraction of 0.12 seconds, which the text form drops.
  auto r = run({"job", "get", "  j-1 \t"}, {.env = {{"TZ", kEastern}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Job ID:\t\tj-1\nStatus:\t\tRunning\nKind:\t\trun\nUser:\t\tada <ops>\nRunner:\t\trunner-7\n"
            "Created:\t2024-01-14T04:30:00-05:00\n");
  r = run({"job", "get", "j-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The "Finished:" line appears only when the job has an end time; the first run has no such
  // line, not even with a placeholder. This run sets no TZ, and its times come out in UTC.
  EXPECT_EQ(r.out,
            "Job ID:\t\tj-1\nStatus:\t\tRunning\nKind:\t\trun\nUser:\t\tada <ops>\nRunner:\t\trunner-7\n"
            "Created:\t2024-01-14T09:30:00Z\nFinished:\t2024-01-14T10:00:00Z\n");

  v2::GetJobsRequest want;
  want.add_job_ids("j-1");
  // Unlike `job ls` without options and the polling of `job stop`, `job get` asks across all
  // users. Both runs must send this same request, so the padded id and the plain one have to end
  // up equal.
  want.set_all_users(true);
  for (const auto& call : fake.calls("GetJobs")) {
    EXPECT_EQ(call.requestAs<v2::GetJobsRequest>().DebugString(), want.DebugString());
  }
}

// Unset fields have no key in the document and enumerations are written as numbers: status 2 is
// running and kind_type 1 is a code snapshot run. The comparison is on the exact text, so
// indentation and key order count too.
TEST_F(Jobs, GetJsonDocument) {
  const std::string doc =
      "{\n"
      "  \"id\": \"j-1\",\n"
      "  \"human_readable_status\": \"Running\",\n"
      "  \"kind\": \"run\",\n"
      "  \"user\": \"ada \\u003cops\\u003e\",\n"
      "  \"created_at\": {\n"
      "    \"seconds\": 1705224600,\n"
      "    \"nanos\": 120000000\n"
      "  },\n"
      "  \"started_at\": {},\n"
      "  \"runner\": \"runner-7\",\n"
      "  \"status\": 2,\n"
      "  \"kind_type\": 1\n"
      "}\n";
  struct Case {
    // Appended directly below api_key in the default profile, so its four spaces of indentation
    // are needed to make it a key of the same mapping.
    std::string config;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"", {"-o", "json", "job", "get", "j-1"}, doc},
      // A profile that stores JSON gets the document too, rather than nothing.
      {"    output: json\n", {"job", "get", "j-1"}, doc},
      // The option given on the command line wins over the stored setting.
      {"    output: json\n",
       {"-o", "tty", "job", "get", "j-1"},
       "Job ID:\t\tj-1\nStatus:\t\tRunning\nKind:\t\trun\nUser:\t\tada <ops>\nRunner:\t\trunner-7\n"
       "Created:\t2024-01-14T09:30:00Z\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "config " << ::testing::PrintToString(c.config) << ", args "
                                      << ::testing::PrintToString(c.args));
    // The configuration is rewritten for each case, so an output setting stored by one case cannot
    // reach the next.
    m.config("profiles:\n  default:\n    api_key: key-1\n" + c.config);
    fake.expect("GetJobs", Reply::ok(jobs({fullJob()})));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }

  // Unknown enumerations and a missing time are written as they are.
  v2::JobInfo odd = jobIn("j-2", static_cast<v2::JobStateType>(99));
  odd.set_kind_type(static_cast<v2::JobKind>(42));
  fake.expect("GetJobs", Reply::ok(jobs({odd})));
  auto r = run({"-o", "json", "job", "get", "j-2"});
  EXPECT_EQ(r.out, "{\n  \"id\": \"j-2\",\n  \"status\": 99,\n  \"kind_type\": 42\n}\n");
  // The last case of the loop left "output: json" in the profile. Without this reset the run below
  // would print the JSON document instead of the text form.
  m.config("profiles:\n  default:\n    api_key: key-1\n");
  fake.expect("GetJobs", Reply::ok(jobs({odd})));
  r = run({"job", "get", "j-2"});
  // The labels stay even when their values are empty, and the missing creation time prints as the
  // epoch, as in the table of `job ls`.
  EXPECT_EQ(r.out, "Job ID:\t\tj-2\nStatus:\t\t\nKind:\t\t\nUser:\t\t\nRunner:\t\t\nCreated:\t1970-01-01T00:00:00Z\n");
}

TEST_F(Jobs, GetFailures) {
  // The call itself succeeds here; it is the empty list that the client has to turn into an error
  // with status 1.
  fake.expect("GetJobs", Reply::ok(jobs({})));
  auto r = run({"job", "get", "j-9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kErr + "no job found for ID: j-9\n");

  fake.expect("GetJobs", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "not yours"));
  r = run({"job", "get", "j-9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kErr + "getting job failed: not yours\n");

  // A blank id is refused before any call.
  r = run({"job", "get", "  "});
  // Nothing is queued for this run, so a request sent for the blank id would have no reply
  // prepared for it.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "job ID is required\n");

  // In JSON mode the error is the only document.
  fake.expect("GetJobs", Reply::ok(jobs({})));
  r = run({"-o", "json", "job", "get", "j-9"});
  EXPECT_EQ(r.status, 1);
  // The error goes to standard output as one compact line, unlike the indented document of a
  // successful run.
  EXPECT_EQ(r.out, "{\"error\":\"no job found for ID: j-9\"}\n");
}

// ---------------------------------------------------------------------------
// job logs

v2::GetLogsResponse someLogs() {
  // One event for each path through the selections: a user line, a system line, two events that
  // are not log lines, a user line with a time, and a line without a type.
  v2::GetLogsResponse r;
  *r.add_events() = userLog("hello", v2::RuntimeLogEvent::LOG_TYPE_USER);
  *r.add_events() = userLog("booting", v2::RuntimeLogEvent::LOG_TYPE_SYSTEM);
  // The heartbeat has no content to set. Calling the accessor is still needed, because it is what
  // marks the event as a heartbeat.
  r.add_events()->mutable_global_liveliness_heartbeat();
  v2::RunnerEvent start;
  start.mutable_task_start()->set_task_id("t1");
  *start.mutable_task_start()->mutable_timestamp() = at(1705224600);
  *r.add_events() = start;
  auto bye = userLog("bye \"now\"", v2::RuntimeLogEvent::LOG_TYPE_USER);
  // This value is beyond 2^53, so a detour through a double would change its last digits. The
  // outputs below expect all nineteen digits back.
  bye.mutable_runtime_user_log()->set_emit_timestamp_ns(1705224600123456789);
  *r.add_events() = bye;
  *r.add_events() = userLog("untyped", v2::RuntimeLogEvent::LOG_TYPE_UNSPECIFIED);
  return r;
}

// The plain form prints just the message of each matching line. With --all every event is printed
// in a one-line text form instead, and that is the only selection that shows the untyped line, the
// heartbeat and the task start.
TEST_F(Jobs, LogsSelections) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"job", "logs", " j-1 "}, "hello\nbye \"now\"\n"},
      {{"job", "logs", "--system", "j-1"}, "booting\n"},
      {{"job", "logs", "--all", "j-1"},
       "runtime_user_log:{type:LOG_TYPE_USER msg:\"hello\"}\n"
       "runtime_user_log:{type:LOG_TYPE_SYSTEM msg:\"booting\"}\n"
       "global_liveliness_heartbeat:{}\n"
       "task_start:{timestamp:{seconds:1705224600} task_id:\"t1\"}\n"
       "runtime_user_log:{type:LOG_TYPE_USER emit_timestamp_ns:1705224600123456789 msg:\"bye \\\"now\\\"\"}\n"
       "runtime_user_log:{msg:\"untyped\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fake.expect("GetLogs", Reply::ok(someLogs()));
    auto r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // All three selections must send the same request, which shows that filtering happens in the
  // client after the reply has arrived. It also shows that the spaces around the first id were
  // trimmed.
  for (const auto& call : fake.calls("GetLogs")) {
    EXPECT_EQ(call.requestAs<v2::GetLogsRequest>().DebugString(), "job_id: \"j-1\"\n");
  }
}

TEST_F(Jobs, LogsJsonArrays) {
  struct Case {
    std::vector<std::string> args;
    // The reply is part of the case because the last one needs an empty reply: it must print "[]"
    // and not null or nothing. In the expected texts type 2 marks user lines and type 1 system
    // lines, and the untyped line has no type key.
    v2::GetLogsResponse logs;
    std::string out;
  } cases[] = {
      {{"-o", "json", "job", "logs", "j-1"},
       someLogs(),
       "[\n"
       "  {\n    \"Event\": {\n      \"RuntimeUserLog\": {\n        \"type\": 2,\n        \"msg\": \"hello\"\n"
       "      }\n    }\n  },\n"
       "  {\n    \"Event\": {\n      \"RuntimeUserLog\": {\n        \"type\": 2,\n"
       "        \"emit_timestamp_ns\": 1705224600123456789,\n        \"msg\": \"bye \\\"now\\\"\"\n"
       "      }\n    }\n  }\n"
       "]\n"},
      {{"-o", "json", "job", "logs", "--all", "j-1"},
       someLogs(),
       "[\n"
       "  {\n    \"Event\": {\n      \"RuntimeUserLog\": {\n        \"type\": 2,\n        \"msg\": \"hello\"\n"
       "      }\n    }\n  },\n"
       "  {\n    \"Event\": {\n      \"RuntimeUserLog\": {\n        \"type\": 1,\n        \"msg\": \"booting\"\n"
       "      }\n    }\n  },\n"
       "  {\n    \"Event\": {\n      \"GlobalLivelinessHeartbeat\": {}\n    }\n  },\n"
       "  {\n    \"Event\": {\n      \"TaskStart\": {\n        \"timestamp\": {\n          \"seconds\": 1705224600\n"
       "        },\n        \"task_id\": \"t1\"\n      }\n    }\n  },\n"
       "  {\n    \"Event\": {\n      \"RuntimeUserLog\": {\n        \"type\": 2,\n"
       "        \"emit_timestamp_ns\": 1705224600123456789,\n        \"msg\": \"bye \\\"now\\\"\"\n"
       "      }\n    }\n  },\n"
       "  {\n    \"Event\": {\n      \"RuntimeUserLog\": {\n        \"msg\": \"untyped\"\n      }\n    }\n  }\n"
       "]\n"},
      {{"-o", "json", "job", "logs", "--system", "j-1"}, v2::GetLogsResponse(), "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fake.expect("GetLogs", Reply::ok(c.logs));
    auto r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // A profile that stores JSON gets the array as well.
  m.config("profiles:\n  default:\n    api_key: key-1\n    output: json\n");
  fake.expect("GetLogs", Reply::ok(someLogs()));
  auto r = run({"job", "logs", "--system", "j-1"});
  EXPECT_EQ(r.out,
            "[\n  {\n    \"Event\": {\n      \"RuntimeUserLog\": {\n        \"type\": 1,\n        \"msg\": "
            "\"booting\"\n      }\n    }\n  }\n]\n");
}

// Four replies are queued for five cases, because the blank prefix in the first case is refused
// without a call. The remaining cases take the replies in order, so reordering either list breaks
// the pairing.
TEST_F(Jobs, LogsFailures) {
  fake.expect("GetLogs", Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "ambiguous"));
  fake.expect("GetLogs", Reply::error(grpc::StatusCode::NOT_FOUND, "none"));
  fake.expect("GetLogs", Reply::error(grpc::StatusCode::INTERNAL, "db on fire"));
  fake.expect("GetLogs", Reply::ok(someLogs()));
  // Two status codes get wording of their own and the server's message is dropped:
  // INVALID_ARGUMENT means several jobs match, NOT_FOUND means no logs. The INTERNAL case keeps
  // the server's "db on fire". A quote inside the prefix is escaped in the message.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"job", "logs", "   "}, "job ID prefix is required\n"},
      {{"job", "logs", "j\""}, "multiple jobs match prefix \"j\\\"\", be more specific\n"},
      {{"job", "logs", "j-1"}, "no logs found for job prefix: j-1\n"},
      {{"job", "logs", "j-1"}, "getting logs failed: db on fire\n"},
      // Refused only once the logs have been fetched.
      {{"job", "logs", "--all", "--system", "j-1"}, "cannot specify both --all and --system\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kErr + c.err);
  }
  EXPECT_EQ(fake.calls("GetLogs").size(), 4u);
}

// ---------------------------------------------------------------------------
// job stop

std::vector<std::string> polledIDs(const FakeCommander& fake) {
  // Collects the polls as the full text of each request and not just the ids, so an unexpected
  // extra field shows in the caller's comparison. Polling must not ask across all users, unlike
  // `job get`, and that is checked for each request here.
  std::vector<std::string> out;
  for (const auto& call : fake.calls("GetJobs")) {
    const auto& req = call.requestAs<v2::GetJobsRequest>();
    EXPECT_FALSE(req.all_users());
    out.push_back(req.DebugString());
  }
  return out;
}

TEST_F(Jobs, StopAlreadyAborted) {
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  fake.expect("GetJobs", Reply::ok(jobs({jobIn("j-1", v2::JOB_STATE_TYPE_ABORT)})));
  auto r = run({"job", "stop", " j-1 "});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Job j-1 stopped\n");
  EXPECT_EQ(r.err, "");
  const auto cancels = fake.calls("CancelJob");
  ASSERT_EQ(cancels.size(), 1u);
  // The id travels inside a nested job_id message in this request, while GetJobs takes it as a
  // plain string in a list.
  EXPECT_EQ(cancels[0].requestAs<v2::CancelJobRequest>().DebugString(), "job_id {\n  id: \"j-1\"\n}\n");
  // Exactly one poll: the first answer already shows ABORT, so there is no reason to ask again.
  EXPECT_THAT(polledIDs(fake), ElementsAre("job_ids: \"j-1\"\n"));
  // CancelJob comes first.
  EXPECT_EQ(fake.calls().front().method, "CancelJob");

  // In JSON mode the success line is not printed.
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  fake.expect("GetJobs", Reply::ok(jobs({jobIn("j-1", v2::JOB_STATE_TYPE_ABORT)})));
  r = run({"-o", "json", "job", "stop", "j-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// State 77 has no name in the enumeration. It must count as "not aborted yet", so the client goes
// on polling and succeeds on the third answer.
TEST_F(Jobs, StopAbortsAfterAFewPolls) {
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  fake.expect("GetJobs", Reply::ok(jobs({jobIn("j-1", v2::JOB_STATE_TYPE_RUNNING)})));
  fake.expect("GetJobs", Reply::ok(jobs({jobIn("j-1", static_cast<v2::JobStateType>(77))})));
  fake.expect("GetJobs", Reply::ok(jobs({jobIn("j-1", v2::JOB_STATE_TYPE_ABORT)})));
  auto r = run({"job", "stop", "j-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Job j-1 stopped\n");
  const auto polls = fake.calls("GetJobs");
  ASSERT_EQ(polls.size(), 3u);
  // The polls wait between them (a lower bound only, well below the interval).
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i].time - polls[i - 1].time, 300ms);
}

TEST_F(Jobs, StopGivesUpAfterTenPolls) {
  // A job that completes instead of aborting never shows the abort.
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  // A handler set with on() answers each call the same way, where expect() queues a single reply.
  // The number of polls is thus decided by the client alone, which is what this test counts.
  fake.on("GetJobs",
          [](const fakes::CommanderCall&) { return Reply::ok(jobs({jobIn("j-1", v2::JOB_STATE_TYPE_COMPLETE)})); });
  auto r = run({"job", "stop", "j-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kErr + "max attempts (10) reached while waiting for job j-1 to abort\n");
  EXPECT_EQ(fake.calls("GetJobs").size(), 10u);
}

TEST_F(Jobs, StopEndsWithTheContext) {
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  fake.on("GetJobs",
          [](const fakes::CommanderCall&) { return Reply::ok(jobs({jobIn("j-1", v2::JOB_STATE_TYPE_RUNNING)})); });
  // Ten polls half a second apart would need about 4.5 seconds, so the one-second limit must end
  // the command first. Its message differs from the one for running out of attempts.
  auto r = run({"--client-timeout", "1", "job", "stop", "j-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kErr + "timed out waiting for job j-1 to cancel\n");
  // One second holds at most a few polls 500 ms apart, never ten.
  const size_t polls = fake.calls("GetJobs").size();
  // Polls at about 0, 0.5 and 1.0 seconds give three at most. The lower bound shows that the time
  // ran out while polling and not before.
  EXPECT_GE(polls, 1u);
  EXPECT_LE(polls, 3u);
}

TEST_F(Jobs, StopFailures) {
  struct Case {
    // Replies are queued per case, and each list holds just what the case should use up. A refused
    // cancel has no polls, because the client must not start polling after it.
    std::vector<Reply> cancel;
    std::vector<Reply> polls;
    std::string id;
    std::string err;
  } cases[] = {
      {{}, {}, "  ", "job ID is required\n"},
      {{Reply::error(grpc::StatusCode::NOT_FOUND, "no such job")}, {}, "j-1", "cancelling job failed: no such job\n"},
      {{Reply::ok(v2::CancelJobResponse())}, {Reply::ok(jobs({}))}, "j-1", "no job found for j-1\n"},
      {{Reply::ok(v2::CancelJobResponse())},
       {Reply::ok(jobs({jobIn("j-1", v2::JOB_STATE_TYPE_RUNNING)})),
        Reply::error(grpc::StatusCode::UNAVAILABLE, "flaky")},
       "j-1",
       "polling for cancel failed: flaky\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    for (const auto& reply : c.cancel) fake.expect("CancelJob", reply);
    for (const auto& reply : c.polls) fake.expect("GetJobs", reply);
    auto r = run({"job", "stop", c.id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kErr + c.err);
  }
  // The blank id makes no call and the other three cases each cancel once. The polls add up to 0 +
  // 0 + 1 + 2 = 3, so the UNAVAILABLE answer ended the command without another try.
  EXPECT_EQ(fake.calls("CancelJob").size(), 3u);
  EXPECT_EQ(fake.calls("GetJobs").size(), 3u);
}

// ---------------------------------------------------------------------------
// Hostile replies and header values.

TEST_F(Jobs, NonASCIIFeatureFlagsTravelAsEscapesOfTheSameValue) {
  fake.expect("GetJobs", Reply::ok(jobs({})));
  auto r = run({"--feature-flag", "team=Zürich", "job", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].header("x-keldra-feature-flags"), R"({"check-pypi-version":"true","team":"Z\u00fcrich"})");
}

TEST_F(Jobs, ControlCharactersInRepliesAreShownNotObeyed) {
  // As raw bytes these would act on a terminal: the id sets the window title and the kind clears
  // the screen. The client must print them in caret notation, so escape (0x1b) becomes ^[ and bell
  // (0x07) becomes ^G.
  v2::JobInfo j = jobIn("j-\x1b]0;owned\a", v2::JOB_STATE_TYPE_RUNNING);
  j.set_kind("run\x1b[2J");
  j.set_user("u");
  j.set_human_readable_status("RUNNING");
  fake.expect("GetJobs", Reply::ok(jobs({j})));
  auto r = run({"job", "get", "j-x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("Job ID:\t\tj-^[]0;owned^G\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("Kind:\t\trun^[[2J\n"));
  // The two checks above look at single lines; this one covers the whole output.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  // Users' own log lines keep their colours and nothing else.
  v2::GetLogsResponse logs;
  *logs.add_events() = userLog("\x1b[31mred\x1b[0m\x1b[2J done\r", v2::RuntimeLogEvent::LOG_TYPE_USER);
  fake.expect("GetLogs", Reply::ok(logs));
  r = run({"job", "logs", "j-x"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Log lines follow a different rule from job fields: the colour sequences pass through, the
  // clear-screen sequence disappears altogether, and the carriage return shows as ^M.
  EXPECT_EQ(r.out, "\x1b[31mred\x1b[0m done^M\n");
}

TEST_F(Jobs, AReplyThatCannotBeDecodedSaysSo) {
  // A text field with invalid UTF-8 makes the reply unparsable for the client.
  fake.expect("GetJobs", Reply::ok(jobs({jobIn("bad\xff\xfe", v2::JOB_STATE_TYPE_RUNNING)})));
  // The bytes 0xff and 0xfe never occur in valid UTF-8, and proto3 strings are checked when a
  // message is parsed. The call therefore fails in the client although the server answered OK, and
  // the message must be the client's own explanation.
  auto r = run({"job", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "getting jobs failed: the commander's reply could not be decoded\n");
}

}  // namespace
}  // namespace keldra::e2e
