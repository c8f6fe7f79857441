// `run` and `rerun` through the real binary against the fake commander: the
// snapshot read back by Python's zipfile, every request field, the planner
// logs and DAG, streamed runs in a pseudo-terminal, through a pipe and as
// JSON, detached runs, failures, interrupts (real SIGINTs, CancelJob counted)
// and the staging directory gone after every one of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kldr_proto/commander/service/v2/keldra_info.pb.h"
#include "kldr_proto/commander/service/v2/service.grpc.pb.h"
#include "lib/json/json.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/rsa_keys.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/fake_otlp.h"
#include "tests/fakes/run_events.h"

namespace keldra::e2e {
namespace {

namespace v2 = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;
using fakes::FakeCommander;
using fakes::Reply;
using fakes::RunTask;
using fakes::StreamStep;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Each test queues replies on a fake commander, starts the binary through the fixture's run(), and
// then compares the exit status, the two output streams and the requests the fake recorded.
// Replies have to be queued before the binary starts, because it calls the fake while run() is
// waiting. Values that change between runs are masked first, which is why these expected log
// prefixes hold the word TIME. Recorded calls add up within one test, so a second run is found at
// index 1. TearDown then checks the fake and the temporary directory for whatever the run left.
const std::string kInf = "TIME \x1b[92mINF\x1b[0m ";
const std::string kWrn = "TIME \x1b[93mWRN\x1b[0m ";
const std::string kErr = "TIME \x1b[91mERR\x1b[0m ";

// Builds one log attribute with its leading space, so calls can be chained straight after a
// message: a("jobID", "j-1") gives a space, a faint jobID= and then j-1 in the normal style.
std::string a(const std::string& key, const std::string& value) { return " \x1b[2m" + key + "=\x1b[0m" + value; }

// The request tests rely on this order: count is parameter 0 and token is parameter 1. count has a
// default and token has none, and the archive listing compares this text's exact length.
const char* kProject =
    "project:\n"
    "  id: proj-1\n"
    "  name: Demo\n"
    "parameters:\n"
    "  count:\n"
    "    type: int\n"
    "    default: 3\n"
    "  token:\n"
    "    type: secret\n";

// A protobuf map has no defined iteration order; a std::map can be compared with a literal and
// prints sorted when a test fails.
std::map<std::string, std::string> asMap(const google::protobuf::Map<std::string, std::string>& m) {
  return {m.begin(), m.end()};
}

// Removes what the spinners draw (frames, the closing blanks, the line erase).
std::string stripSpinners(const std::string& s) {
  // Three alternatives: a spinner frame with an optional elapsed time such as "12s ", a run of
  // blanks between two carriage returns, and the erase-line sequence. A label may not contain a
  // carriage return, which keeps one match from swallowing the next frame.
  static const std::regex frames("\r\x1b\\[2m=> [^\r]*? \x1b\\[0m(\\d+s )?|\r *\r|\x1b\\[2K\r");
  return std::regex_replace(s, frames, "");
}

// The archive's entries as Python's zipfile reads them: "crc ok", then
// "name method size" per entry, sorted; contents go to `contents`.
std::vector<std::string> readZip(const std::string& zip, std::map<std::string, std::string>* contents = nullptr) {
  // Reading the archive with a separate implementation checks that the format itself is valid, not
  // just that the binary can read back its own output.
  TempDir dir;
  dir.write("a.zip", zip);
  // The listing is sorted by name, but each body is saved under its index in archive order. Entry
  // names therefore never become file paths, so blanks, accents or slashes in them do no harm.
  dir.write("read.py",
            "import sys, zipfile, json\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "print('crc ok' if z.testzip() is None else 'crc bad')\n"
            "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
            "    print(i.filename, i.compress_type, i.file_size)\n"
            "    open(sys.argv[2] + '/' + str(z.infolist().index(i)), 'wb').write(z.read(i))\n");
  std::filesystem::create_directories(dir.path() + "/out");
  // Standard error is merged in, so a Python traceback for an unreadable archive appears among the
  // returned lines and makes the caller's comparison fail visibly.
  std::string cmd = "python3 " + dir.path() + "/read.py " + dir.path() + "/a.zip " + dir.path() + "/out 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  std::vector<std::string> lines;
  // Cuts the text at each newline. Text after the last newline would be dropped, but print ends
  // its lines with one, so nothing is lost.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  // The second Python call is made only when the caller wants contents. It prints names in archive
  // order, the same order that numbered the files under out/.
  if (contents) {
    // Entry index -> name, from the archive's own order.
    FILE* q = popen(("python3 -c \"import zipfile,sys; [print(n) for n in zipfile.ZipFile(sys.argv[1]).namelist()]\" " +
                     dir.path() + "/a.zip")
                        .c_str(),
                    "r");
    std::string names;
    while (size_t n = fread(buf, 1, sizeof buf, q)) names.append(buf, n);
    pclose(q);
    size_t idx = 0;
    for (size_t start = 0, nl; (nl = names.find('\n', start)) != std::string::npos; start = nl + 1, ++idx) {
      (*contents)[names.substr(start, nl - start)] = dir.read("out/" + std::to_string(idx));
    }
  }
  return lines;
}

// GoogleTest builds a new fixture for each TEST_F, so queued replies, recorded calls and
// directories start afresh. Tests that start the binary several times share one fixture, and must
// count the earlier calls.
class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    m.config("profiles:\n  default:\n    api_key: key-1\n");
    // TMPDIR sends the binary's temporary files to a directory that belongs to this test alone,
    // which lets TearDown look for leftovers. Telemetry is off here; the tracing test turns it on
    // again through its run options.
    m.env = {
        {"KELDRA_API_ENDPOINT", "http://" + fake.address()},
        {"OTEL_SDK_DISABLED", "true"},
        {"TMPDIR", tmp.path()},
    };
    project.write("keldra_project.yml", kProject);
    project.write("model.py", "def model():\n    return 1\n");
    project.write("query.sql", "select 1;\n");
    project.write("requirements.txt", "pandas\n");
    // This file and the nested model below are decoys: the archive listing in the first test names
    // four entries exactly, so sending either of these would fail it.
    project.write("README.md", "not sent\n");
    project.write("models/nested.py", "not sent either\n");
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT has left the test body early, so these checks cover
    // runs that went wrong too.
    EXPECT_EQ(fake.check(), "");
    // No staging directory (nor anything else) is left behind.
    std::vector<std::string> left;
    // The names are collected instead of just counted, so a failure message shows what was left
    // behind.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename());
    EXPECT_THAT(left, ::testing::IsEmpty());
  }

