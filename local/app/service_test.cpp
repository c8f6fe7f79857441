// The assembled service at the protocol level: the commander over gRPC with
// runs, queries (through their Flight servers) and table jobs, as the
// client's commands will call them.
#include "local/app/service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kldr_proto/commander/service/v2/service.grpc.pb.h"
#include "lib/arrow/flight.h"
#include "lib/arrow/text.h"
#include "lib/http/http.h"
#include "local/runner/test_util.h"
#include "local/secrets/test_util.h"

namespace keldra::local {
namespace {

namespace pb = kldr_proto::commander::service::v2;
using namespace std::chrono_literals;

// Runs each test against a real service on its own temporary folder, reached over loopback
// sockets. The client side is a single channel and stub, bound to the commander port of the
// current service, so both are made anew whenever the service is.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kl-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    start();
  }
  void TearDown() override {
    // The service has to be gone before its folder is removed, or it would still hold and write
    // files under a deleted tree.
    service_.reset();
    std::filesystem::remove_all(dir_);
  }
  void start() {
    Options o;
    o.dataDir = dir_ + "/data";
    // Port 0 lets the system pick a free port, so tests can run side by side. The real numbers are
    // read back through commanderPort() and apiPort().
    o.commanderPort = 0;
    o.apiPort = 0;
    auto s = Service::start(o);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    service_ = std::move(*s);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(service_->commanderPort()),
                                   grpc::InsecureChannelCredentials());
    stub_ = pb::V2CommanderService::NewStub(channel_);
  }
  // Simulates a process restart on the same data folder. start() assigns service_ only after the
  // new service is up, so without the reset here two services would have the folder open at once.
  // The channel is dropped too, because the new service may listen on another port.
  void restart() {
    stub_.reset();
    channel_.reset();
    service_.reset();
    start();
  }
  // A gRPC ClientContext serves exactly one call and cannot be copied, hence a new one on the heap
  // each time. The 60 second deadline also covers a whole event stream, so a job that never ends
  // fails the test and does not hang it.
  std::unique_ptr<grpc::ClientContext> ctx(bool withKey = true) {
    auto c = std::make_unique<grpc::ClientContext>();
    if (withKey) c->AddMetadata("authorization", "Bearer " + service_->install().apiKey());
    c->set_deadline(std::chrono::system_clock::now() + 60s);
    return c;
  }
  // Every event of a job, to the end of its stream.
  std::vector<pb::RunnerEvent> events(const std::string& jobId) {
    auto c = ctx();
    pb::SubscribeLogsRequest req;
    req.set_job_id(jobId);
    auto reader = stub_->SubscribeLogs(c.get(), req);
    std::vector<pb::RunnerEvent> out;
    pb::SubscribeLogsResponse r;
    while (reader->Read(&r)) {
      // Heartbeats depend on timing, not on the job. Left in, one could land after the completion
      // event or shift the order the tests compare.
      if (!r.runner_event().has_global_liveliness_heartbeat()) out.push_back(r.runner_event());
    }
    // Read() returning false does not tell a normal end from a broken stream; only the status from
    // Finish() does.
    EXPECT_TRUE(reader->Finish().ok());
    return out;
  }
  // Holds the rule that a job's last event is its completion. On an empty list it records the
  // failures and returns a blank event, since calling back() on an empty vector is undefined; the
  // caller's own check on the outcome then fails as well.
  pb::JobCompleteEvent completion(const std::vector<pb::RunnerEvent>& evs) {
    EXPECT_FALSE(evs.empty());
    EXPECT_TRUE(!evs.empty() && evs.back().has_job_completion());
    return evs.empty() ? pb::JobCompleteEvent() : evs.back().job_completion();
  }
  grpc::Status run(const std::vector<std::pair<std::string, std::string>>& files, pb::CodeSnapshotRunResponse* resp,
                   std::function<void(pb::CodeSnapshotRunRequest&)> adjust = {}) {
    pb::CodeSnapshotRunRequest req;
    req.set_zip_file(testing::makeZip(files));
    req.set_project_id("proj");
    req.set_namespace_("demo");
    // The hook runs after the defaults are set, so a test can replace any of them, including the
    // namespace and the zip bytes themselves.
    if (adjust) adjust(req);
    auto c = ctx();
    return stub_->CodeSnapshotRun(c.get(), req, resp);
  }
  void writeObject(const std::string& rel, const std::string& content) {
    std::filesystem::path p = dir_ + "/data/s3/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  // The outcome of a query job and where its rows are served. Endpoint and token stay empty when
  // no flight_server_start event came, so a test checks done before it calls fetch().
  struct QueryOut {
    pb::JobCompleteEvent done;
    std::string endpoint, token;
    int32_t rows = 0;
  };
  // Runs a query job to its end and collects the outcome. An empty ref or ns leaves the field
  // unset in the request, which is not the same as sending an empty text; the service then applies
  // its own default.
  QueryOut query(const std::string& sql, const std::string& ref = "", const std::string& ns = "") {
    pb::QueryRunRequest req;
    req.set_sql_query(sql);
    if (!ref.empty()) req.set_ref(ref);
    if (!ns.empty()) req.set_namespace_(ns);
    pb::QueryRunResponse resp;
    auto c = ctx();
    auto st = stub_->QueryRun(c.get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    QueryOut out;
    auto evs = events(resp.job_response_common().job_id());
    for (const auto& e : evs) {
      if (e.has_flight_server_start()) {
        out.endpoint = e.flight_server_start().endpoint();
        out.token = e.flight_server_start().magic_token();
        out.rows = e.flight_server_start().num_rows();
      }
    }
    out.done = completion(evs);
    return out;
  }
  // The rows of a query result as text, fetched over Flight with a row limit.
  std::vector<std::vector<std::string>> fetch(const QueryOut& q, const std::string& criteria, bool shutdown = true) {
    lib::arrow::flight::Client client(grpc::CreateChannel(q.endpoint, grpc::InsecureChannelCredentials()));
    auto fctx = lib::Context::background().withMetadata({{"authorization", "Bearer " + q.token}});
    auto list = client.listFlights(fctx, criteria);
    auto info = list->next();
    EXPECT_TRUE(info.has_value() && info->has_value()) << (info ? "" : info.error().text());
    std::vector<std::vector<std::string>> rows;
    // next() has three outcomes: an error, the end of the list, or an item. Both of the first two
    // leave nothing to read, and the expectation above has already recorded the failure.
    if (!info || !*info) return rows;
    for (const auto& ep : (*info)->endpoint()) {
      auto reader = client.doGet(fctx, ep.ticket().ticket());
      // open() hands back an error if there is one, so a false value means that the stream was
      // opened.
      EXPECT_FALSE(reader->open());
      while (true) {
        auto b = reader->next();
        EXPECT_TRUE(b.has_value());
        // An error and the normal end both leave the loop; the expectation before it tells them
        // apart. Without the first half of the test, an error would be dereferenced.
        if (!b || !*b) break;
        for (int64_t r = 0; r < (*b)->num_rows; ++r) {
          std::vector<std::string> row;
          for (const auto& col : (*b)->columns) row.push_back(lib::arrow::cellText(*col, r));
          rows.push_back(std::move(row));
        }
      }
    }
    // The result server keeps running after a read, so a test that wants to fetch the same result
    // twice passes false the first time. The action's answer is read so that the request has
    // reached the server before this returns.
    if (shutdown) {
      auto act = client.doAction(fctx, "shutdown", "");
      auto res = act->next();
      EXPECT_TRUE(res.has_value());
    }
    return rows;
  }

  std::string dir_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::V2CommanderService::Stub> stub_;
};

TEST_F(ServiceTest, CallsWithoutTheKeyAreUnauthenticated) {
  for (bool withKey : {false, true}) {
    SCOPED_TRACE(withKey);
    // Both rounds start without the real key: the first sends no authorization at all, the second
    // a wrong bearer token. Each must get the same status.
    auto c = ctx(false);
    if (withKey) c->AddMetadata("authorization", "Bearer wrong");
    pb::GetJobsResponse resp;
    auto st = stub_->GetJobs(c.get(), pb::GetJobsRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  pb::GetKeldraInfoResponse info;
  auto c = ctx();
  ASSERT_TRUE(stub_->GetKeldraInfo(c.get(), pb::GetKeldraInfoRequest(), &info).ok());
  EXPECT_TRUE(info.organization_info().default_parameter_secret_public_key().starts_with("-----BEGIN PUBLIC KEY"));
  EXPECT_EQ(info.runners_size(), 1);
}

TEST_F(ServiceTest, ARunBuildsTheModelsInDependencyOrderWithItsParameters) {
  pb::GetKeldraInfoResponse info;
  auto ic = ctx();
  ASSERT_TRUE(stub_->GetKeldraInfo(ic.get(), pb::GetKeldraInfoRequest(), &info).ok());
  // The plaintext is the project id, "=", and the value. Only "pepper" shows up in the result, so
  // the prefix is taken off on the way; "proj" is also the project id that run() sends.
  const std::string secret =
      testing::encryptLikeAClient(info.organization_info().default_parameter_secret_public_key(), "proj=pepper");
  pb::CodeSnapshotRunResponse resp;
  // The files are listed against their dependency order, so a pass shows that the order comes from
  // the SQL. With min_amount 10, bob's row of 5 is dropped and ada's 25.5 stays; the salt gives
  // the tag "pepper-ada", and totals therefore holds one row. References work both bare (raw) and
  // with the namespace (demo.big).
  auto st = run(
      {
          {"totals.sql", "SELECT customer, sum(amount) AS total, max(tag) AS tag FROM demo.big GROUP BY customer"},
          {"big.sql", "SELECT *, :salt || '-' || customer AS tag FROM raw WHERE amount >= :min_amount"},
          {"raw.sql", "SELECT 1 AS id, 'ada' AS customer, 25.5 AS amount UNION ALL SELECT 2, 'bob', 5"},
          {"enrich.py", "print(1)"},
          {"keldra_project.yml", "project: {id: proj}"},
      },
      &resp, [&](pb::CodeSnapshotRunRequest& r) {
        auto* p = r.add_parameters();
        p->set_name("min_amount");
        p->mutable_int_value()->set_value(10);
        auto* s = r.add_parameters();
        s->set_name("salt");
        s->mutable_secret_value()->set_value(secret);
        s->mutable_secret_value()->set_key(info.organization_info().default_parameter_secret_key());
      });
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.dag_ascii(), "enrich (python, skipped)\nraw\nbig <- raw\ntotals <- big");
  ASSERT_GE(resp.job_response_common().logs_size(), 2);
  EXPECT_EQ(resp.job_response_common().logs(1).file().path(), "/enrich.py");
  auto evs = events(resp.job_response_common().job_id());
  std::vector<std::string> order;
  for (const auto& e : evs) {
    if (e.has_task_completion()) {
      const auto& t = e.task_completion();
      order.push_back(t.task_name() + (t.has_success() ? ":ok" : t.has_skipped() ? ":skipped" : ":other"));
    }
  }
  // Five tasks come from four model files: the checkout is a task of its own, and the Python model
  // still gets a completion event, marked as skipped. The .yml file is no model and yields none.
  EXPECT_EQ(order, (std::vector<std::string>{"checkout main:ok", "enrich:skipped", "raw:ok", "big:ok", "totals:ok"}));
  EXPECT_TRUE(completion(evs).has_success());
  for (const auto& e : evs) {
    // The secret reaches the tables the model made (and so their previews), nothing else.
    bool preview = e.has_task_completion() && e.task_completion().success().runtime_table_preview_size() > 0;
    // DebugString() prints the event's fields as text, so this one search covers log lines,
    // messages and task names alike.
    if (!preview) {
      EXPECT_EQ(e.DebugString().find("pepper"), std::string::npos) << e.DebugString();
    }
    if (e.has_task_completion() && e.task_completion().task_name() == "raw") {
      const auto& p = e.task_completion().success().runtime_table_preview(0);
      EXPECT_EQ(p.table_name(), "demo.raw");
      // Columns count from 0 in SELECT order: id, customer, amount. The amounts 25.5 and 5 mix a
      // fraction and a whole number, and the column must still come out as double.
      EXPECT_EQ(p.columns(2).column_name(), "amount");
      EXPECT_EQ(p.columns(2).column_type(), "double");
    }
  }
  auto q = query("SELECT customer, total, tag FROM demo.totals");
  ASSERT_TRUE(q.done.has_success()) << q.done.DebugString();
  EXPECT_EQ(fetch(q, R"({"max_rows":null})"), (std::vector<std::vector<std::string>>{{"ada", "25.5", "pepper-ada"}}));
}

// These faults are found before a job exists, so they come back as the status of the
// CodeSnapshotRun call itself. Faults met while a model runs arrive in the job's completion event
// instead.
TEST_F(ServiceTest, PlanningRefusesWhatCannotRun) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::function<void(pb::CodeSnapshotRunRequest&)> adjust;
    grpc::StatusCode code;
    std::string message;
  };
  // The cycle case names one model bare and another as demo.c. Both must resolve to models of the
  // snapshot, as run() sets the namespace demo, or the path a -> b -> c -> a would not close. The
  // last case lists no files because its hook overwrites the archive.
  const Case cases[] = {
      {"cycle",
       {{"a.sql", "SELECT * FROM b"}, {"b.sql", "SELECT * FROM demo.c"}, {"c.sql", "SELECT * FROM a"}},
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "the models form a cycle: a -> b -> c -> a"},
      {"bad model name",
       {{"my-model.sql", "SELECT 1"}},
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "model file \"my-model.sql\": a model's file name is its table's name, so it must be a plain name (letters, "
       "digits and \"_\", starting with a letter or \"_\")"},
      {"no models",
       {{"README.md", "hi"}},
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "the snapshot holds no model: no .sql or .py file at its top level"},
      {"empty model",
       {{"a.sql", "-- nothing\n"}},
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "model file \"a.sql\" holds no SQL"},
      {"unknown ref",
       {{"a.sql", "SELECT 1"}},
       [](auto& r) { r.set_ref("nope"); },
       grpc::StatusCode::NOT_FOUND,
       "ref \"nope\" not found"},
      {"transaction word",
       {{"a.sql", "SELECT 1"}},
       [](auto& r) { r.set_transaction("maybe"); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "transaction must be on or off, not \"maybe\""},
      {"namespace",
       {{"a.sql", "SELECT 1"}},
       [](auto& r) { r.set_namespace_("a;b"); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "invalid namespace name \"a;b\": use letters, digits and \"_\", starting with a letter or \"_\" (at most 128 "
       "characters)"},
      {"not a zip",
       {},
       [](auto& r) { r.set_zip_file("garbage"); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "the snapshot is not a readable zip archive: too short"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    pb::CodeSnapshotRunResponse resp;
    auto st = run(cs.files, &resp, cs.adjust);
    EXPECT_EQ(st.error_code(), cs.code);
    EXPECT_EQ(st.error_message(), cs.message);
  }
}

TEST_F(ServiceTest, TransactionModeWritesAllTablesInOneCommitOrNone) {
  // Models a and b succeed before c fails on a table that does not exist, so at the time of the
  // failure there is finished work to keep or to discard.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"a.sql", "SELECT 1 AS x"}, {"b.sql", "SELECT x + 1 AS y FROM a"}, {"c.sql", "SELECT * FROM b JOIN missing"}};
  for (const char* mode : {"on", "off"}) {
    SCOPED_TRACE(mode);
    pb::CodeSnapshotRunResponse resp;
    ASSERT_TRUE(run(failing, &resp, [&](auto& r) {
                  r.set_transaction(mode);
                  // Each mode writes to its own namespace. Sharing one would let the tables left
                  // by "off" hide what "on" did, or the other way round.
                  r.set_namespace_(std::string("ns_") + mode);
                }).ok());
    auto done = completion(events(resp.job_response_common().job_id()));
    EXPECT_EQ(done.failure().error_message(), "model \"c\" failed: no such table: missing");
  }
  // With the transaction on, even the finished table a is absent after the failure. With it off, b
  // stays readable and holds 1 + 1 = 2.
  auto on = query("SELECT * FROM ns_on.a");
  EXPECT_EQ(on.done.failure().error_message(), "table \"ns_on.a\" not found in ref \"main\"");
  auto off = query("SELECT y FROM ns_off.b");
  ASSERT_TRUE(off.done.has_success());
  EXPECT_EQ(fetch(off, ""), (std::vector<std::vector<std::string>>{{"2"}}));

  pb::CodeSnapshotRunResponse resp;
  ASSERT_TRUE(run({{"a.sql", "SELECT 1 AS x"}, {"b.sql", "SELECT x FROM a"}}, &resp, [](auto& r) {
                r.set_transaction("on");
              }).ok());
  ASSERT_TRUE(completion(events(resp.job_response_common().job_id())).has_success());
  auto c = ctx();
  pb::GetJobsResponse jobs;
  ASSERT_TRUE(stub_->GetJobs(c.get(), pb::GetJobsRequest(), &jobs).ok());
  // The first job of this test failed, so SUCCEEDED at index 0 also shows that the list does not
  // start with the oldest job.
  EXPECT_EQ(jobs.jobs(0).human_readable_status(), "SUCCEEDED");
}

TEST_F(ServiceTest, ADryRunChecksEveryModelAndWritesNothing) {
  pb::CodeSnapshotRunResponse resp;
  // Model b reads demo.a, which exists only as a model of this snapshot. The check has to give b
  // the columns of a without leaving a table behind, and the query below confirms that none is
  // left.
  ASSERT_TRUE(run({{"a.sql", "SELECT 1 AS x"}, {"b.sql", "SELECT x FROM demo.a"}}, &resp, [](auto& r) {
                r.set_dry_run(pb::JOB_REQUEST_OPTIONAL_BOOL_TRUE);
              }).ok());
  EXPECT_TRUE(resp.dry_run());
  EXPECT_EQ(completion(events(resp.job_response_common().job_id())).success().msg(), "dry run: 2 models checked");
  EXPECT_FALSE(query("SELECT * FROM demo.a").done.has_success());
  // The same pair with a column that a does not have: the dry run must report it just as a real
  // run would, naming the model that failed.
  ASSERT_TRUE(run({{"a.sql", "SELECT 1 AS x"}, {"b.sql", "SELECT nope FROM demo.a"}}, &resp, [](auto& r) {
                r.set_dry_run(pb::JOB_REQUEST_OPTIONAL_BOOL_TRUE);
              }).ok());
  EXPECT_EQ(completion(events(resp.job_response_common().job_id())).failure().error_message(),
            "model \"b\" failed: no such column: nope");
}

TEST_F(ServiceTest, QueriesRunReadOnlyAndServeTheirResultOverFlight) {
  pb::CodeSnapshotRunResponse resp;
  ASSERT_TRUE(run({{"nums.sql",
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                    "SELECT i, i * 0.5 AS half, 'row ' || i AS label, i % 2 = 0 AS even FROM n"}},
                  &resp)
                  .ok());
  ASSERT_TRUE(completion(events(resp.job_response_common().job_id())).has_success());

  // The bare name nums is found only through the namespace sent with the request. The later cases
  // write demo.nums because they send none.
  auto q = query("SELECT i, half, label FROM nums ORDER BY i", "main", "demo");
  ASSERT_TRUE(q.done.has_success()) << q.done.DebugString();
  EXPECT_EQ(q.rows, 100000);
  // The row limit belongs to the fetch and not to the query: q.rows already reports 100000, and
  // this read stops at 3. The server is left up for the full read that follows, where null means
  // no limit.
  auto first = fetch(q, R"({"max_rows":3})", false);
  EXPECT_EQ(first,
            (std::vector<std::vector<std::string>>{{"1", "0.5", "row 1"}, {"2", "1", "row 2"}, {"3", "1.5", "row 3"}}));
  auto all = fetch(q, R"({"max_rows":null})");
  ASSERT_EQ(all.size(), 100000u);
  EXPECT_EQ(all.back()[2], "row 100000");
  // After the shutdown action the server is gone.
  lib::arrow::flight::Client gone(grpc::CreateChannel(q.endpoint, grpc::InsecureChannelCredentials()));
  auto gctx = lib::Context::background().withMetadata({{"authorization", "Bearer " + q.token}}).withTimeout(3s);
  // Gives the server time to go down after it has answered the shutdown action. The timeout on the
  // context keeps the probe from hanging if nothing answers.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(gone.listFlights(gctx, "")->next().has_value());

  auto other = query("SELECT 1 AS one");
  lib::arrow::flight::Client client(grpc::CreateChannel(other.endpoint, grpc::InsecureChannelCredentials()));
  // Each result server has its own token: the one from the earlier query must not open this one,
  // although both were issued by the same service to the same client.
  auto wrong = lib::Context::background().withMetadata({{"authorization", "Bearer " + q.token}});
  auto refused = client.listFlights(wrong, "")->next();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("Unauthenticated"), std::string::npos) << refused.error().text();

  // An external table is in the catalog but its data is not here.
  lib::http::Request reg;
  // The HTTP side takes the same API key as the commander. Registering records a name and a
  // metadata location in the catalog; no such file was written, and the call must still succeed.
  reg.method = "POST";
  reg.url = "http://127.0.0.1:" + std::to_string(service_->apiPort()) + "/iceberg/v1/main/namespaces/lake/register";
  reg.headers = {{"Authorization", "Bearer " + service_->install().apiKey()}};
  reg.body = R"({"metadata-location":"s3://lake/events/metadata/v1.json","name":"events"})";
  auto registered = lib::http::send(lib::Context::background(), reg);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->status, 200) << registered->body;
  // Closes the kept-alive connection here, so that none stays open to a service that is destroyed
  // at the end of the test.
  lib::http::closeIdleConnections();

  struct Case {
    std::string sql, error;
  };
  // The statement count is judged before the kind of statement: a SELECT followed by a DROP is
  // refused for holding two statements, while a lone DELETE is refused for not being a SELECT. The
  // sqlite_master text is SQLite's own wording for a denied column read.
  const Case cases[] = {
      {"SELECT count(*) FROM lake.events",
       "table \"lake.events\" is an external table: external data is not available "
       "locally"},
      {"DELETE FROM demo.nums", "only a SELECT statement can run here"},
      {"SELECT 1; SELECT 2", "the SQL must hold exactly one statement"},
      {"ATTACH DATABASE '/tmp/x' AS x", "only a SELECT statement can run here"},
      {"PRAGMA table_info(nums)", "only a SELECT statement can run here"},
      {"SELECT * FROM sqlite_master", "access to sqlite_master.type is prohibited"},
      {"SELECT * FROM demo.nope", "table \"demo.nope\" not found in ref \"main\""},
      {"SELECT nope(", "incomplete input"},
      {"select * from demo.nums; drop table x", "the SQL must hold exactly one statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // query() expects the call itself to succeed, so each of these refusals has to arrive as a
    // failed job.
    EXPECT_EQ(query(c.sql).done.failure().error_message(), c.error);
  }
}

TEST_F(ServiceTest, TablesArePlannedAppliedAndImportedFromLocalObjects) {
  // The empty amount for bob must become null without spoiling the type: 10.5, nothing and 7 still
  // make a double column. The two files together give three rows.
  writeObject("demo/orders/2024-01.csv", "id,customer,amount,paid\n1,ada,10.5,true\n2,bob,,false\n");
  writeObject("demo/orders/2024-02.csv", "id,customer,amount,paid\n3,cyd,7,true\n");
  writeObject("demo/odd/a.csv", "id,name\n1,x\n");
  writeObject("demo/odd/b.csv", "id,other\n1,y\n");
  writeObject("demo/pq/a.parquet", "PAR1");

  auto plan = [&](const std::string& search, const std::string& table) {
    pb::TableCreatePlanRequest req;
    req.set_table_name(table);
    req.set_namespace_("sales");
    req.set_search_string(search);
    pb::TableCreatePlanResponse resp;
    auto c = ctx();
    auto st = stub_->TableCreatePlan(c.get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // Stays blank if no done event arrives. Its success is then false and its message empty, so
    // the checks in the callers fail.
    pb::TableCreatePlanDoneEvent done;
    for (const auto& e : events(resp.job_response_common().job_id())) {
      if (e.has_table_create_plan_done_event()) done = e.table_create_plan_done_event();
    }
    return done;
  };
  auto p = plan("s3://demo/orders/*.csv", "orders");
  ASSERT_TRUE(p.success()) << p.error_message();
  EXPECT_TRUE(p.can_auto_apply());
  EXPECT_EQ(p.files_to_be_imported_size(), 2);
  EXPECT_NE(p.plan_as_yaml().find("{name: id, type: long, required: false}"), std::string::npos) << p.plan_as_yaml();
  EXPECT_NE(p.plan_as_yaml().find("{name: amount, type: double, required: false}"), std::string::npos);
  EXPECT_NE(p.plan_as_yaml().find("{name: paid, type: boolean, required: false}"), std::string::npos);

  // The second file's columns differ from the first's. That is no error of planning: the plan is
  // still written, with the conflict named in it, but may not be applied automatically, and
  // applying it anyway is refused further down.
  auto odd = plan("s3://demo/odd/*.csv", "odd");
  EXPECT_FALSE(odd.can_auto_apply());
  EXPECT_NE(odd.plan_as_yaml().find("s3://demo/odd/b.csv has the columns [id, other]; s3://demo/odd/a.csv has [id, "
                                    "name]"),
            std::string::npos)
      << odd.plan_as_yaml();
  auto pq = plan("s3://demo/pq/*", "pq");
  EXPECT_FALSE(pq.success());
  EXPECT_EQ(pq.error_message(),
            "Parquet files are not supported locally: s3://demo/pq/a.parquet (keldra-local reads .csv and .tsv files)");
  EXPECT_EQ(plan("s3://demo/none/*.csv", "x").error_message(), "no files match \"s3://demo/none/*.csv\"");

  auto apply = [&](const std::string& yaml) {
    pb::TableCreatePlanApplyRequest req;
    req.set_plan_yaml(yaml);
    pb::TableCreatePlanApplyResponse resp;
    auto c = ctx();
    auto st = stub_->TableCreatePlanApply(c.get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    pb::ApplyPlanDoneEvent done;
    for (const auto& e : events(resp.job_response_common().job_id())) {
      if (e.has_apply_plan_done()) done = e.apply_plan_done();
    }
    return done;
  };
  // Applying needs nothing but the YAML text, so the plan from the earlier job goes back
  // unchanged. Sent a second time, it must fail because the table now exists.
  auto applied = apply(p.plan_as_yaml());
  ASSERT_TRUE(applied.success()) << applied.error_message();
  EXPECT_NE(apply(odd.plan_as_yaml()).error_message().find("the plan lists conflicts"), std::string::npos);
  EXPECT_EQ(apply(p.plan_as_yaml()).error_message(), "table \"sales.orders\" already exists in branch \"main\"");

  auto q = query("SELECT id, customer, amount, paid FROM sales.orders ORDER BY id");
  ASSERT_TRUE(q.done.has_success()) << q.done.DebugString();
  EXPECT_EQ(fetch(q, ""),
            (std::vector<std::vector<std::string>>{
                {"1", "ada", "10.5", "true"}, {"2", "bob", "(null)", "false"}, {"3", "cyd", "7", "true"}}));

  // The columns stand in reverse order, so the import has to go by the header names. Taken by
  // position, "false" would land in the long column id.
  writeObject("demo/more/2024-03.csv", "paid,amount,customer,id\nfalse,1,dan,4\n");
  auto import = [&](const std::string& search) {
    pb::TableDataImportRequest req;
    req.set_table_name("orders");
    req.set_namespace_("sales");
    req.set_search_string(search);
    pb::TableDataImportResponse resp;
    auto c = ctx();
    auto st = stub_->TableDataImport(c.get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return completion(events(resp.job_response_common().job_id()));
  };
  EXPECT_EQ(import("s3://demo/more/*.csv").success().msg(), "imported 1 rows from 1 files into sales.orders");
  // The same search again adds nothing, since files already imported into the table are
  // remembered.
  EXPECT_EQ(import("s3://demo/more/*.csv").success().msg(), "nothing to import: every file was imported before");
  writeObject("demo/bad/x.csv", "id,customer,amount,paid\nnot-a-number,eve,1,true\n");
  EXPECT_EQ(import("s3://demo/bad/x.csv").failure().error_message(),
            "s3://demo/bad/x.csv: line 2, column \"id\": \"not-a-number\" is not a long");
  auto count = query("SELECT count(*) AS n FROM sales.orders");
  EXPECT_TRUE(count.done.has_success()) << count.done.DebugString();
  // Three rows from the plan and one from the import. The repeated and the failed import must both
  // have added none.
  EXPECT_EQ(fetch(count, ""), (std::vector<std::vector<std::string>>{{"4"}}));
}

TEST_F(ServiceTest, ACancelledJobEndsAsAbortedAndARestartKeepsEverything) {
  pb::CodeSnapshotRunResponse resp;
  // Counting to two billion takes far longer than the test does, so the job is still running when
  // the cancel arrives.
  ASSERT_TRUE(run({{"slow.sql",
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) "
                    "SELECT count(*) AS c FROM n"}},
                  &resp)
                  .ok());
  const std::string id = resp.job_response_common().job_id();
  std::vector<pb::RunnerEvent> evs;
  // events() blocks until the stream ends, so it needs a thread of its own. evs belongs to that
  // thread until join(), and is read only after it.
  std::thread follower([&] { evs = events(id); });
  std::this_thread::sleep_for(300ms);
  pb::CancelJobRequest cancel;
  cancel.mutable_job_id()->set_id(id);
  pb::CancelJobResponse cresp;
  auto c = ctx();
  ASSERT_TRUE(stub_->CancelJob(c.get(), cancel, &cresp).ok());
  EXPECT_EQ(cresp.status(), pb::CancelJobResponse::CANCEL_STATUS_SUCCESS);
  follower.join();
  EXPECT_TRUE(completion(evs).has_cancellation()) << completion(evs).DebugString();

  // What follows must come from the data folder: the job's state, its kind and its whole event
  // stream, which can still be followed to its completion after the restart. ctx() takes the key
  // from the new service.
  restart();
  pb::GetJobsRequest req;
  req.add_job_ids(id);
  pb::GetJobsResponse jobs;
  auto c2 = ctx();
  ASSERT_TRUE(stub_->GetJobs(c2.get(), req, &jobs).ok());
  ASSERT_EQ(jobs.jobs_size(), 1);
  EXPECT_EQ(jobs.jobs(0).status(), pb::JOB_STATE_TYPE_ABORT);
  EXPECT_EQ(jobs.jobs(0).kind(), "CodeSnapshotRun");
  EXPECT_TRUE(completion(events(id)).has_cancellation());
  pb::GetLogsRequest logs;
  // The first 8 characters of a job id are enough to find the job; an id that matches none gives
  // NOT_FOUND.
  logs.set_job_id(id.substr(0, 8));
  pb::GetLogsResponse lresp;
  auto c3 = ctx();
  ASSERT_TRUE(stub_->GetLogs(c3.get(), logs, &lresp).ok());
  EXPECT_TRUE(lresp.events(lresp.events_size() - 1).has_job_completion());
  logs.set_job_id("zzz");
  auto c4 = ctx();
  EXPECT_EQ(stub_->GetLogs(c4.get(), logs, &lresp).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(ServiceTest, StoppingEndsRunningJobsAndEveryFollowerGetsTheirEnd) {
  pb::CodeSnapshotRunResponse resp;
  ASSERT_TRUE(run({{"slow.sql",
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) "
                    "SELECT count(*) AS c FROM n"}},
                  &resp)
                  .ok());
  const std::string id = resp.job_response_common().job_id();
  // Several followers, each attached (holding a first event) before the
  // service stops, so that some are between two events when it does.
  constexpr int kFollowers = 6;
  std::atomic<int> attached{0};
  // Sized before the threads start, and each thread writes only to its own index, so the vectors
  // need no lock.
  std::vector<std::vector<pb::RunnerEvent>> got(kFollowers);
  std::vector<grpc::Status> ends(kFollowers);
  std::vector<std::thread> followers;
  for (int f = 0; f < kFollowers; ++f) {
    // f is captured by value because the loop changes it while the threads are starting; the rest
    // is shared by reference and outlives them through the joins below.
    followers.emplace_back([&, f] {
      auto c = ctx();
      pb::SubscribeLogsRequest req;
      req.set_job_id(id);
      auto reader = stub_->SubscribeLogs(c.get(), req);
      pb::SubscribeLogsResponse r;
      bool first = true;
      while (reader->Read(&r)) {
        if (first) ++attached;
        first = false;
        if (!r.runner_event().has_global_liveliness_heartbeat()) got[f].push_back(r.runner_event());
      }
      // Counts a follower whose stream ended without an event too. Otherwise the wait below would
      // sit out its full time before the real failure showed.
      if (first) ++attached;
      ends[f] = reader->Finish();
    });
  }
  // Waits at most 2400 times 25 ms, which is 60 seconds, the same as the deadline of the calls.
  for (int i = 0; i < 2400 && attached.load() < kFollowers; ++i) std::this_thread::sleep_for(25ms);
  // Calls stop() and keeps the object, since the followers' streams have to be served to their end
  // while it runs. TearDown destroys the service later, which is fine because stop() may be
  // repeated.
  service_->stop();
  for (auto& t : followers) t.join();
  for (int f = 0; f < kFollowers; ++f) {
    SCOPED_TRACE("follower " + std::to_string(f));
    EXPECT_TRUE(ends[f].ok()) << ends[f].error_message();
    const pb::JobCompleteEvent done = completion(got[f]);
    ASSERT_TRUE(done.has_cancellation()) << done.DebugString();
    // The reason sets a job ended by the stop apart from one that a client cancelled.
    EXPECT_EQ(done.cancellation().reason(), "keldra-local stopped");
  }
}

}  // namespace
}  // namespace keldra::local
