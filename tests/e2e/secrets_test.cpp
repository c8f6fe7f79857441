// The API key and a secret parameter's value never leave the places meant to
// hold them. Every command that can carry them runs with --debug --verbose and
// exports its spans to a collector; the key and the value are then looked for
// in standard output and errors, in every exported span (raw request bytes
// and headers) and in every file the runs left in HOME, TMPDIR and the
// project. Only the configuration file may hold the key, and it is 0600.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kldr_proto/commander/service/v2/cancel_job.pb.h"
#include "kldr_proto/commander/service/v2/code_snapshot_re_run.pb.h"
#include "kldr_proto/commander/service/v2/code_snapshot_run.pb.h"
#include "kldr_proto/commander/service/v2/get_jobs.pb.h"
#include "kldr_proto/commander/service/v2/get_logs.pb.h"
#include "kldr_proto/commander/service/v2/keldra_info.pb.h"
#include "kldr_proto/commander/service/v2/query_run.pb.h"
#include "kldr_proto/commander/service/v2/table_create_plan.pb.h"
#include "kldr_proto/commander/service/v2/table_create_plan_apply.pb.h"
#include "kldr_proto/commander/service/v2/table_data_import.pb.h"
#include "lib/arrow/builder.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/rsa_keys.h"
#include "tests/fakes/fake_catalog.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/fake_flight.h"
#include "tests/fakes/fake_otlp.h"
#include "tests/fakes/run_events.h"
#include "tests/support/local_catalog.h"