  // Log times, trace ids and the web UI's host are masked.
  RunResult run(std::vector<std::string> args, RunOptions opts = {}) {
    // A timeout of 60 seconds is raised to 90. The value is all that is compared, so a test that
    // asks for exactly 60 seconds gets 90 as well; other values are kept.
    if (opts.timeout == std::chrono::milliseconds(60000)) opts.timeout = 90s;
    auto r = m.run(args, opts);
    r.err = maskLogTimes(r.err);
    // Masks the 32 hex digits after traceID= only. The trace_id= inside a trace link has a
    // different spelling and survives, which the tracing test needs.
    r.err = std::regex_replace(r.err, std::regex("traceID=\x1b\\[0m[0-9a-f]{32}"), "traceID=\x1b[0mTRACE");
    // Just the scheme and host are replaced. The path stays, so the job id at the end of the link
    // is still compared: the result reads WEB/jobs/j-1.
    r.err = std::regex_replace(r.err, std::regex("url=\x1b\\[0mhttps://[^ /]+/jobs/"), "url=\x1b[0mWEB/jobs/");
    return r;
  }
  // The subcommand comes first and the extras last. Global options such as -o json belong before
  // the subcommand, so tests insert those at the front of the returned list.
  std::vector<std::string> runArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", "--project-dir", project.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Queues the two replies a followed run needs: the planning answer, then the log stream.
  // Detached or refused runs queue the first one by themselves, since they do not subscribe.
  void expectRun(const v2::CodeSnapshotRunResponse& resp, std::vector<StreamStep> steps) {
    fake.expect("CodeSnapshotRun", Reply::ok(resp));
    fake.expectSubscribeLogs(std::move(steps));
  }
  // The index counts the CodeSnapshotRun calls of the current test from 0, in the order they were
  // recorded.
  v2::CodeSnapshotRunRequest runRequest(size_t i = 0) {
    return fake.calls("CodeSnapshotRun").at(i).requestAs<v2::CodeSnapshotRunRequest>();
  }

  // The limit is 512 MiB, where gRPC's default for received messages is 4 MiB. The snapshot
  // travels inside the request, and one test packs a model of just over 200 MiB.
  FakeCommander fake{FakeCommander::Options{.max_receive_message_size = 512 << 20}};
  Machine m;
  TempDir project;
  TempDir tmp;
};

// One plain line and one tied to a file. For run, the path /model.py is expected with the project
// directory in front; for rerun, which has no project, a similar path is expected unchanged.
std::vector<v2::PlannerLog> plannerLogs() {
  return {ev::plannerLog(v2::PlannerLog::LOG_LEVEL_INFO, "planning 4 models"),
          ev::plannerFileLog(v2::PlannerLog::LOG_LEVEL_WARNING, "unused import", "/model.py", 12)};
}

// ---------------------------------------------------------------------------
// The request.

