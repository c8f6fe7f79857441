// `query` through the real binary against the fake commander and the fake
// Flight server: the request, the schema and row tables through a pipe and a
// terminal, the row limit, truncation, the JSON document, statements from
// files, results over several endpoints, every failure path, and interrupts
// while the job runs and while rows arrive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kldr_proto/commander/service/v2/cancel_job.pb.h"
#include "kldr_proto/commander/service/v2/query_run.pb.h"
#include "lib/arrow/builder.h"
#include "lib/json/json.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/fake_flight.h"
#include "tests/fakes/fake_otlp.h"
#include "tests/fakes/run_events.h"

namespace keldra::e2e {
namespace {

namespace v2 = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;
namespace arrow = lib::arrow;
using fakes::FakeCommander;
using fakes::FakeFlight;
using fakes::FlightStream;
using fakes::Reply;
using fakes::StreamStep;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using Batch = std::shared_ptr<const arrow::RecordBatch>;

// id int64 (not null), name utf8, note utf8: rows `from` .. `to`-1, the note
// null on every fifth row.
std::shared_ptr<const arrow::Schema> schema() {
  // Only id is marked non-nullable. The two utf8 fields rely on field()'s default, which
  // kSchemaTable expects to print as "true".
  auto s = std::make_shared<arrow::Schema>();
  s->fields = {arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8()),
               arrow::field("note", arrow::utf8())};
  return s;
}

// The range is half open: rows(1, 8) gives the 7 rows 1 to 7. Row 0 counts as a fifth row, since 0
// % 5 == 0, so a range starting at 0 begins with a null note. rowTable() repeats the same rule,
// and the two must change together.
Batch rows(int64_t from, int64_t to, const std::string& note = "x") {
  arrow::ArrayBuilder id(arrow::int64()), name(arrow::utf8()), n(arrow::utf8());
  for (int64_t i = from; i < to; ++i) {
    id.appendInt(i);
    name.appendBytes("n" + std::to_string(i));
    if (i % 5 == 0) {
      n.appendNull();
    } else {
      n.appendBytes(note);
    }
  }
  return *arrow::makeBatch(schema(), {*id.finish(), *name.finish(), *n.finish()});
}

// The token given here is the one the binary must present as a bearer token on its Flight calls.
// The endpoint goes in unchecked, so a test can announce an empty address or one where nothing
// listens.
v2::RunnerEvent flightStart(const std::string& endpoint, const std::string& token, bool tls = false) {
  v2::RunnerEvent e;
  auto* f = e.mutable_flight_server_start();
  f->set_endpoint(endpoint);
  f->set_magic_token(token);
  f->set_use_tls(tls);
  return e;
}

// The logs travel inside the planning reply itself, so they reach the binary before it subscribes
// to the job's event stream.
v2::QueryRunResponse queryResponse(const std::string& jobID, std::vector<v2::PlannerLog> logs = {}) {
  v2::QueryRunResponse r;
  r.mutable_job_response_common()->set_job_id(jobID);
  for (auto& l : logs) *r.mutable_job_response_common()->add_logs() = l;
  return r;
}

// Removes what the spinners draw (frames, the closing blanks, the line erase).
std::string stripSpinners(const std::string& s) {
  // Three alternatives: a frame, which is a carriage return, dim "=> text", a reset and an
  // optional count such as "12s "; a run of blanks between two carriage returns; and the line
  // erase. A "\r\n" matches none of them, so line ends survive for the caller to convert. The
  // regex is static so it is compiled once.
  static const std::regex frames("\r\x1b\\[2m=> [^\r]*? \x1b\\[0m(\\d+s )?|\r *\r|\x1b\\[2K\r");
  return std::regex_replace(s, frames, "");
}

// One line of a table whose columns are `widths` wide (cell plus gap); every
// cell is followed by a tab in the input, so every cell is padded.
std::string line(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  // A width must be at least as long as its cell: the subtraction is unsigned and would wrap to a
  // huge padding otherwise. The last cell is padded too, so with widths {6, 8, 8} a row "1", "n1",
  // "x" ends in 7 blanks before the newline.
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) out += cells[i] + std::string(widths[i] - cells[i].size(), ' ');
  return out + "\n";
}

// Unlike the row table, the last column here has no padding after it. The gap is the same four
// blanks: "COLUMN" is 6 wide, so TYPE starts at offset 10. Any change to schema() must be repeated
// in this text.
const std::string kSchemaTable =
    "COLUMN    TYPE     NULLABLE\n"
    "id        int64    false\n"
    "name      utf8     true\n"
    "note      utf8     true\n";

// The row table of rows from .. to-1 of rows(), as printed.
std::string rowTable(int64_t from, int64_t to, const std::string& note = "x") {
  // The starting widths are the lengths of the headers ID, NAME and NOTE, so short values cannot
  // make a column narrower than its title.
  size_t id = 2, name = 4, nt = 4;
  // Widths come from the printed rows alone, so from and to must match what the binary prints, not
  // what the server sends. For rowTable(1, 11) the note column is 6 wide because of "(null)" in
  // rows 5 and 10, giving widths 6, 8 and 10. For rowTable(1, 4) no note is null and they are 6, 8
  // and 8.
  for (int64_t i = from; i < to; ++i) {
    id = std::max(id, std::to_string(i).size());
    name = std::max(name, std::to_string(i).size() + 1);
    nt = std::max(nt, i % 5 == 0 ? size_t{6} : note.size());
  }
  const std::vector<size_t> w = {id + 4, name + 4, nt + 4};
  std::string out = line({"ID", "NAME", "NOTE"}, w);
  for (int64_t i = from; i < to; ++i) {
    out += line({std::to_string(i), "n" + std::to_string(i), i % 5 == 0 ? "(null)" : note}, w);
  }
  return out;
}