namespace keldra::e2e {
namespace {

namespace v2 = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;
namespace arrow = lib::arrow;
using fakes::CommanderCall;
using fakes::Reply;
using fakes::StreamStep;
using namespace std::chrono_literals;

// Runs a long list of commands one after another in one home directory, against fakes that answer
// with canned successes, and gathers each sighting of two marker strings into one report that must
// stay empty. The commands build on each other: the first stores the key that later ones send, and
// a parameter saved midway feeds a later run. Once they are done, the test shows that the key and
// the encrypted value did reach the services, so an empty report cannot come from secrets that
// were never used. Only then are the exported spans and the files left on disk searched.
const std::string kAPIKey = "kl-SECRET-API-KEY-1234";
const std::string kSecretValue = "SECRET-PARAM-VALUE-5678";

// Where `needle` occurs in `hay`, as "<what>: ...context..."; "" when nowhere.
std::string findIn(const std::string& what, const std::string& hay, const std::string& needle) {
  // Only the first hit is reported. That is enough, because the callers just append the result to
  // a report that has to be empty.
  const size_t at = hay.find(needle);
  if (at == std::string::npos) return "";
  // Shows up to 80 bytes on each side. A hit at 200 for the 22-byte key starts at 120 and takes
  // 182 bytes, ending 80 after the key. A hit at 30 starts at 0, since 30 - 80 would wrap around
  // in size_t.
  const size_t from = at < 80 ? 0 : at - 80;
  return what + ": ..." + hay.substr(from, needle.size() + 160) + "...\n";
}

std::string readAll(const std::filesystem::path& p) {
  // Binary mode and the string stream keep zero bytes, so files that are not text are searched to
  // their end. A file that cannot be opened gives "", which makes the later check that the
  // configuration holds the key fail.
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Fits the responses that carry a job_response_common. The id given here also picks the event
// stream, because the SubscribeLogs handler below branches on it.
template <class Resp>
Resp submitted(const std::string& jobID) {
  Resp r;
  r.mutable_job_response_common()->set_job_id(jobID);
  return r;
}

TEST(Secrets, NeverLeaveTheirPlaces) {
  // The client is handed the public half through GetKeldraInfo. The private half stays in the test
  // and decrypts what the client sent.
  TestRsaKey rsa;
  fakes::FakeOtlp otlp;
  fakes::FakeCatalog catalog;
  testing_support::LocalCatalog local;
  local.serve(catalog);
  local.addTable("main", "sales", "orders");
  local.addBranch("dev");
  local.addTable("dev", "sales", "events");

  fakes::FakeFlight flight;
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = {arrow::field("id", arrow::int64(), false)};
  arrow::ArrayBuilder ids(arrow::int64());
  ids.appendInt(1);
  flight.list(schema, {"t1"});
  flight.serve("t1", fakes::FlightStream::of(schema, {*arrow::makeBatch(schema, {*ids.finish()})}));

  fakes::FakeCommander fake;
  v2::GetKeldraInfoResponse info;
  info.mutable_user_info()->set_first_name("Ada");
  info.mutable_organization_info()->set_default_parameter_secret_key("org-key-7");
  info.mutable_organization_info()->set_default_parameter_secret_public_key(rsa.publicPem());
  fake.on("GetKeldraInfo", [&](const CommanderCall&) { return Reply::ok(info); });
  fake.on("CodeSnapshotRun",
          [](const CommanderCall&) { return Reply::ok(submitted<v2::CodeSnapshotRunResponse>("j-run")); });
  fake.on("CodeSnapshotReRun",
          [](const CommanderCall&) { return Reply::ok(submitted<v2::CodeSnapshotReRunResponse>("j-rerun")); });
  fake.on("QueryRun", [](const CommanderCall&) { return Reply::ok(submitted<v2::QueryRunResponse>("j-query")); });
  fake.on("TableCreatePlan",
          [](const CommanderCall&) { return Reply::ok(submitted<v2::TableCreatePlanResponse>("j-plan")); });
  fake.on("TableCreatePlanApply",
          [](const CommanderCall&) { return Reply::ok(submitted<v2::TableCreatePlanApplyResponse>("j-apply")); });
  fake.on("TableDataImport",
          [](const CommanderCall&) { return Reply::ok(submitted<v2::TableDataImportResponse>("j-import")); });
  fake.on("GetJobs", [](const CommanderCall&) {
    v2::GetJobsResponse r;
    auto* j = r.add_jobs();
    j->set_id("j-run");
    j->set_status(v2::JOB_STATE_TYPE_ABORT);
    return Reply::ok(r);
  });
  fake.on("GetLogs", [](const CommanderCall&) {
    v2::GetLogsResponse r;
    r.add_events()->mutable_runtime_user_log()->set_msg("hello");
    return Reply::ok(r);
  });
  fake.on("CancelJob", [](const CommanderCall&) { return Reply::ok(v2::CancelJobResponse()); });
  // Used twice: the j-plan job reports it as its result, and it is written to plan.yaml as the
  // input of create-plan-apply.
  const std::string plan =
      "table_name: orders\nnamespace: sales\nbranch_name: dev\nfiles:\n  - s3://bucket/a.parquet\n";
  // Chooses the events by job id: the query needs a Flight address to fetch rows from, the plan
  // and apply jobs need their own done events, and the remaining jobs just succeed. The handler
  // captures by reference, so flight and plan must outlive the commands.
  fake.onSubscribeLogs([&](const CommanderCall& call) -> std::vector<StreamStep> {
    const std::string job = call.requestAs<v2::SubscribeLogsRequest>().job_id();
    v2::RunnerEvent done;
    if (job == "j-query") {
      v2::RunnerEvent start;
      start.mutable_flight_server_start()->set_endpoint(flight.address());
      start.mutable_flight_server_start()->set_magic_token("tok");
      return ev::steps({start, ev::jobSuccess()});
    }
    if (job == "j-plan") {
      auto* d = done.mutable_table_create_plan_done_event();
      d->set_plan_as_yaml(plan);
      d->set_success(true);
      return ev::steps({ev::heartbeat(), done});
    }
    if (job == "j-apply") {
      done.mutable_apply_plan_done()->set_success(true);
      return ev::steps({done});
    }
    return ev::steps({ev::heartbeat(), ev::jobSuccess()});
  });

  Machine m;
  TempDir tmp, project, work;
  // Telemetry is switched on here, because the exported spans are part of what is searched. TMPDIR
  // points to a directory of the test's own, so leftovers there can be walked at the end.
  m.env = {
      {"KELDRA_API_ENDPOINT", "http://" + fake.address()},
      {"KELDRA_CATALOG_ENDPOINT", catalog.baseURL()},
      {"KELDRA_ICEBERG_ENDPOINT", catalog.icebergURL()},
      {"OTEL_SDK_DISABLED", "false"},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", otlp.grpcEndpoint()},
      {"OTEL_EXPORTER_OTLP_INSECURE", "true"},
      {"TMPDIR", tmp.path()},
  };
  // The parameter is required and has no default yet. "parameter set" adds one, and the later run
  // without --param depends on it.
  project.write("keldra_project.yml",
                "project:\n  id: proj-1\n  name: Demo\nparameters:\n  token:\n    type: secret\n    required: true\n");
  project.write("model.sql", "select 1\n");
  work.write("plan.yaml", plan, 0600);

  const std::string p = project.path();
  // The order matters. No configuration is written beforehand, so the api_key command must come
  // first. The branch feature is created, renamed and then removed, and the token is stored before
  // the run that does not pass it.
  const std::vector<std::vector<std::string>> commands = {
      {"config", "set", "api_key", kAPIKey},
      {"config", "set", "active_branch", "main"},
      {"config", "get"},
      {"config", "get", "--all"},
      {"info"},
      {"branch", "ls", "--all-zones"},
      {"branch", "create", "feature"},
      {"branch", "get", "dev"},
      {"branch", "checkout", "main"},
      {"branch", "diff", "dev", "main"},
      {"branch", "merge", "dev"},
      {"branch", "rename", "feature", "feature2"},
      {"branch", "rm", "feature2"},
      {"tag", "ls"},
      {"tag", "create", "v1"},
      {"tag", "rm", "v1"},
      {"namespace", "ls"},
      {"namespace", "create", "raw"},
      {"namespace", "rm", "raw"},
      {"table", "ls"},
      {"table", "get", "sales.orders"},
      {"commit"},
      {"parameter", "set", "-p", p, "--name", "token", "--value", kSecretValue},
      {"parameter", "ls", "-p", p},
      {"run", "-p", p, "--param", "token=" + kSecretValue},
      {"run", "-p", p},
      {"rerun", "--job-id", "j-run"},
      {"query", "select 1"},
      {"table", "create-plan", "--name", "orders", "--search-uri", "s3://bucket/*", "-p", work.path() + "/new.yaml"},
      {"table", "create-plan-apply", "--plan", work.path() + "/plan.yaml"},
      {"table", "import", "--name", "orders", "--search-uri", "s3://bucket/*", "-b", "dev"},
      {"job", "ls"},
      {"job", "get", "j-run"},
      {"job", "logs", "j-run"},
      {"job", "stop", "j-run"},
  };
  std::string leaks;
  for (const auto& args : commands) {
    std::vector<std::string> all = {"--debug", "--verbose"};
    all.insert(all.end(), args.begin(), args.end());
    // For some commands this label contains a secret itself. That is harmless, since findIn
    // searches only the captured output and adds the label just when it has a hit.
    const std::string what = ::testing::PrintToString(args);
    SCOPED_TRACE(what);
    RunResult r = m.run(all, {.timeout = 60s});
    // A failed command does not stop the loop, so one test run reports the leaks of the whole
    // list.
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& secret : {kAPIKey, kSecretValue}) {
      leaks += findIn(what + " stdout", r.out, secret);
      leaks += findIn(what + " stderr", r.err, secret);
    }
  }
  // The key was used: every commander call and catalog request carried it.
  ASSERT_FALSE(fake.calls("GetJobs").empty());
  EXPECT_EQ(fake.calls("GetJobs")[0].header("authorization"), "Bearer " + kAPIKey);
  ASSERT_FALSE(catalog.requests().empty());
  EXPECT_EQ(catalog.requests().back().header("authorization"), "Bearer " + kAPIKey);
  // The secret was used too, encrypted.
  ASSERT_FALSE(fake.calls("CodeSnapshotRun").empty());
  // The first recorded run is the one given --param, as it stands before the plain run in the
  // list.
  const auto run = fake.calls("CodeSnapshotRun")[0].requestAs<v2::CodeSnapshotRunRequest>();
  ASSERT_EQ(run.parameters_size(), 1);
  // The encrypted text binds the value to its project: it decrypts to
  // "proj-1=SECRET-PARAM-VALUE-5678", not to the bare value.
  EXPECT_EQ(rsa.decryptBase64(run.parameters(0).secret_value().value()), "proj-1=" + kSecretValue);

  // Every span that was exported, byte for byte, and the export's headers.
  EXPECT_GE(otlp.waitForSpans(20, 10s).size(), 20u);
  size_t n = 0;
  // Protobuf stores string fields as their plain bytes, so a substring search works on the encoded
  // request without decoding it.
  for (const std::string& body : otlp.rawRequests()) {
    for (const std::string& secret : {kAPIKey, kSecretValue})
      leaks += findIn("export request " + std::to_string(n), body, secret);
    ++n;
  }
  for (const auto& span : otlp.spans()) {
    for (const auto& [k, v] : span.headers) {
      for (const std::string& secret : {kAPIKey, kSecretValue}) leaks += findIn("export header " + k, v, secret);
    }
  }

  // Every file left behind. The configuration file is the key's place.
  const std::string config = m.home().path() + "/.keldra/config.yml";
  EXPECT_EQ(m.home().mode(".keldra/config.yml"), 0600);
  // Proves that the path is right and the key is stored there. Otherwise the exemption in the walk
  // below would apply to the wrong file.
  EXPECT_NE(readAll(config).find(kAPIKey), std::string::npos);
  for (const std::string& root : {m.home().path(), tmp.path(), project.path(), work.path()}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      // Both paths are built from m.home().path(), so comparing them as they stand is enough to
      // recognise the configuration file.
      if (!e.is_regular_file() || e.path() == config) continue;
      const std::string content = readAll(e.path());
      for (const std::string& secret : {kAPIKey, kSecretValue}) leaks += findIn(e.path().string(), content, secret);
    }
  }
  // The project file holds the secret encrypted, for the project.
  EXPECT_NE(project.read("keldra_project.yml").find("default: "), std::string::npos);
  // One assertion for the whole test: on failure it prints each collected hit with its source and
  // context.
  EXPECT_EQ(leaks, "");
}

}  // namespace
}  // namespace keldra::e2e