TEST_F(Runs, RequestCarriesSnapshotOptionsAndParameters) {
  // The profile sets a branch, a namespace and an argument so that the run below can show which of
  // them give way to the command line and which are used as they are.
  m.config(
      "profiles:\n  default:\n    api_key: key-1\n    active_branch: dev\n    namespace: analytics\n"
      "    args: [stored=1]\n");
  expectRun(ev::runResponse("j-1"), ev::steps({ev::jobSuccess()}));
  auto r = run(runArgs({"--arg",     "runner-cache=on", "--arg",    "b=2",        "--param", "count=7",
                        "--dry-run", "--transaction",   " tx ",     "--strict",   "warn",    "--cache",
                        "off",       "--preview",       "head",     "--priority", "7",       "-n",
                        "",          "--runner-node",   "elsewhere"}));
  // A fatal check, because the lines below read a recorded request that may not exist if the run
  // failed.
  ASSERT_EQ(r.status, 0) << r.err;

  const v2::CodeSnapshotRunRequest req = runRequest();
  const auto& common = req.job_request_common();
  EXPECT_EQ(common.module_version(), "0.0.3a503");
  // The buffer is zeroed and its last byte is withheld from gethostname, so the string is
  // terminated even if a long name is cut.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(common.hostname(), host);
  // The whole map is compared, so the profile's stored=1 must be absent: arguments on the command
  // line replace the stored ones and are not merged with them.
  EXPECT_EQ(asMap(common.args()), (std::map<std::string, std::string>{{"runner-cache", "on"}, {"b", "2"}}));
  EXPECT_EQ(common.debug(), v2::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED);
  // Presence is checked apart from the value, because an unset priority would also read as a
  // number.
  ASSERT_TRUE(common.has_priority());
  EXPECT_EQ(common.priority(), 7);
  EXPECT_EQ(req.ref(), "dev");  // the profile's active branch
  ASSERT_TRUE(req.has_namespace_());
  EXPECT_EQ(req.namespace_(), "");  // given, even empty
  EXPECT_EQ(req.dry_run(), v2::JOB_REQUEST_OPTIONAL_BOOL_TRUE);
  EXPECT_EQ(req.transaction(), "tx");
  EXPECT_EQ(req.strict(), "warn");
  EXPECT_EQ(req.cache(), "off");
  EXPECT_EQ(req.preview(), "head");
  EXPECT_EQ(req.project_id(), "proj-1");
  EXPECT_EQ(req.project_name(), "Demo");
  EXPECT_FALSE(req.has_public_key());
  // Both declared parameters are sent although only count was given. The untouched secret goes out
  // as an empty secret_value, with neither a key nor a value inside.
  ASSERT_EQ(req.parameters_size(), 2);
  EXPECT_EQ(req.parameters(0).ShortDebugString(), "name: \"count\" int_value { value: 7 }");
  EXPECT_EQ(req.parameters(1).ShortDebugString(), "name: \"token\" secret_value { }");

  // The snapshot: the top-level files the rule selects, read back whole.
  std::map<std::string, std::string> contents;
  // Each entry shows the name, the compression method (8 is deflate) and the uncompressed size.
  // For model.py that is 13 bytes for each of its two lines, 26 in total.
  EXPECT_EQ(readZip(req.zip_file(), &contents),
            (std::vector<std::string>{"crc ok", "keldra_project.yml 8 " + std::to_string(std::string(kProject).size()),
                                      "model.py 8 26", "query.sql 8 10", "requirements.txt 8 7"}));
  EXPECT_EQ(contents["model.py"], "def model():\n    return 1\n");

  ASSERT_EQ(fake.calls("SubscribeLogs").size(), 1u);
  EXPECT_EQ(fake.calls("SubscribeLogs")[0].requestAs<v2::SubscribeLogsRequest>().job_id(), "j-1");
  EXPECT_TRUE(fake.calls("GetKeldraInfo").empty());  // no secret given

  // Without options: nothing optional is sent, the profile's args are used
  // and a blank project name sends the id.
  project.write("keldra_project.yml", "project:\n  id: proj-2\n  name: \"  \"\n");
  // This replaces the earlier profile, so no active branch or namespace remains to fill the fields
  // that are expected to be unset below.
  m.config("profiles:\n  default:\n    api_key: key-1\n    args: [x=1]\n");
  expectRun(ev::runResponse("j-2"), ev::steps({ev::jobSuccess()}));
  r = run(runArgs());
  ASSERT_EQ(r.status, 0) << r.err;
  const v2::CodeSnapshotRunRequest plain = runRequest(1);
  EXPECT_FALSE(plain.has_ref());
  EXPECT_FALSE(plain.has_namespace_());
  EXPECT_FALSE(plain.job_request_common().has_priority());
  EXPECT_EQ(plain.dry_run(), v2::JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED);
  EXPECT_EQ(asMap(plain.job_request_common().args()), (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(plain.project_name(), "proj-2");
  EXPECT_EQ(plain.parameters_size(), 0);
}

TEST_F(Runs, SecretParameterEncryptedForTheOrganisation) {
  // The test holds the private half of the key and the fake hands out the public half, so the test
  // can open what the binary encrypted.
  TestRsaKey rsa;
  v2::GetKeldraInfoResponse info;
  info.mutable_organization_info()->set_default_parameter_secret_key("org-key-7");
  info.mutable_organization_info()->set_default_parameter_secret_public_key(rsa.publicPem());
  fake.expect("GetKeldraInfo", Reply::ok(info));
  expectRun(ev::runResponse("j-1"), ev::steps({ev::jobSuccess()}));
  // The blanks around the name and the value are there to be trimmed: the expected plain text has
  // s3cret directly after the equals sign.
  auto r = run(runArgs({"--param", " token = s3cret "}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(kInf + "Fetching remote encryption details\n"));
  ASSERT_EQ(fake.calls("GetKeldraInfo").size(), 1u);
  EXPECT_EQ(fake.calls("GetKeldraInfo")[0].requestAs<v2::GetKeldraInfoRequest>().api_key(), "key-1");
  const v2::CodeSnapshotRunRequest req = runRequest();
  ASSERT_EQ(req.parameters_size(), 2);
  const auto& secret = req.parameters(1).secret_value();
  EXPECT_EQ(secret.key(), "org-key-7");
  // OAEP padding is random, so two encryptions of one value differ and the ciphertext cannot be
  // compared with a constant. Decrypting it shows the plain text is the project id, an equals sign
  // and the value.
  EXPECT_EQ(rsa.decryptBase64(secret.value()), "proj-1=s3cret");
  // The plain text never reaches a log line.
  EXPECT_THAT(r.err + r.out, Not(HasSubstr("s3cret")));

  // No keys set up: the run fails before anything is packaged or sent.
  fake.expect("GetKeldraInfo", Reply::ok(v2::GetKeldraInfoResponse()));
  r = run(runArgs({"--param", "token=x"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kInf + "Fetching remote encryption details\n" + kErr + "cannot get organization info\n");
  // The count is still 1 from the first half of the test, so the failed run sent no planning
  // request.
  EXPECT_EQ(fake.calls("CodeSnapshotRun").size(), 1u);
}

// ---------------------------------------------------------------------------
// Following a run.

TEST_F(Runs, FollowedThroughAPipe) {
  // The DAG text ends with a newline, which is why the expected output has one more prefix with
  // nothing after it below the last branch.
  expectRun(ev::runResponse("j-1", plannerLogs(), "a\n└─ b\n"), ev::steps(ev::pipeline(ev::jobSuccess())));
  auto r = run(runArgs(), {.env = {{"NO_COLOR", "1"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The user table's columns: the widest cell plus two blanks.
  auto row = [](std::vector<std::string> cells) {
    // The widths follow from the data: check_totals has 12 characters, so its column is 14, and
    // models/check_totals.py:1 has 24, so that one is 26. There are six widths for seven columns
    // because the last cell is not padded. A cell must not be longer than its width, since the
    // subtraction is unsigned.
    const size_t widths[] = {14, 14, 14, 26, 9, 10};
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      line += cells[i];
      if (i + 1 < cells.size()) line += std::string(widths[i] - cells[i].size(), ' ');
    }
    return line + "\n";
  };
  // Durations vary from run to run, so values such as 0.01s become T. DURATION is the last column
  // and has no padding, so the change in length does not disturb the layout.
  EXPECT_EQ(std::regex_replace(r.out, std::regex("\\d+\\.\\d\\ds"), "T"),
            "\x1b[2m=> \x1b[0m\x1b[1mDAG\x1b[0m\n"
            "\x1b[2m => \x1b[0ma\n"
            "\x1b[2m => \x1b[0m└─ b\n"
            "\x1b[2m => \x1b[0m\n"
            "model.orders @ models/orders.py:1 |  reading orders\n"
            "=> MODEL orders\n"
            " => ID     NAME  \n"
            " => 1  Alice \n"
            " => 22 Bob   \n"
            "\n"
            "\n=> SYSTEM TASK SUMMARY\n"
            "STEP                TYPE        STARTED  FINISHED  DURATION\n"
            "data_lake_checkout  Checkout    now      now       T\n"
            "s3_scan             Table Scan  now      now       T\n"
            "\n=> USER TASK SUMMARY\n" +
                row({"STEP", "TYPE", "FUNC", "FILE", "STARTED", "FINISHED", "DURATION"}) +
                row({"orders", "Python Model", "orders", "models/orders.py:1", "now", "now", "T"}) +
                row({"totals", "Python Model", "totals", "models/totals.py:1", "now", "now", "T"}) +
                row({"check_totals", "Expectation", "check_totals", "models/check_totals.py:1", "now", "now", "T"}) +
                row({"stale", "Python Model", "stale", "models/stale.py:1", "Skipped", "Skipped", "Skipped"}))
      << r.out;
  const std::string took = a("took", "T");
  // The tasks' own stderr lines appear here among the log lines, while their stdout lines are in
  // the check above. A failed expectation is logged as a warning, and the run still ends in
  // success.
  EXPECT_EQ(std::regex_replace(r.err, std::regex("\\d+\\.\\d\\ds"), "T"),
            kInf + "Uploading files and planning CodeSnapshotRun" + a("traceID", "TRACE") + "\n" + kInf +
                "planning 4 models\n" + kWrn + "unused import" + a("filename", project.path() + "/model.py:12") + "\n" +
                kInf + "Executing job" + a("jobID", "j-1") + "\n" + kInf + "Task success" +
                a("description", "checkout") + took + "\n" + kInf + "Task success" + a("description", "scan_orders") +
                took + "\n" +
                "model.orders @ models/orders.py:1 |  deprecated call\n"
                "model.orders @ models/orders.py:1 |  slow scan\n" +
                kInf + "Task success" + a("description", "orders") + took + "\n" + kInf + "Task success" +
                a("description", "totals") + took + "\n" + kWrn + "Task failed: 2 rows failed\n" + kInf +
                "Run success, summary below" + took + a("jobID", "j-1") + "\n" + kInf + "Access in Web UI" +
                a("url", "WEB/jobs/j-1") + a("jobID", "j-1") + "\n");
}

TEST_F(Runs, FollowedInATerminal) {
  v2::CodeSnapshotRunResponse resp = ev::runResponse("j-1", {}, "a\n");
  // A stream that takes its time, so the spinners get to draw.
  std::vector<v2::RunnerEvent> events = ev::pipeline(ev::jobSuccess());
  // The pause before the first event leaves time for the general "running" spinner. The one added
  // after the start of orders does the same for that task's own label.
  std::vector<StreamStep> steps = {StreamStep::sleep(700ms)};
  for (const auto& e : events) {
    steps.push_back(StreamStep::event(e));
    if (e.has_task_start() && e.task_start().task_name() == "orders") steps.push_back(StreamStep::sleep(700ms));
  }
  expectRun(resp, steps);
  auto r = run(runArgs(), {.tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  // The spinners drew under their labels and erased their lines.
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[2m=> running | \x1b[0m"));
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[2m=> orders | \x1b[0m"));
  EXPECT_THAT(r.out, HasSubstr("\x1b[2K\r"));
  // Spinner frames are mixed into the same stream as the real output, so they are taken out before
  // looking for text that must be contiguous.
  const std::string out = stripSpinners(r.out);
  // Colour is on: the log line's faint prefix, the preview, the coloured summary.
  EXPECT_THAT(out, HasSubstr("\x1b[2mmodel.orders @ models/orders.py:1 | \x1b[22m reading orders\n"));
  EXPECT_THAT(out, HasSubstr("\x1b[2m=> \x1b[22m\x1b[1mMODEL orders\n\x1b[22m\x1b[2m => \x1b[22mID"));
  EXPECT_THAT(out, HasSubstr("\n\x1b[1m=> SYSTEM TASK SUMMARY\x1b[22m\n\x1b[37mSTEP\x1b[0m"));
  EXPECT_THAT(out, HasSubstr("\x1b[31mcheck_totals\x1b[0m"));  // the most recent failure: red
  EXPECT_THAT(out, HasSubstr("\x1b[30mSkipped\x1b[0m"));
  EXPECT_THAT(r.err, HasSubstr("\x1b[31mmodel.orders @ models/orders.py:1 | \x1b[0m deprecated call\n"));
}

TEST_F(Runs, JsonDocumentIsTheOnlyOutput) {
  expectRun(ev::runResponse("j-1", plannerLogs(), "a\n"), ev::steps(ev::pipeline(ev::jobFailure("boom"))));
  std::vector<std::string> args = runArgs({"--arg", "k=v"});
  // The output option is global, so it goes in front of the run subcommand.
  args.insert(args.begin(), {"-o", "json"});
  // UTC makes the start time end in Z, as the pattern below demands. The terminal is on because
  // that is where spinners and colour would appear if JSON mode let them through.
  auto r = run(args, {.env = {{"TZ", "UTC"}}, .tty = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  // The first newline must be the last character. The check above has already ruled out empty
  // output, so the subtraction cannot wrap.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line only";
  auto doc = lib::json::parse(r.out);
  ASSERT_TRUE(doc) << doc.error().text();
  std::vector<std::string> keys;
  // The expected list is not alphabetical: the test compares the order in which the keys were
  // written, and relies on the parsed document keeping it.
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"StartTime", "runner_events", "job_status", "tasks_started", "tasks_stopped",
                                      "tasks_skipped", "job_id", "snapshot_uri", "failed_task_description",
                                      "nonfatal_failed_task_descriptions", "project_dir"}));
  EXPECT_TRUE(std::regex_match((*doc)["StartTime"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})?Z")));
  // The document holds the stream's events in full, so index 19, the last of the 20, has to be the
  // job's completion.
  EXPECT_EQ((*doc)["runner_events"].size(), 20u);
  EXPECT_EQ((*doc)["runner_events"][19], lib::json::Json::parse(R"({"Event":{"JobCompletion":{"Outcome":{"Failure":
      {"error_message":"boom","error_code":1}}}}})"));
  EXPECT_EQ((*doc)["job_status"], "FAILED");
  EXPECT_EQ((*doc)["job_id"], "j-1");
  EXPECT_EQ((*doc)["snapshot_uri"], "s3://snapshots/j-1.zip");
  // The job's own message is boom, yet the failed task named here is check_totals. The same task
  // is also listed as non-fatal in the next field.
  EXPECT_EQ((*doc)["failed_task_description"], "check_totals");
  EXPECT_EQ((*doc)["nonfatal_failed_task_descriptions"], lib::json::Json::parse(R"({"check_totals":true})"));
  EXPECT_EQ((*doc)["tasks_skipped"], lib::json::Json::parse(R"({"stale":"USER_CODE_MODEL"})"));
  EXPECT_EQ((*doc)["tasks_started"].size(), 8u);  // seven tasks and resolve_python_deps
  EXPECT_TRUE((*doc)["tasks_stopped"].contains("resolve_python_deps"));
  EXPECT_EQ((*doc)["project_dir"], project.path());
}

TEST_F(Runs, DetachedRuns) {
  // The streams are never asked for.
  fake.expect("CodeSnapshotRun", Reply::ok(ev::runResponse("j-7")));
  // Only the planning reply is queued. The terminal is on, so spinner frames have to be stripped
  // before the text is compared.
  auto r = run(runArgs({"--detach"}), {.tty = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stripSpinners(r.out),
            "\nJob j-7 is running in detached mode.\n\n"
            " Use \"keldra job ls\" to list all your jobs.\n"
            " Use \"keldra job get j-7\" to get the status of your job.\n"
            " Use \"keldra job logs j-7\" to get the logs of your job.\n");
  EXPECT_EQ(r.err, kInf + "Uploading files and planning CodeSnapshotRun" + a("traceID", "TRACE") + "\n" + kInf +
                       "Executing job" + a("jobID", "j-7") + "\n");
  // With JSON output a detached run prints nothing at all.
  fake.expect("CodeSnapshotRun", Reply::ok(ev::runResponse("j-8")));
  r = run({"-o", "json", "run", "-d", "-p", project.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Checked once at the end, so it covers both the plain and the JSON run.
  EXPECT_TRUE(fake.calls("SubscribeLogs").empty());
}

// ---------------------------------------------------------------------------
// Outcomes and failures.

TEST_F(Runs, OutcomesAndFailuresEndWithTheirMessage) {
  const std::string planning = kInf + "Uploading files and planning CodeSnapshotRun" + a("traceID", "TRACE") + "\n";
  const std::string executing = kInf + "Executing job" + a("jobID", "j-1") + "\n";
  // A well-formed message that carries a job id but no event; the binary is expected to report it
  // as an interrupted connection.
  v2::SubscribeLogsResponse noEvent;
  noEvent.set_job_id("j-1");
  // One row per outcome. An empty stream means that no subscription is expected, as when planning
  // is refused, and err holds what follows the shared planning line.
  struct Case {
    std::string name;
    std::optional<Reply> planned;
    std::optional<std::vector<StreamStep>> stream;
    int status;
    std::string err;  // after the planning lines
    bool summary;
  } cases[] = {
      {"job failure: the processor's line, the summary, no more", Reply::ok(ev::runResponse("j-1")),
       ev::steps({ev::jobFailure("model orders failed")}), 1,
       executing + kErr + "model orders failed" + a("jobID", "j-1") + "\n", true},
      {"stream ends without a completion", Reply::ok(ev::runResponse("j-1")), ev::steps({ev::heartbeat()}), 1,
       executing, true},
      {"stream fails", Reply::ok(ev::runResponse("j-1")),
       std::vector<StreamStep>{StreamStep::fail(grpc::StatusCode::INTERNAL, "runner lost")}, 1,
       executing + kErr + "rpc error: code = Internal desc = runner lost\n", false},
      {"message without an event", Reply::ok(ev::runResponse("j-1")),
       std::vector<StreamStep>{StreamStep::send(noEvent)}, 1,
       executing + kErr + "Connection interrupted. Check your internet connection or contact the support team.\n",
       false},
      {"planning refused", Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "no such ref: main2"), std::nullopt, 1,
       kErr + "planning failed\n\nno such ref: main2\n", false},
      {"non-fatal task failure, successful job", Reply::ok(ev::runResponse("j-1")),
       ev::steps({ev::task_start(RunTask::modelTask("m")), ev::taskFailure(RunTask::modelTask("m"), " x", false),
                  ev::jobSuccess()}),
       0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so each one queues its replies just before its own run.
    if (c.planned) fake.expect("CodeSnapshotRun", *c.planned);
    if (c.stream) fake.expectSubscribeLogs(*c.stream);
    auto r = run(runArgs());
    EXPECT_EQ(r.status, c.status);
    // The log is compared whole for failing rows. The successful row leaves err empty and is
    // judged by its status and its summary.
    if (c.status == 1) {
      EXPECT_EQ(r.err, planning + c.err);
    }
    // Comparing two booleans checks both directions: the summary must appear after a job failure
    // or an early end of the stream, and must be absent when the stream breaks or planning is
    // refused.
    EXPECT_EQ(r.out.find("=> SYSTEM TASK SUMMARY") != std::string::npos, c.summary) << r.out;
  }
}

TEST_F(Runs, PlanningPastItsDeadline) {
  // The reply is held back for 20 seconds, far beyond the client timeout of 1 given below, so the
  // deadline has to end the call.
  fake.expect("CodeSnapshotRun", Reply::ok(ev::runResponse("j-1"), 20s));
  auto r = run({"--client-timeout", "1", "run", "-p", project.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith(kErr + "operation timed out\n"));
}

TEST_F(Runs, BadInputFailsBeforeAnyCall) {
  TempDir dirProject;
  dirProject.write("keldra_project.yml", "project:\n  id: p\n");
  // Creating a file inside it turns x.py into a directory whose name looks like a model's.
  dirProject.write("x.py/inner.py", "");
  TempDir noProject;
  noProject.write("model.py", "");
  // The expected text is the final error line, matched at the end of the log. The int row shows
  // that 1e3 is refused although it stands for a whole number.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"two = in an --arg", runArgs({"--arg", "a=b=c"}),
       "unable to create context due to: invalid argument format. expected 'key=value'"},
      {"--arg without =", runArgs({"--arg", "flag"}),
       "unable to create context due to: invalid argument format. expected 'key=value'"},
      {"unknown parameter", runArgs({"--param", "nope=1"}), "unknown parameter: \"nope\""},
      {"parameter of the wrong type", runArgs({"--param", "count=1e3"}),
       "invalid int value for parameter \"count\": got \"1e3\""},
      {"a subdirectory named like a model",
       {"run", "-p", dirProject.path()},
       "read " + dirProject.path() + "/x.py: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::EndsWith(kErr + c.err + "\n"));
  }
  auto r = run({"run", "-p", noProject.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kErr + "neither keldra_project.yml nor keldra_project.yaml files found in the project directory\n");
  // Called without a method name, this covers calls of every kind, and it comes last so that it
  // holds for all the runs above.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Runs, AwkwardProjectFiles) {
  // Root can read a file whatever its mode, so the permission case would not fail for root and is
  // left out.
  if (geteuid() != 0) {
    project.write("secret.py", "x", 0000);
    auto r = run(runArgs());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::EndsWith(kErr + "open " + project.path() + "/secret.py: permission denied\n"));
    // The unreadable file has to go before the second half, where a run over the same project must
    // succeed.
    std::filesystem::remove(project.path() + "/secret.py");
  }
  // Blanks, non-ASCII names and a 200 MB model.
  project.write("my model.py", "a = 1\n");
  project.write("modèle été.sql", "select 2;\n");
  std::string big;
  big.reserve(200 << 20);
  // Lines with a growing number are added until the text reaches 209,715,200 bytes. The last line
  // may pass that mark, so the check below uses the real size.
  for (int i = 0; big.size() < (200u << 20); ++i) big += "weights[" + std::to_string(i) + "] = 0.5\n";
  project.write("big.py", big);
  expectRun(ev::runResponse("j-1"), ev::steps({ev::jobSuccess()}));
  auto r = run(runArgs());
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> contents;
  const auto lines = readZip(runRequest().zip_file(), &contents);
  // One line for the checksum result plus seven entries: the four from SetUp and the three written
  // here.
  EXPECT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "crc ok");
  EXPECT_EQ(lines[1], "big.py 8 " + std::to_string(big.size()));
  // Python decodes a name as UTF-8 only if the entry is flagged so, and otherwise falls back to an
  // older code page. Finding the accented key therefore shows that the flag is set.
  EXPECT_EQ(contents["modèle été.sql"], "select 2;\n");
  EXPECT_EQ(contents["my model.py"], "a = 1\n");
  // A plain comparison keeps a failure from printing two strings of 200 MB.
  EXPECT_TRUE(contents["big.py"] == big);
}

// ---------------------------------------------------------------------------
// rerun

TEST_F(Runs, RerunRequestAndStream) {
  v2::CodeSnapshotReRunResponse resp =
      ev::rerunResponse("j-2", {ev::plannerFileLog(v2::PlannerLog::LOG_LEVEL_WARNING, "old", "/model.py", 12)}, "off");
  fake.expect("CodeSnapshotReRun", Reply::ok(resp));
  const RunTask model = RunTask::modelTask("m");
  // The task does deliver a preview, so its absence from the output further down is due to the
  // response's "off" and not to a lack of data.
  fake.expectSubscribeLogs(
      ev::steps({ev::task_start(model), ev::taskSuccess(model, {ev::preview("t", {{"a", {"1"}}})}), ev::jobSuccess()}));
  // The blanks around the job id and the ref are expected to be trimmed before sending.
  auto r = run({"rerun", "--id", "  j-1 ", "--arg", "k=v", "--ref", " main ", "-s", "on", "--cache", "on"},
               {.env = {{"NO_COLOR", "1"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto& req = fake.calls("CodeSnapshotReRun").at(0).requestAs<v2::CodeSnapshotReRunRequest>();
  EXPECT_EQ(req.re_run_job_id(), "j-1");
  EXPECT_EQ(req.ref(), "main");
  EXPECT_EQ(req.strict(), "on");
  EXPECT_EQ(req.cache(), "on");
  EXPECT_FALSE(req.job_request_common().has_priority());
  EXPECT_EQ(asMap(req.job_request_common().args()), (std::map<std::string, std::string>{{"k", "v"}}));
  // The stream is asked for under the new job's id, j-2, and not under j-1, the job being run
  // again.
  EXPECT_EQ(fake.calls("SubscribeLogs").at(0).requestAs<v2::SubscribeLogsRequest>().job_id(), "j-2");
  // No project: the planner's path as sent; previews off as the response says.
  EXPECT_THAT(r.err,
              HasSubstr(kInf + "Planning CodeSnapshotReRun" + a("traceID", "TRACE") + "\n" + kWrn + "old" +
                        a("filename", "/model.py:12") + "\n" + kInf + "Executing job" + a("jobID", "j-2") + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("MODEL")));
  EXPECT_THAT(r.out, HasSubstr("=> USER TASK SUMMARY"));

  fake.expect("CodeSnapshotReRun", Reply::ok(ev::rerunResponse("j-3")));
  fake.expectSubscribeLogs(ev::steps({ev::jobSuccess()}));
  r = run({"-o", "json", "rerun", "--job-id", "j-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = lib::json::parse(r.out);
  ASSERT_TRUE(doc);
  // In the JSON document run_id is the job that was run again and job_id is the one the service
  // created for it.
  EXPECT_EQ((*doc)["run_id"], "j-1");
  EXPECT_EQ((*doc)["job_id"], "j-3");
  EXPECT_EQ((*doc)["snapshot_uri"], "");

  // A blank job id is sent as it is; the refusal is the service's.
  fake.expect("CodeSnapshotReRun", Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "job id required"));
  r = run({"rerun", "--job-id", "   "});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith(kErr + "planning failed\n\njob id required\n"));
  // Index 2 is the third rerun call of this test. The blanks were trimmed to nothing and the
  // request was still sent.
  EXPECT_EQ(fake.calls("CodeSnapshotReRun").at(2).requestAs<v2::CodeSnapshotReRunRequest>().re_run_job_id(), "");
}

// ---------------------------------------------------------------------------
// Interrupts and stalls.

TEST_F(Runs, InterruptWhileStreamingCancelsTheJobOnce) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "terminal");
    fake.expect("CodeSnapshotRun", Reply::ok(ev::runResponse("j-1")));
    // One event arrives and then the stream stays open, so the run can end only through the
    // interrupt.
    fake.expectSubscribeLogs({StreamStep::event(ev::task_start(RunTask::modelTask("m"))), StreamStep::hang()});
    fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
    // Calls from the first pass remain recorded, so the second pass starts from 1 and both passes
    // can expect exactly one more.
    const size_t before = fake.calls("CancelJob").size();
    std::vector<std::string> args = runArgs();
    if (json) args.insert(args.begin(), {"-o", "json"});
    // The callback gets the binary's process id while it runs. A failed ASSERT in it leaves just
    // the callback, so the checks after run() are still made.
    auto r = run(args, {.tty = !json, .during = [&](int pid) {
                          // Armed before the stream is asked for.
                          ASSERT_TRUE(fake.waitForCalls("SubscribeLogs", json ? 2 : 1, 20s));
                          // A recorded call shows that the request arrived, not that the client
                          // has read the first event, so it gets a moment to do so.
                          std::this_thread::sleep_for(200ms);
                          kill(pid, SIGINT);
                          // Two SIGINTs sent this close together may be delivered as one. The
                          // third, sent after the cancellation has been seen, makes certain that a
                          // later signal is tried as well.
                          kill(pid, SIGINT);
                          ASSERT_TRUE(fake.waitForCalls("CancelJob", before + 1, 20s));
                          kill(pid, SIGINT);
                        }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fake.calls("CancelJob").size(), before + 1);
    EXPECT_EQ(fake.calls("CancelJob").back().requestAs<v2::CancelJobRequest>().job_id().id(), "j-1");
    // The cancellation is the only news: nothing after the interrupt line.
    EXPECT_THAT(r.err, ::testing::EndsWith(kInf + "Received interrupt, cancelling job" + a("jobID", "j-1") + "\n"));
    // A terminal run leaves one newline once the spinner is stripped. In JSON mode an interrupted
    // run prints no document.
    EXPECT_EQ(stripSpinners(r.out), json ? "" : "\n");
  }
}

TEST_F(Runs, InterruptWhilePlanningEndsQuietly) {
  // Planning is held for 30 seconds, so both signals arrive while the binary is still waiting for
  // its answer.
  fake.expect("CodeSnapshotRun", Reply::ok(ev::runResponse("j-1"), 30s));
  auto r = run(runArgs(), {.tty = true, .during = [&](int pid) {
                             ASSERT_TRUE(fake.waitForCalls("CodeSnapshotRun", 1, 20s));
                             kill(pid, SIGINT);
                             kill(pid, SIGINT);
                           }});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kInf + "Uploading files and planning CodeSnapshotRun" + a("traceID", "TRACE") + "\n");
  // The job id comes with the planning reply, which had not arrived, so there was no job to
  // cancel.
  EXPECT_TRUE(fake.calls("CancelJob").empty());
}

TEST_F(Runs, NoFirstEventWithinThirtySeconds) {
  // The stream opens and then stays silent. The limit lies in the binary, so this test really
  // waits for it, well within the 90 seconds that run() allows.
  expectRun(ev::runResponse("j-1"), {StreamStep::hang()});
  auto r = run(runArgs());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith(kInf + "Executing job" + a("jobID", "j-1") + "\n" + kErr +
                                         "Timed out waiting for logs from server\n"));
  EXPECT_EQ(r.out, "");
  // The binary must cancel the stream and not simply walk away from it. The fake may notice
  // slightly later, hence the wait.
  EXPECT_TRUE(fake.waitForCancelledStreams(1, 10s));
}

TEST_F(Runs, TracedJobArgumentsAndTraceLink) {
  // The collector must exist before the run, since its address is passed in the environment, where
  // these settings also override the fixture's disabled telemetry.
  fakes::FakeOtlp otlp;
  expectRun(ev::runResponse("j-1"), ev::steps({ev::jobSuccess()}));
  auto r = run({"--debug", "run", "-p", project.path(), "--arg", "runner-cache=on", "--arg", "other=1"},
               {.env = {{"OTEL_SDK_DISABLED", "false"},
                        {"OTEL_EXPORTER_OTLP_ENDPOINT", otlp.grpcEndpoint()},
                        {"OTEL_EXPORTER_OTLP_INSECURE", "true"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(r.err, match,
                                std::regex("HONEYCOMB TRACE \x1b\\[2murl=\x1b\\[0m\"?\\S*trace_id=([0-9a-f]{32})")))
      << r.err;
  // The match refers to positions inside r.err, so the id is copied into a string of its own.
  const std::string trace_id = match[1];
  const fakes::OtlpSpan* span = nullptr;
  const auto spans = otlp.waitForSpans(3, 10s);
  for (const auto& s : spans) {
    // span points into spans, which therefore has to stay alive and unchanged until the last check
    // on it.
    if (s.name == "cmdCodeSnapshotRunV2") span = &s;
  }
  ASSERT_NE(span, nullptr);
  // The link printed for the user must lead to the very trace that was exported.
  EXPECT_EQ(span->trace_id, trace_id);
  EXPECT_EQ(span->attributes.at("app.cli.job_args.runner-cache"), "on");
  // Of the two job arguments, runner-cache becomes a span attribute and other does not.
  EXPECT_EQ(span->attributes.count("app.cli.job_args.other"), 0u);
  EXPECT_THAT(r.err, HasSubstr(" CodeSnapshotRunRequest details "));
  // Fields that were not given are logged as nil, which sets them apart from fields given as
  // empty.
  EXPECT_THAT(r.err, HasSubstr(a("ref", "<nil>") + a("namespace", "<nil>") +
                               a("dryRun", "JOB_REQUEST_OPTIONAL_BOOL_UNSPECIFIED")));
}

}  // namespace
}  // namespace keldra::e2e