// Shared setting for the tests: queue the commander's replies, load the Flight server, start the
// binary with run(), then compare its output and the calls both fakes recorded. Replies are queued
// per run, while Flight listings and streams stay in place, so a test that runs the binary several
// times loads rows once but queues a job each time. Recorded calls add up over the runs of one
// test.
class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    // This key must come back as "Bearer key-1" in the commander's authorization header.
    m.config("profiles:\n  default:\n    api_key: key-1\n");
    // Telemetry is off unless a test turns it on for a run. TMPDIR points at a directory of the
    // test's own, so that TearDown can tell what the binary left there.
    m.env = {
        {"KELDRA_API_ENDPOINT", "http://" + fake.address()},
        {"OTEL_SDK_DISABLED", "true"},
        {"TMPDIR", tmp.path()},
    };
  }
  void TearDown() override {
    EXPECT_EQ(fake.check(), "");
    // Nothing is left behind (the table's spill file has no name).
    std::vector<std::string> left;
    // Names are collected instead of counted so that a failure shows which entry stayed behind. It
    // also means a test must not put its own files in tmp.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename());
    EXPECT_THAT(left, ::testing::IsEmpty());
  }

  RunResult run(std::vector<std::string> args, RunOptions opts = {}) {
    // A timeout of exactly 60 s is taken as "not set" and raised to 90 s. Other values pass
    // through unchanged, so a test cannot ask for 60 s itself.
    if (opts.timeout == std::chrono::milliseconds(60000)) opts.timeout = 90s;
    auto r = m.run(args, opts);
    // Times and trace IDs differ from run to run. Replacing them here lets the tests compare the
    // whole of stderr with fixed text; stdout is handed back as it came.
    r.err = maskLogTimes(r.err);
    // The pattern needs the colour reset between "traceID=" and the 32 hex digits, so only the log
    // attribute is masked. The trace_id= inside a trace URL keeps its real value, which
    // DebugLinesAndTraces depends on.
    r.err = std::regex_replace(r.err, std::regex("traceID=\x1b\\[0m[0-9a-f]{32}"), "traceID=\x1b[0mTRACE");
    return r;
  }
  // A job that announces `server` (the fake Flight server by default) and succeeds.
  void expectJob(const std::string& jobID = "q-1", std::vector<v2::PlannerLog> logs = {}) {
    // Queues the replies for one run: the planning answer and one event stream of task start,
    // Flight announcement and success. Call it again before each further run. The token is derived
    // from the job ID, so "q-1" makes "tok-q-1".
    fake.expect("QueryRun", Reply::ok(queryResponse(jobID, std::move(logs))));
    fake.expectSubscribeLogs(ev::steps({ev::task_start(fakes::RunTask::systemTask("q", "QUERY", "Query")),
                                        flightStart(flight.address(), "tok-" + jobID), ev::jobSuccess()}));
  }
  // 25 rows over two endpoints in three batches.
  void serve25() {
    // Two separate listings, each with one ticket. The batches hold 7, 8 and 10 rows, so a limit
    // of 10 falls inside the second batch and the third one sits behind another endpoint.
    flight.list(schema(), {"t1"});
    flight.list(schema(), {"t2"});
    flight.serve("t1", FlightStream::of(schema(), {rows(1, 8), rows(8, 16)}));
    flight.serve("t2", FlightStream::of(schema(), {rows(16, 26)}));
  }
  // The index counts QueryRun calls since the start of the test, not since the last run().
  v2::QueryRunRequest request(size_t i = 0) { return fake.calls("QueryRun").at(i).requestAs<v2::QueryRunRequest>(); }
  // TRACE is the placeholder that run() puts in place of the real ID, so this text matches only
  // output that went through run().
  std::string planning() const { return kInf + "Planning query" + attr("traceID", "TRACE") + "\n"; }
  std::string running(const std::string& jobID = "q-1") const {
    return kInf + "Running query" + attr("jobId", jobID) + "\n";
  }

  FakeCommander fake;
  FakeFlight flight;
  Machine m;
  TempDir tmp;
};

// ---------------------------------------------------------------------------
// The request and the tables.

TEST_F(Queries, DefaultLimitThroughAPipe) {
  // This config replaces the one from SetUp, so the API key has to be repeated. The branch and
  // namespace should reach the request, and stored=1 is there to show that it does not.
  m.config(
      "profiles:\n  default:\n    api_key: key-1\n    active_branch: dev\n    namespace: analytics\n"
      "    args: [stored=1]\n");
  // The planner's warning is expected on stderr after the "Running query" line and before the
  // blank line.
  expectJob("q-1", {ev::plannerLog(v2::PlannerLog::LOG_LEVEL_WARNING, "full scan of t")});
  serve25();
  // The second endpoint never ends: only stopping the transfer ends the command.
  FlightStream endless = FlightStream::of(schema(), {rows(16, 26)});
  endless.hang = true;
  flight.serve("t2", endless);
  auto r = run({"query", "select * from t", "--cache", "off", "--priority", "4", "--arg", "a=1", "--arg", "b=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Ten rows by default: rows 1 to 7 from the first batch and 8 to 10 from the second, whose
  // remaining five are dropped.
  EXPECT_EQ(r.out, kSchemaTable + rowTable(1, 11));
  // The last newline is the blank line that a table run puts on stderr once the schema has
  // arrived. Failures before the schema do not have it.
  EXPECT_EQ(r.err, planning() + running() + kWrn + "full scan of t\n" + "\n");

  const v2::QueryRunRequest req = request();
  EXPECT_EQ(req.sql_query(), "select * from t");
  EXPECT_EQ(req.ref(), "dev");
  EXPECT_EQ(req.namespace_(), "analytics");
  EXPECT_EQ(req.cache(), "off");
  const auto& common = req.job_request_common();
  EXPECT_EQ(common.module_version(), "0.0.3a503");
  // The profile's stored=1 is absent: arguments given with --arg replace the stored ones instead
  // of adding to them. The copy into a std::map allows one comparison that also catches extra
  // entries.
  EXPECT_EQ((std::map<std::string, std::string>(common.args().begin(), common.args().end())),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(common.debug(), v2::JOB_REQUEST_OPTIONAL_BOOL_FALSE);  // always sent
  EXPECT_EQ(common.priority(), 4);
  const auto call = fake.calls("QueryRun").at(0);
  EXPECT_EQ(call.header("authorization"), "Bearer key-1");
  EXPECT_EQ(call.header("x-keldra-pypi-version"), "0.0.3a503");
  EXPECT_EQ(call.header("x-keldra-feature-flags"), R"({"check-pypi-version":"false"})");

  // The limit is sent to the server as well, but the fake still offers all 25 rows, so the ten
  // printed rows show that the client does its own counting.
  EXPECT_EQ(flight.calls("ListFlights").at(0).argument, R"({"max_rows":10})");
  // The limit was reached in the second batch: the transfer was stopped and
  // the server told to shut down all the same.
  EXPECT_EQ(flight.shutdowns(), 1u);
  for (const auto& c : flight.calls()) EXPECT_EQ(c.authorization, "Bearer tok-q-1") << c.method;
  // The job had reported success, so stopping the transfer early must not turn into a
  // cancellation.
  EXPECT_TRUE(fake.calls("CancelJob").empty());
}

TEST_F(Queries, RowLimits) {
  // A case pairs what the server is told with what is printed, as the two can differ: a limit of 0
  // is sent as 0, not null, yet all 25 rows appear.
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string criteria;
    // The end is exclusive, as in rows(): 4 stands for three rows and 26 for all 25.
    int64_t last;  // rows 1..last-1 printed
  } cases[] = {
      {"all rows", {"--all-rows"}, R"({"max_rows":null})", 26},
      {"all rows wins over max rows", {"--max-rows", "3", "--all-rows"}, R"({"max_rows":null})", 26},
      {"max rows 3", {"--max-rows", "3"}, R"({"max_rows":3})", 4},
      {"max rows 0 prints every row received", {"--max-rows", "0"}, R"({"max_rows":0})", 26},
      {"max rows beyond the result", {"--max-rows", "100"}, R"({"max_rows":100})", 26},
  };
  serve25();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectJob();
    std::vector<std::string> args = {"query", "select 1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // With a limit of 3 the cut falls inside the first batch, which has 7 rows, so rows are
    // counted one by one and not by whole batches.
    EXPECT_EQ(r.out, kSchemaTable + rowTable(1, c.last));
    EXPECT_EQ(flight.calls("ListFlights").back().argument, c.criteria);
  }
  // One shutdown per run, whether the rows ran out or the limit ended the transfer.
  EXPECT_EQ(flight.shutdowns(), std::size(cases));
}

TEST_F(Queries, NegativeMaxRowsIsRefusedBeforeAnyCall) {
  // No reply is queued because none is needed. The planning line is still expected, since it is
  // printed before the limit is checked.
  auto r = run({"query", "select 1", "--max-rows", "-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, planning() + kErr + "max rows cannot be negative: -1\n");
  EXPECT_TRUE(fake.calls().empty());
}

// The cut applies to the table on a terminal and through a pipe alike; only --no-trunc turns it
// off.
TEST_F(Queries, LongCellsAreCutOnlyInTheTerminalForm) {
  const std::string long40(40, 'w');
  // 40 characters become the first 32 plus three dots, so the cell is 35 wide and its column 39.
  const std::string cut = std::string(32, 'w') + "...";
  // The leading newline sets the warning apart from the blank line that a table run already puts
  // on stderr.
  const std::string warning =
      "\n" + kWrn + "Some column values were truncated. Use \"keldra query --no-trunc\" to see full values.\n";
  struct Case {
    std::string name;
    bool tty;
    std::vector<std::string> options;
    std::string shown;
    bool warned;
  } cases[] = {
      {"terminal", true, {}, cut, true},
      {"pipe", false, {}, cut, true},
      {"no-trunc", true, {"--no-trunc"}, long40, false},
  };
  flight.list(schema(), {"t1"});
  // Rows 1 to 3 stop short of row 5, so no note is null and each one is long enough to be cut.
  flight.serve("t1", FlightStream::of(schema(), {rows(1, 4, long40)}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectJob();
    std::vector<std::string> args = {"query", "select 1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Even with NO_COLOR the traceID attribute keeps its escape codes: without them run() could
    // not mask the ID, and the exact comparison of stderr would fail.
    auto r = run(args, {.env = {{"NO_COLOR", "1"}}, .tty = c.tty});
    ASSERT_EQ(r.status, 0) << r.err;
    // The terminal turns each "\n" into "\r\n", and the spinners draw on stdout too, so both are
    // undone before comparing with plain table text.
    const std::string out = std::regex_replace(stripSpinners(r.out), std::regex("\r\n"), "\n");
    EXPECT_EQ(out, kSchemaTable + rowTable(1, 4, c.shown));
    EXPECT_EQ(r.err, planning() + running() + "\n" + (c.warned ? warning : ""));
  }
}

TEST_F(Queries, SpinnersInATerminal) {
  flight.list(schema(), {"t1"});
  FlightStream slow = FlightStream::of(schema(), {rows(1, 3)});
  // Each wait has to last long enough for a spinner to be drawn: the pause in the stream brings up
  // "collecting results", and the delayed planning reply brings up "querying".
  slow.pause = 700ms;
  flight.serve("t1", slow);
  fake.expect("QueryRun", Reply::ok(queryResponse("q-1"), 700ms));
  fake.expectSubscribeLogs(ev::steps({flightStart(flight.address(), "t"), ev::jobSuccess()}));
  auto r = run({"query", "select 1"}, {.tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[2m=> querying | \x1b[0m"));
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[2m=> collecting results | \x1b[0m"));
  EXPECT_THAT(r.out, HasSubstr("\x1b[2K\r"));
  // Once the spinner text is taken out, the tables must be exactly what a pipe would get.
  EXPECT_EQ(std::regex_replace(stripSpinners(r.out), std::regex("\r\n"), "\n"), kSchemaTable + rowTable(1, 3));
}

TEST_F(Queries, SchemaWithoutRows) {
  flight.list(schema(), {"t1"});
  // The stream carries the schema and no batch. The row table is then left out entirely, header
  // included, but the server is still told to shut down.
  flight.serve("t1", FlightStream::of(schema(), {}));
  expectJob();
  auto r = run({"query", "select 1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSchemaTable);
  EXPECT_EQ(r.err, planning() + running() + "\n");
  EXPECT_EQ(flight.shutdowns(), 1u);

  expectJob();
  r = run({"-o", "json", "query", "select 1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = lib::json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  // With no rows the member is null, not an empty array, which a consumer of the JSON has to allow
  // for.
  EXPECT_TRUE((*doc)["results"].is_null());
}

TEST_F(Queries, JsonDocumentIsTheOnlyOutput) {
  serve25();
  // Hostile names and values: sorted keys, escapes, a repeated column name.
  auto odd = std::make_shared<arrow::Schema>();
  odd->fields = {arrow::field("b", arrow::utf8()), arrow::field("a<&>", arrow::int64()),
                 arrow::field("b", arrow::boolean(), false)};
  // One row: a text with quotes and a newline, a null, and true. The columns must be finished in
  // the order of the schema's fields, as makeBatch() receives them by position.
  arrow::ArrayBuilder b1(arrow::utf8()), a(arrow::int64()), b2(arrow::boolean());
  b1.appendBytes("first \"b\"\n");
  a.appendNull();
  b2.appendBool(true);
  // A second server, because the default one already lists the 25 rows and would mix them into
  // this result.
  FakeFlight oddServer;
  oddServer.list(odd, {"odd"});
  oddServer.serve("odd", FlightStream::of(odd, {*arrow::makeBatch(odd, {*b1.finish(), *a.finish(), *b2.finish()})}));

  expectJob();
  // TZ=UTC makes StartTime end in "Z", which the pattern below requires. The terminal is there on
  // purpose: a spinner frame on stdout would break the JSON.
  auto r = run({"-o", "json", "query", "select * from t", "--all-rows"}, {.env = {{"TZ", "UTC"}}, .tty = true});
  ASSERT_EQ(r.status, 0) << r.err;
  // In JSON form even the planning and running lines are held back.
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\r\n") || r.out.ends_with("}\n")) << r.out;
  auto doc = lib::json::parse(r.out);
  ASSERT_TRUE(doc) << doc.error().text();
  // The keys are gathered in document order, so the comparison fixes their order as well as their
  // presence.
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"project_dir", "StartTime", "query", "schema", "job_id", "flight_endpoint",
                                            "results"}));
  EXPECT_EQ((*doc)["project_dir"], "");
  EXPECT_TRUE(std::regex_match((*doc)["StartTime"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})?Z")));
  EXPECT_EQ((*doc)["query"], "select * from t");
  EXPECT_EQ((*doc)["schema"], lib::json::Json::parse(R"({"id":{"type":"int64","nullable":false},
      "name":{"type":"utf8","nullable":true},"note":{"type":"utf8","nullable":true}})"));
  EXPECT_EQ((*doc)["job_id"], "q-1");
  EXPECT_EQ((*doc)["flight_endpoint"], flight.address());
  // Row n is at index n - 1, so indexes 4 and 24 are rows 5 and 25, the ones with a null note.
  // Values are strings throughout: the int64 id is "1", and a null is the text "(null)".
  ASSERT_EQ((*doc)["results"].size(), 25u);
  EXPECT_EQ((*doc)["results"][0], lib::json::Json::parse(R"({"id":"1","name":"n1","note":"x"})"));
  EXPECT_EQ((*doc)["results"][4], lib::json::Json::parse(R"j({"id":"5","name":"n5","note":"(null)"})j"));
  EXPECT_EQ((*doc)["results"][23], lib::json::Json::parse(R"({"id":"24","name":"n24","note":"x"})"));
  EXPECT_EQ((*doc)["results"][24], lib::json::Json::parse(R"j({"id":"25","name":"n25","note":"(null)"})j"));
  // Compact, one line, members in their order, rows with sorted keys.
  EXPECT_THAT(r.out, HasSubstr(R"(,"results":[{"id":"1","name":"n1","note":"x"},{"id":"2",)"));

  // Names that need escaping, and a name given twice: its last column wins.
  fake.expect("QueryRun", Reply::ok(queryResponse("q-2")));
  // Built by hand because expectJob() announces the default server.
  fake.expectSubscribeLogs(ev::steps({flightStart(oddServer.address(), "t"), ev::jobSuccess()}));
  r = run({"-o", "json", "query", "select odd"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("schema":{"a\u003c\u0026\u003e":{"type":"int64","nullable":true},)"
                               R"("b":{"type":"bool","nullable":false}})"));
  EXPECT_THAT(r.out, EndsWith(R"j("results":[{"a\u003c\u0026\u003e":"(null)","b":"true"}]})j"
                              "\n"));
}

TEST_F(Queries, LargeResultStreamsInBothForms) {
  // 200,000 rows in 40 batches: the terminal table is aligned over all of
  // them (its lines wait in a file), the JSON rows are written as they come.
  flight.list(schema(), {"big"});
  std::vector<Batch> batches;
  // 40 batches of 5,000 rows, numbered 0 to 199,999.
  for (int64_t i = 0; i < 200000; i += 5000) batches.push_back(rows(i, i + 5000));
  flight.serve("big", FlightStream::of(schema(), batches));
  expectJob();
  auto r = run({"query", "select 1", "--all-rows"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The ID column is 10 wide from the first line on, because of six-digit IDs that arrive only in
  // later batches. No row can therefore be printed before the last one has been measured.
  EXPECT_EQ(r.out, kSchemaTable + rowTable(0, 200000));
  expectJob();
  r = run({"-o", "json", "query", "select 1", "--all-rows"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = lib::json::parse(r.out);
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["results"].size(), 200000u);
  EXPECT_EQ((*doc)["results"][199999]["id"], "199999");
}

TEST_F(Queries, DebugLinesAndTraces) {
  fakes::FakeOtlp otlp;
  serve25();
  expectJob();
  // The environment given for this run overrides the fixture's OTEL_SDK_DISABLED=true and sends
  // the spans to the local collector.
  auto r = run({"--debug", "query", "select 1", "--arg", "runner-cache=on"},
               {.env = {{"OTEL_SDK_DISABLED", "false"},
                        {"OTEL_EXPORTER_OTLP_ENDPOINT", otlp.grpcEndpoint()},
                        {"OTEL_EXPORTER_OTLP_INSECURE", "true"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" QueryRunRequest details "));
  // Options that were not given are logged differently: the cache mode as an empty string, the
  // branch and namespace as <nil>.
  EXPECT_THAT(r.err, HasSubstr(attr("cacheMode", "\"\"") + attr("ref", "<nil>") + attr("namespace", "<nil>")));
  // The library's own lines.
  for (const char* line : {" got job ", " dialing flight ", " processing initial endpoints ", " sending batch ",
                           " shut down flight server successfully"}) {
    EXPECT_THAT(r.err, HasSubstr(line));
  }
  std::smatch match;
  ASSERT_TRUE(std::regex_search(r.err, match,
                                std::regex("HONEYCOMB TRACE \x1b\\[2murl=\x1b\\[0m\"?\\S*trace_id=([0-9a-f]{32})")))
      << r.err;
  // The ID the user sees in the trace URL is the reference; the spans received by the collector
  // must carry the same one.
  const std::string trace_id = match[1];
  // Three spans are the least this test needs: the command, QueryRun and SubscribeLogs.
  const auto spans = otlp.waitForSpans(3, 10s);
  std::map<std::string, const fakes::OtlpSpan*> byName;
  // The map points into spans, so spans must stay alive and unchanged while it is used. For a
  // repeated name the last span is kept.
  for (const auto& sp : spans) byName[sp.name] = &sp;
  ASSERT_TRUE(byName.count("cmdQueryV2"));
  const auto* cmd = byName["cmdQueryV2"];
  EXPECT_EQ(cmd->trace_id, trace_id);
  // Each --arg shows up as a span attribute under app.cli.job_args, followed by the argument's
  // name.
  EXPECT_EQ(cmd->attributes.at("app.cli.job_args.runner-cache"), "on");
  // Every commander call of the library is a client span of the command's trace.
  for (const char* name : {"kldr_proto.commander.service.v2.V2CommanderService/QueryRun",
                           "kldr_proto.commander.service.v2.V2CommanderService/SubscribeLogs"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(byName.count(name));
    EXPECT_EQ(byName[name]->trace_id, trace_id);
    EXPECT_EQ(byName[name]->kind, 3);
  }
  // The trace context went to the commander, never to the Flight server.
  EXPECT_NE(fake.calls("QueryRun").at(0).header("traceparent"), "");
}

// ---------------------------------------------------------------------------
// The statement.

TEST_F(Queries, StatementFromArgumentOrFile) {
  // A directory apart from tmp, as TearDown expects tmp to be empty.
  TempDir dir;
  dir.write("upper.SQL", "\n  select 42  \n\n");
  dir.write("blank.sql", " \n\t\n");
  dir.write("notes.txt", "select 1");
  dir.write("noext", "select 1");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // "" when the statement is sent
    std::string sql;
  } cases[] = {
      {"file with a capital extension", {"query", "-f", dir.path() + "/upper.SQL"}, "", "select 42"},
      {"argument trimmed", {"query", "  select 7 "}, "", "select 7"},
      {"neither", {"query"}, "no query provided", ""},
      {"blank argument", {"query", "  "}, "no query provided", ""},
      {"both",
       {"query", "select 1", "--file", dir.path() + "/upper.SQL"},
       "cannot set both \"--file\" and the query string",
       ""},
      {"not .sql",
       {"query", "-f", dir.path() + "/notes.txt"},
       "file \"" + dir.path() + "/notes.txt\" is not a .sql file",
       ""},
      {"no extension",
       {"query", "-f", dir.path() + "/noext"},
       "file \"" + dir.path() + "/noext\" is not a .sql file",
       ""},
      {"blank file", {"query", "-f", dir.path() + "/blank.sql"}, "file \"" + dir.path() + "/blank.sql\" is empty", ""},
      {"missing file",
       {"query", "-f", dir.path() + "/gone.sql"},
       "file \"" + dir.path() + "/gone.sql\" does not exist",
       ""},
      {"a directory",
       {"query", "-f", dir.path() + "/sub.sql"},
       "failed to read file \"" + dir.path() + "/sub.sql\": ",
       ""},
  };
  // A directory whose name ends in .sql passes the checks on extension and existence and fails
  // only when it is read.
  std::filesystem::create_directory(dir.path() + "/sub.sql");
  flight.list(schema(), {"t1"});
  flight.serve("t1", FlightStream::of(schema(), {}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls add up over the cases, so the count taken here is the index of the request this case
    // sends, or the unchanged total when it must send none.
    const size_t before = fake.calls("QueryRun").size();
    if (c.err.empty()) expectJob();
    auto r = run(c.args);
    if (c.err.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(request(before).sql_query(), c.sql);
    } else {
      EXPECT_EQ(r.status, 1);
      // Only the start is compared, because the message for the directory ends in text from the
      // system.
      EXPECT_THAT(r.err, StartsWith(planning() + kErr + c.err));
      EXPECT_EQ(fake.calls("QueryRun").size(), before);
    }
  }
  // A relative path is shown absolute.
  auto r = run({"query", "-f", "notes.txt"}, {.cwd = dir.path()});
  EXPECT_EQ(r.err, planning() + kErr + "file \"" + dir.path() + "/notes.txt\" is not a .sql file\n");
}

// ---------------------------------------------------------------------------
// Failures.

TEST_F(Queries, FailuresBeforeAnyRow) {
  fakes::fpb::FlightInfo corrupt;
  // The length is given because the literal contains zero bytes, where a plain C string would end:
  // 4 + 4 + 8 bytes make 16.
  corrupt.set_schema(std::string("\xff\xff\xff\xff\x08\x00\x00\x00garbage!", 16));
  // planned must be set in each case, as it is read without a check. An endpoint of "SERVER"
  // stands for the address of that case's own server, which is not known when the table is built.
  struct Case {
    std::string name;
    std::optional<Reply> planned;
    std::vector<StreamStep> events;
    std::optional<fakes::fpb::FlightInfo> info;
    std::string err;  // the error line's text after "ERR "
    // Set when the message ends in text from a library or the system that may vary; otherwise the
    // whole of stderr must match.
    bool prefix = false;
  } cases[] = {
      {"planning refused",
       Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "syntax error near \"selec\""),
       {},
       std::nullopt,
       "syntax error near \"selec\""},
      {"failed job", Reply::ok(queryResponse("q-1")),
       ev::steps({flightStart("", "t"), ev::jobFailure("relation \"t\" does not exist")}), std::nullopt,
       "relation \"t\" does not exist"},
      {"timed-out job", Reply::ok(queryResponse("q-1")), ev::steps({ev::jobTimeout()}), std::nullopt,
       "job timed out: the job exceeded its maximum allowed runtime and was stopped automatically"},
      {"stream without a Flight start event", Reply::ok(queryResponse("q-1")), ev::steps({ev::jobSuccess()}),
       std::nullopt, "flight dial error: the job did not announce a Flight server"},
      {"commander stream fails",
       Reply::ok(queryResponse("q-1")),
       {StreamStep::fail(grpc::StatusCode::INTERNAL, "runner lost")},
       std::nullopt,
       "commander stream error: rpc error: code = Internal desc = runner lost"},
      {"empty listing", Reply::ok(queryResponse("q-1")), ev::steps({flightStart("SERVER", "t"), ev::jobSuccess()}),
       std::nullopt, "flight info recv: EOF"},
      {"corrupt schema", Reply::ok(queryResponse("q-1")), ev::steps({flightStart("SERVER", "t"), ev::jobSuccess()}),
       corrupt, "deserialize schema: ", true},
      {"endpoint refuses TLS", Reply::ok(queryResponse("q-1")),
       ev::steps({flightStart("SERVER", "t", true), ev::jobSuccess()}), std::nullopt,
       "ListFlights: rpc error: code = Unavailable desc = ", true},
      {"nothing listens", Reply::ok(queryResponse("q-1")),
       ev::steps({flightStart("127.0.0.1:1", "t"), ev::jobSuccess()}), std::nullopt,
       "ListFlights: rpc error: code = Unavailable desc = ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFlight server;
    // Without an info the listing is empty, which is what the "flight info recv: EOF" case relies
    // on.
    if (c.info) server.list_raw(*c.info);
    std::vector<StreamStep> events = c.events;
    for (auto& s : events) {
      auto* f = s.message.mutable_runner_event();
      if (f->has_flight_server_start() && f->flight_server_start().endpoint() == "SERVER") {
        f->mutable_flight_server_start()->set_endpoint(server.address());
      }
    }
    fake.expect("QueryRun", *c.planned);
    // A refused plan has no events, and the binary is not expected to subscribe at all.
    if (!events.empty()) fake.expectSubscribeLogs(events);
    // A job that was not seen through is cancelled on the way out.
    if (c.planned->status.ok()) fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
    auto r = run({"query", "select 1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string head = planning() + (c.planned->status.ok() ? running() : "") + kErr + c.err;
    if (c.prefix) {
      EXPECT_THAT(r.err, StartsWith(head));
    } else {
      EXPECT_EQ(r.err, head + "\n");
    }
    // No shutdown is sent when the run fails before a usable schema, even if the server was
    // reached, as with the corrupt one.
    EXPECT_EQ(server.shutdowns(), 0u);
  }
}

TEST_F(Queries, TransferProblemsAfterTheSchema) {
  // A batch message whose body is cut short, a batch claiming more rows than
  // any batch may have, a stream that breaks off, a DoGet that fails: the
  // rows that did arrive are printed, then the failure is reported.
  FlightStream cut = FlightStream::of(schema(), {rows(1, 3), rows(3, 5)});
  // Message 0 is the schema and 1 the first batch, so this shortens the body of rows 3 and 4 to 8
  // bytes. Rows 1 and 2 stay readable and are the ones expected in the table.
  cut.messages[2].mutable_data_body()->resize(8);
  // A column of the null type has no data buffers, so a batch can claim 2^40 rows, about 1.1
  // trillion, in a tiny message. It is put together by hand, without the builder.
  auto nulls = std::make_shared<arrow::Schema>();
  nulls->fields = {arrow::field("n", arrow::nullType())};
  auto huge = std::make_shared<arrow::ArrayData>();
  huge->type = arrow::nullType();
  huge->length = int64_t{1} << 40;
  huge->null_count = huge->length;
  auto hugeBatch = std::make_shared<arrow::RecordBatch>();
  hugeBatch->schema = nulls;
  hugeBatch->num_rows = huge->length;
  hugeBatch->columns = {huge};
  FlightStream broken = FlightStream::of(schema(), {rows(1, 3), rows(3, 5)});
  broken.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "runner went away");
  // Dropping the last message leaves the schema and rows 1 and 2 ahead of the error status.
  broken.messages.pop_back();

  struct Case {
    std::string name;
    FlightStream stream;
    std::shared_ptr<const arrow::Schema> schema;
    std::string table;
    std::string err;
  } cases[] = {
      {"truncated body", cut, schema(), kSchemaTable + rowTable(1, 3), "query results incomplete: DoGet: "},
      {"huge row count", FlightStream::of(nulls, {hugeBatch}), nulls,
       "COLUMN    TYPE    NULLABLE\nn         null    true\n", "query results incomplete: DoGet: "},
      {"stream breaks off", broken, schema(), kSchemaTable + rowTable(1, 3),
       "query results incomplete: DoGet: rpc error: code = Unavailable desc = runner went away"},
      {"DoGet fails", FlightStream::failing(grpc::StatusCode::NOT_FOUND, "ticket expired"), schema(), kSchemaTable,
       "query results incomplete: DoGet: rpc error: code = NotFound desc = ticket expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFlight server;
    server.list(c.schema, {"t1"});
    server.serve("t1", c.stream);
    fake.expect("QueryRun", Reply::ok(queryResponse("q-1")));
    fake.expectSubscribeLogs(ev::steps({flightStart(server.address(), "t"), ev::jobSuccess()}));
    auto r = run({"query", "select 1", "--all-rows"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.table);
    EXPECT_THAT(r.err, StartsWith(planning() + running() + "\n" + kErr + c.err));
    // From the schema on, the server is told to shut down even if the transfer fails, in contrast
    // to the failures before it. The job itself succeeded, so no CancelJob reply is queued.
    EXPECT_EQ(server.shutdowns(), 1u);
  }
}

TEST_F(Queries, FlightServerThatNeverAnswersEndsAtTheClientTimeout) {
  FakeFlight silent;
  // The job reports success, but the listing gets no answer, so only the client's own timeout can
  // end the command.
  silent.hang_listing();
  fake.expect("QueryRun", Reply::ok(queryResponse("q-1")));
  fake.expectSubscribeLogs(ev::steps({flightStart(silent.address(), "t"), ev::jobSuccess()}));
  // The job was not seen through when the time ran out: it is cancelled.
  fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
  auto r = run({"--client-timeout", "2", "query", "select 1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, planning() + running() + kErr +
                       "flight info recv: rpc error: code = DeadlineExceeded desc = context deadline exceeded\n");
}

// ---------------------------------------------------------------------------
// Interrupts.

TEST_F(Queries, InterruptWhileTheJobRunsCancelsIt) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "terminal");
    const size_t before = fake.calls("CancelJob").size();
    fake.expect("QueryRun", Reply::ok(queryResponse("q-7")));
    // After the heartbeat the stream stays open without an end, so the job is still running when
    // the signal comes.
    fake.expectSubscribeLogs({StreamStep::event(ev::heartbeat()), StreamStep::hang()});
    fake.expect("CancelJob", Reply::ok(v2::CancelJobResponse()));
    std::vector<std::string> args = {"query", "select 1"};
    if (json) args.insert(args.begin(), {"-o", "json"});
    // Taken before the binary starts, so that the wait below looks for this round's subscription
    // and not the one from the round before.
    const size_t subscribed = fake.calls("SubscribeLogs").size();
    auto r = run(args, {.during = [&](int pid) {
                   // The signal must not come before the job exists, or there would be nothing to
                   // cancel. A failed ASSERT leaves only this callback, and then no signal is
                   // sent.
                   ASSERT_TRUE(fake.waitForCalls("SubscribeLogs", subscribed + 1, 20s));
                   std::this_thread::sleep_for(200ms);
                   kill(pid, SIGINT);
                   // The second signal must change nothing: one CancelJob and one "Received
                   // interrupt" line are expected for the pair.
                   kill(pid, SIGINT);
                 }});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(fake.calls("CancelJob").size(), before + 1);
    EXPECT_EQ(fake.calls("CancelJob").back().requestAs<v2::CancelJobRequest>().job_id().id(), "q-7");
    // The interrupted call's error mentions the cancellation: nothing is printed for it.
    EXPECT_EQ(r.err, json ? kInf + "Received interrupt, cancelling job\n"
                          : planning() + running("q-7") + kInf + "Received interrupt, cancelling job\n");
    // The table form ends the interrupted line with a newline on stdout; the JSON form prints
    // nothing, so no partial document appears.
    EXPECT_EQ(r.out, json ? "" : "\n");
    EXPECT_TRUE(flight.calls().empty());
  }
}

TEST_F(Queries, InterruptWhileRowsArriveKeepsTheRowsReceived) {
  flight.list(schema(), {"t1", "t2"});
  FlightStream s = FlightStream::of(schema(), {rows(1, 6), rows(6, 11)});
  // The first ticket delivers rows 1 to 10 and then stays open, so the signal arrives in the
  // middle of a transfer.
  s.hang = true;
  flight.serve("t1", s);
  flight.serve("t2", FlightStream::of(schema(), {rows(11, 20)}));
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "terminal");
    expectJob();
    std::vector<std::string> args = {"query", "select 1", "--all-rows"};
    if (json) args.insert(args.begin(), {"-o", "json"});
    const size_t fetched = flight.fetched().size();
    auto r = run(args, {.during = [&](int pid) {
                   // Waits up to 2000 x 10 ms = 20 s for this round's fetch to begin. The extra
                   // half second lets both batches arrive, since exactly ten rows are expected.
                   for (int i = 0; i < 2000 && flight.fetched().size() == fetched; ++i)
                     std::this_thread::sleep_for(10ms);
                   std::this_thread::sleep_for(500ms);
                   kill(pid, SIGINT);
                 }});
    // An interrupt during the transfer counts as success, while one during the job ends with
    // status 1.
    ASSERT_EQ(r.status, 0) << r.err;
    if (json) {
      auto doc = lib::json::parse(r.out);
      ASSERT_TRUE(doc) << r.out;
      EXPECT_EQ((*doc)["results"].size(), 10u);
      EXPECT_EQ(r.err, kInf + "Received interrupt, cancelling job\n");
    } else {
      // The newline from the interrupt stands between the tables because the rows are printed only
      // after the transfer has stopped.
      EXPECT_EQ(r.out, kSchemaTable + "\n" + rowTable(1, 11));
      EXPECT_EQ(r.err, planning() + running() + "\n" + kInf + "Received interrupt, cancelling job\n");
    }
  }
  // The transfer ended, the server was told to shut down; the job had
  // finished and is not cancelled.
  EXPECT_EQ(flight.shutdowns(), 2u);
  // One fetch of t1 per round and none of t2: endpoints are read one after the other, and the
  // interrupt also drops those still waiting.
  EXPECT_EQ(flight.fetched(), (std::vector<std::string>{"t1", "t1"}));
  EXPECT_TRUE(fake.calls("CancelJob").empty());
}

}  // namespace
}  // namespace keldra::e2e
