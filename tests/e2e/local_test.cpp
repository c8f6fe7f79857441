// The real keldra against the real keldra-local: a whole session (branches,
// tags, namespaces, tables, runs with a secret parameter, merges with and
// without conflict, jobs), tables made from and added to from CSV files,
// queries of them in every output form, a restart that keeps everything, and
// recovery after the service is killed in the middle of a run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/json.h"
#include "tests/e2e/harness.h"

namespace keldra::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Returns an empty string when the file cannot be opened, so callers see a missing file as empty
// content. Binary mode keeps the bytes unchanged.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// keldra-local as a child process on free ports of the loopback interface.
class LocalService {
 public:
  // The directory must exist before start(). The ready file, the log and the service's data all
  // live in it, which is what lets a restarted service find its earlier state.
  explicit LocalService(std::string dir) : dir_(std::move(dir)) {}
  // Kills instead of asking politely, because nothing reads the state afterwards and a graceful
  // stop could take long. Going through stop() also reaps the child, so no zombie process is left.
  ~LocalService() {
    if (pid_ > 0) stop(SIGKILL);
  }

  // Forks and executes the service, then waits for its ready file and reads the ports from it. It
  // may be called again after stop(): the data stays, but the ports can change, so callers must
  // point the client at the service anew. It returns void because the fatal assertions need that.
  void start() {
    // A ready file left by an earlier start would end the wait below at once and hand back ports
    // that are no longer in use.
    std::filesystem::remove(dir_ + "/ready.json");
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Appending keeps the log of earlier starts, so after a restart log() covers the whole life
      // of the directory and not just the last process.
      int log = open((dir_ + "/service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      // Standard output and standard error share the log file, and both descriptors survive the
      // exec.
      dup2(log, 1);
      dup2(log, 2);
      // Port 0 lets the system choose free ports, so tests can run side by side; the real numbers
      // come back through the ready file. The argument list of execl must end with a null pointer.
      execl(KELDRA_LOCAL_BIN, KELDRA_LOCAL_BIN, "--data-dir", (dir_ + "/data").c_str(), "--commander-port", "0",
            "--api-port", "0", "--ready-file", (dir_ + "/ready.json").c_str(), "--verbose", nullptr);
      // Reached only when the exec failed. _exit leaves without running the exit handlers or
      // flushing the buffers copied from the test process, and 127 is the shell's usual status for
      // a command that could not be run.
      _exit(127);
    }
    // The steady clock is not affected by changes to the system time. If the service is not ready
    // within 30 seconds, the failure prints its log, where the reason is most likely to be found.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(dir_ + "/ready.json")) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << slurp(dir_ + "/service.log");
      std::this_thread::sleep_for(20ms);
    }
    std::string ready = slurp(dir_ + "/ready.json");
    std::smatch m;
    // The pattern expects the two keys next to each other, in this order and without spaces. A
    // different layout of the ready file fails here with its text shown.
    ASSERT_TRUE(std::regex_search(ready, m, std::regex(R"("commander_port":(\d+),"api_port":(\d+))"))) << ready;
    commander = std::stoi(m[1]);
    api = std::stoi(m[2]);
  }

  // The exit status of the service (128 + signal when killed).
  int stop(int sig = SIGTERM) {
    // Makes a second stop harmless. A test may stop the service itself, and the destructor then
    // finds nothing left to do.
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    // With WNOHANG a return of 0 means the child is still running, so the loop polls every 10 ms
    // and can give up after the deadline.
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        // A service that ignores the signal for 30 seconds is killed, and the wait after that
        // blocks until it is gone. The caller then gets 137, which a test expecting 0 reports as a
        // failure.
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
    // A normal end gives the exit code, and an end by signal gives 128 plus its number: SIGKILL is
    // 9, hence 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  std::string key() const {
    // Read from the data directory on each call, so it is only useful once the service has written
    // the file. Trailing newlines are removed because the key is placed inside a line of the
    // profile.
    std::string k = slurp(dir_ + "/data/api_key");
    while (!k.empty() && k.back() == '\n') k.pop_back();
    return k;
  }
  std::string log() const { return slurp(dir_ + "/service.log"); }
  pid_t pid() const { return pid_; }

  // Both ports are 0 until start() has read the ready file, and are replaced at each restart.
  int commander = 0;
  int api = 0;

 private:
  std::string dir_;
  // A value of -1 means no child is running; start() sets it and stop() clears it.
  pid_t pid_ = -1;
};

// Fixture that gives each test its own data directory, project directory, service process and
// client machine. Tests put files into the project or the object storage, run the real client
// through run() or ok(), and read results from its output, from further commands or from the
// service's log.
class Local : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: point() needs the ports and the key, which exist only once the service is
    // up.
    service.start();
    point();
  }
  void TearDown() override {
    // Printed only on failure, while the data directory still exists; the members are destroyed
    // after this.
    if (HasFailure()) std::cerr << "keldra-local log:\n" << service.log();
  }
  // Points the machine's keldra at the (re)started service.
  void point() {
    // The key comes from the service's own data directory, so the client and the service agree
    // without a fixed value in the test.
    m.config("profiles:\n  default:\n    env: local\n    api_key: " + service.key() + "\n");
    // The job commands use the commander port, while the catalog and Iceberg addresses share the
    // API port under different paths. All three have to be renewed after a restart.
    m.env = {
        {"KELDRA_API_ENDPOINT", "http://127.0.0.1:" + std::to_string(service.commander)},
        {"KELDRA_CATALOG_ENDPOINT", "http://127.0.0.1:" + std::to_string(service.api) + "/catalog"},
        {"KELDRA_ICEBERG_ENDPOINT", "http://127.0.0.1:" + std::to_string(service.api) + "/iceberg"},
        {"OTEL_SDK_DISABLED", "true"},
    };
  }
  RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) {
    // Commands run inside the project directory unless a test says otherwise, which lets `run`
    // find the models and lets relative paths such as plan.yaml resolve there.
    if (opts.cwd.empty()) opts.cwd = project.path();
    return runMasked(m, args, std::move(opts));
  }
  // Runs and expects success, returning standard output.
  std::string ok(const std::vector<std::string>& args) {
    RunResult r = run(args);
    // A failure is recorded but does not end the test, as a function that returns a value cannot
    // use the fatal form. The text returned is standard output followed by standard error, so
    // callers may look for messages of either stream.
    EXPECT_EQ(r.status, 0) << "keldra " << ::testing::PrintToString(args) << "\n" << r.out << r.err;
    return r.out + r.err;
  }
  // The id of the newest job.
  std::string lastJob() {
    // Depends on the service listing the newest job first, so that a limit of one yields it. The
    // pattern matches a 36-character UUID as 8 digits, a dash and 27 more characters. The result
    // is empty when no id is found.
    RunResult r = run({"job", "ls", "--limit", "1"});
    std::smatch mm;
    std::regex_search(r.out, mm, std::regex("([0-9a-f]{8}-[0-9a-f-]{27})"));
    return mm.size() > 1 ? mm[1].str() : "";
  }
  std::string status(const std::string& job) {
    RunResult r = run({"job", "get", job});
    std::smatch mm;
    std::regex_search(r.out, mm, std::regex("Status:\t\t(\\S+)"));
    // Without a status line the whole output is returned. A comparison with "SUCCEEDED" then fails
    // and shows what the command really said.
    return mm.size() > 1 ? mm[1].str() : r.out + r.err;
  }
  // The three SQL models form a chain: raw_orders feeds big_orders, which feeds totals. With the
  // default min_amount of 10, bob's order of 5 drops out and ada's 25 and 40 remain, a total of
  // 65. The last query can be replaced so that a later run has something different to write.
  void writeProject(const std::string& totals =
                        "SELECT customer, sum(amount) AS total FROM sales.big_orders GROUP BY "
                        "customer ORDER BY customer") {
    // The salt is a required secret without a default, so a run needs --param or a stored value.
    // Each call of writeProject rewrites this file and thereby discards a value stored by
    // `parameter set`.
    project.write("keldra_project.yml",
                  "project:\n  id: demo-project\n  name: demo\nparameters:\n  min_amount:\n    type: int\n"
                  "    default: 10\n  salt:\n    type: secret\n    required: true\n");
    project.write("raw_orders.sql",
                  "SELECT 1 AS id, 'ada' AS customer, 25 AS amount\nUNION ALL SELECT 2, 'bob', 5\n"
                  "UNION ALL SELECT 3, 'ada', 40\n");
    // The secret ends up in the data on purpose: with salt "pepper" the tag of ada's rows is
    // "pepper-ada", which shows that the real value reached the query.
    project.write("big_orders.sql",
                  "SELECT id, customer, amount, :salt || '-' || customer AS tag FROM raw_orders WHERE amount >= "
                  ":min_amount\n");
    project.write("totals.sql", totals + "\n");
    // Its only role is to trigger the warning that Python models are skipped; the run must still
    // succeed.
    project.write("enrich.py", "print('not run locally')\n");
  }

  // A file of the service's object storage: s3://<rel> is <data-dir>/s3/<rel>.
  void s3(const std::string& rel, const std::string& content) { tmp.write("data/s3/" + rel, content); }
  // Orders 1..rows, half of them paid, one customer name holding a comma and a quote.
  static std::string orders(int from, int to) {
    // Both ends are included, and from greater than to gives just the header. Names go by i % 3
    // and payment by i % 2, so order 2 is `2,"o'neil, jr",2.5,true` and order 3 is
    // `3,ada,3.5,false`.
    std::string csv = "order_id,customer,amount,paid\n";
    // The third name carries its CSV quotes within the string, since the comma inside it would
    // otherwise split the field in two.
    const char* names[] = {"ada", "bob", "\"o'neil, jr\""};
    for (int i = from; i <= to; ++i) {
      csv +=
          std::to_string(i) + "," + names[i % 3] + "," + std::to_string(i) + ".5," + (i % 2 ? "false" : "true") + "\n";
    }
    return csv;
  }
  // The rows of `query -o json`, each as its "order_id" (or the whole document on failure).
  std::vector<std::string> jsonOrderIds(const RunResult& r) {
    std::vector<std::string> ids;
    auto doc = lib::json::parse(r.out);
    // No rows at all are written as null.
    if (!doc || !(doc->contains("results") && ((*doc)["results"].is_array() || (*doc)["results"].is_null()))) {
      // A failed query comes back as a one-element list holding the output, so the caller's
      // comparison fails and shows the reason.
      return {"not a document: " + r.out + r.err};
    }
    for (const auto& row : (*doc)["results"]) {
      // A row without a textual order_id is represented by its whole JSON, which makes an
      // unexpected shape visible in the failure message.
      ids.push_back(row.contains("order_id") && row["order_id"].is_string() ? row["order_id"].get<std::string>()
                                                                            : row.dump());
    }
    return ids;
  }
  // The expected counterpart of jsonOrderIds, with both ends included. The numbers are strings
  // because the JSON form of `query` writes values as strings.
  static std::vector<std::string> ids(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
  }

  // Declaration order matters here. The service takes its directory from tmp, so tmp must be built
  // first; and since members are destroyed in reverse, the service is stopped before its directory
  // object goes away.
  TempDir tmp;
  TempDir project;
  LocalService service{tmp.path()};
  Machine m;
};

// One long story whose steps build on each other: the branch made first is the one the runs write
// to, and the tables they write are later merged, changed on both sides and reverted. Moving a
// step usually breaks those after it.
TEST_F(Local, AWholeSessionOfCatalogRunAndJobCommands) {
  EXPECT_THAT(ok({"info"}), HasSubstr("keldra-local"));
  EXPECT_THAT(ok({"branch", "create", "dev"}), HasSubstr("Created branch"));
  // The choice is stored in the profile, so the commands below work on dev without naming it.
  EXPECT_THAT(ok({"checkout", "dev"}), HasSubstr("Switched to branch \"dev\" in profile \"default\""));
  EXPECT_THAT(ok({"namespace", "create", "sales"}), HasSubstr("Namespace \"sales\" create successfully in branch "
                                                              "\"dev\""));
  EXPECT_THAT(ok({"branch", "ls"}), HasSubstr("* dev"));
  ok({"tag", "create", "before-run"});
  EXPECT_THAT(ok({"tag", "ls"}), HasSubstr("before-run"));

  // A run with a secret parameter given on the command line.
  writeProject();
  RunResult r = run({"run", "--namespace", "sales", "--param", "salt=pepper"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Python models do not run in keldra-local; this model will be skipped"));
  EXPECT_THAT(r.err, HasSubstr("Run success, summary below"));
  EXPECT_THAT(r.out, HasSubstr("big_orders <- raw_orders"));
  EXPECT_THAT(r.out, HasSubstr("pepper-ada"));
  EXPECT_THAT(r.out, HasSubstr("=> USER TASK SUMMARY"));
  // The service runs with --verbose, yet the secret must not appear in its log, although it is
  // visible in the query results shown to the user.
  EXPECT_THAT(service.log(), Not(HasSubstr("pepper")));

  // A stored secret default, encrypted with the service's key.
  ok({"parameter", "set", "--name", "salt", "--value", "nutmeg"});
  // The project file holds the stored value only in encrypted form. The run below passes no
  // --param, so "nutmeg-ada" in its output proves that the value was decrypted again.
  EXPECT_THAT(project.read("keldra_project.yml"), Not(HasSubstr("nutmeg")));
  r = run({"run", "--namespace", "sales", "--transaction", "on"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("nutmeg-ada"));

  EXPECT_THAT(ok({"table", "ls"}), HasSubstr("sales        totals        TABLE"));
  std::string get = ok({"table", "get", "sales.totals"});
  EXPECT_THAT(get, HasSubstr("customer  false     string"));
  EXPECT_THAT(get, HasSubstr("total     false     long"));
  // The last commit on dev is the run's own and covers its three SQL models: raw_orders,
  // big_orders and totals.
  EXPECT_THAT(ok({"commit", "--pretty", "oneline"}), HasSubstr(": 3 tables"));

  // Merge into main: a fast-forward.
  ok({"checkout", "main"});
  EXPECT_THAT(ok({"branch", "merge", "dev"}), HasSubstr("Merged branch \"dev\" into \"main\""));
  EXPECT_THAT(ok({"table", "ls"}), HasSubstr("big_orders"));

  // Both sides change the same table: refused.
  ok({"branch", "create", "other"});
  // The additional model exists only while the branch "other" is being run. That run also writes
  // the three usual tables again, which is the first half of the conflict below.
  project.write("extra.sql", "SELECT 1 AS one\n");
  ok({"run", "--namespace", "sales", "--ref", "other"});
  // Removed before the run on main, so that sales.extra stays a change of one side only.
  std::filesystem::remove(project.path() + "/extra.sql");
  EXPECT_THAT(ok({"branch", "diff", "main", "other"}), HasSubstr("+TABLE sales.extra"));
  writeProject("SELECT customer, count(*) AS total FROM sales.big_orders GROUP BY customer");
  // The salt has to be passed again, because writeProject has just replaced the project file and
  // the stored value with it. This run rewrites the three tables on main and so completes the
  // conflict.
  ok({"run", "--namespace", "sales", "--param", "salt=x"});
  r = run({"branch", "merge", "other"});
  EXPECT_EQ(r.status, 1);
  // Three tables are named and sales.extra is not, since a table changed on just one side is no
  // obstacle to a merge.
  EXPECT_THAT(r.err, HasSubstr("cannot merge \"other\" into \"main\": tables \"sales.big_orders\", "
                               "\"sales.raw_orders\", \"sales.totals\" changed on both sides"))
      << r.err;

  // Jobs.
  std::string job = lastJob();
  ASSERT_FALSE(job.empty());
  // The same finished job is shown as "SUCCEEDED" here and matched by the filter "complete" in
  // `job ls`; the display text and the filter names are different sets.
  EXPECT_EQ(status(job), "SUCCEEDED");
  EXPECT_THAT(ok({"job", "logs", job, "--system"}), HasSubstr("Wrote sales.totals"));
  EXPECT_THAT(ok({"job", "ls", "--kind", "run", "--status", "complete"}), HasSubstr("CodeSnapshotRun"));
  // The table already exists on main, so the revert is given --replace.
  EXPECT_THAT(ok({"table", "revert", "sales.totals", "--source-ref", "other", "--into-branch", "main", "--replace"}),
              HasSubstr("Table \"sales.totals\" reverted from \"other\" into branch \"main\""));
  // With --if-exists a missing table is only a message and not an error; ok() checks that the
  // status is 0.
  EXPECT_THAT(ok({"table", "rm", "sales.nope", "--if-exists"}), HasSubstr("does not exist"));
}

// `table create-plan`, `create-plan-apply`, `import` and `create-external`
// over CSV files in the service's object storage, with the refusals a user
// meets when files do not fit.
TEST_F(Local, TablesAreMadeFromFilesAndGrowByImports) {
  // The test goes from plan to table to import and then to refusals. The same query is repeated
  // after the steps that could change the table, so a lost, doubled or partly imported row would
  // show.
  ok({"namespace", "create", "shop"});
  s3("shop/orders/a.csv", orders(1, 6));
  s3("shop/orders/b.csv", orders(7, 12));

  RunResult r = run({"table", "create-plan", "--name", "orders", "--namespace", "shop", "--search-uri",
                     "s3://shop/orders/*.csv", "-p", "plan.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Table creation plan saved to plan.yaml\n"
            "Apply manually using `keldra table create-plan-apply --plan plan.yaml\n");
  // The plan lists the files the pattern matched, in name order, and the column types read from
  // the values: whole numbers become long, decimals double, and true or false boolean.
  const std::string plan = project.read("plan.yaml");
  EXPECT_THAT(plan, HasSubstr("files:\n  - s3://shop/orders/a.csv\n  - s3://shop/orders/b.csv\n"));
  EXPECT_THAT(plan, HasSubstr("columns:\n"
                              "  - {name: order_id, type: long, required: false}\n"
                              "  - {name: customer, type: string, required: false}\n"
                              "  - {name: amount, type: double, required: false}\n"
                              "  - {name: paid, type: boolean, required: false}\n"
                              "conflicts:\n  []\n"));
  // Planning alone makes no table.
  EXPECT_THAT(ok({"table", "ls"}), Not(HasSubstr("orders")));

  r = run({"table", "create-plan-apply", "--plan", "plan.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nTable created successfully.\n");
  std::string get = ok({"table", "get", "shop.orders"});
  EXPECT_THAT(get, HasSubstr("order_id  false     long"));
  EXPECT_THAT(get, HasSubstr("paid      false     boolean"));
  // Six rows come from each of the two files, so the full range shows that both were loaded.
  EXPECT_EQ(jsonOrderIds(run({"-o", "json", "query", "--all-rows", "SELECT order_id FROM shop.orders ORDER BY 1"})),
            ids(1, 12));

  // An import appends; files already imported are not imported twice.
  s3("shop/more/c.csv", orders(13, 15));
  // The second round repeats the very same command. It reports success again, but the table must
  // still hold orders 1 to 15 and not a second copy of 13 to 15.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    r = run({"table", "import", "--name", "orders", "--namespace", "shop", "--search-uri", "s3://shop/more/*.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\nData imported to table \"orders\" successfully.\n\n"
              "To access the table, visit: http://localhost:5173/catalog/refs/main/tables/shop.orders/preview\n");
    EXPECT_EQ(jsonOrderIds(run({"-o", "json", "query", "--all-rows", "SELECT order_id FROM shop.orders ORDER BY 1"})),
              ids(1, 15));
  }

  // Files that do not fit are refused whole, and the table keeps its rows.
  s3("shop/extra/d.csv", "order_id,customer,amount,paid,coupon\n16,ada,1.5,true,X\n");
  s3("shop/bad/e.csv", "order_id,customer,amount,paid\n16,ada,1.5,true\nseventeen,bob,2.5,false\n");
  // Four bytes do not make a readable Parquet file. The expected errors speak of the format being
  // unsupported and not of damaged content.
  s3("shop/pq/f.parquet", "PAR1");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"table", "import", "--name", "orders", "--namespace", "shop", "--search-uri", "s3://shop/extra/*.csv"},
       "s3://shop/extra/d.csv: it has the column \"coupon\", which the table lacks"},
      {{"table", "import", "--name", "orders", "--namespace", "shop", "--search-uri", "s3://shop/bad/*.csv"},
       "s3://shop/bad/e.csv: line 3, column \"order_id\": \"seventeen\" is not a long"},
      {{"table", "import", "--name", "nope", "--namespace", "shop", "--search-uri", "s3://shop/bad/*.csv"},
       "planning failed: table \"shop.nope\" not found in branch \"main\"; create it first with keldra table create"},
      {{"table", "create", "--name", "pq", "--namespace", "shop", "--search-uri", "s3://shop/pq/*.parquet"},
       "Parquet files are not supported locally: s3://shop/pq/f.parquet (keldra-local reads .csv and .tsv files)"},
      {{"table", "create-external", "--name", "ext", "--namespace", "shop", "--search-pattern",
        "s3://shop/pq/*.parquet"},
       "external table creation failed: external tables over Parquet files are not supported locally; register "
       "Iceberg metadata with --metadata-json-uri, or load CSV files with keldra table create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // The error must come last, but other text may stand before it on standard error, so the
    // comparison is with the ending only.
    EXPECT_THAT(r.err, EndsWith(kErr + c.err + "\n"));
  }
  // Checked after all the refusals together: the table must hold exactly the rows it had before
  // them.
  EXPECT_EQ(jsonOrderIds(run({"-o", "json", "query", "--all-rows", "SELECT order_id FROM shop.orders ORDER BY 1"})),
            ids(1, 15));
  EXPECT_THAT(ok({"table", "ls"}), Not(HasSubstr("pq")));

  // Iceberg metadata is registered, but its data cannot be read here.
  ok({"table", "create-external", "--name", "ext", "--namespace", "shop", "--branch", "main", "--metadata-json-uri",
      "s3://shop/meta/v1.metadata.json"});
  // Registering succeeds although no such metadata file was ever written to the storage; it is the
  // query that is refused.
  r = run({"query", "SELECT * FROM shop.ext"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              EndsWith(kErr + "table \"shop.ext\" is an external table: external data is not available locally\n"));
}

// `query` of a table made by `table create`: the terminal table, the JSON
// document, row limits, a statement from a file, and errors as a user sees them.
TEST_F(Local, QueriesOfATableInEveryForm) {
  ok({"namespace", "create", "shop"});
  s3("shop/orders/a.csv", orders(1, 12));
  RunResult r =
      run({"table", "create", "--name", "orders", "--namespace", "shop", "--search-uri", "s3://shop/orders/*.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nTable \"orders\" created successfully.\n\n"
            "To view the created table, visit: http://localhost:5173/catalog/refs/main/tables/shop.orders/preview\n");

  r = run({"query", "SELECT order_id, customer, amount, paid FROM shop.orders WHERE order_id <= 3 ORDER BY 1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The catalog's long, string, double and boolean appear here as int64, utf8, float64 and bool.
  // Columns are padded to their longest cell plus four spaces, the last one included, so the
  // trailing spaces belong to the expected text. The quotes around the customer name are gone, as
  // they were only CSV syntax.
  EXPECT_EQ(r.out,
            "COLUMN      TYPE       NULLABLE\n"
            "order_id    int64      true\n"
            "customer    utf8       true\n"
            "amount      float64    true\n"
            "paid        bool       true\n"
            "ORDER_ID    CUSTOMER      AMOUNT    PAID     \n"
            "1           bob           1.5       false    \n"
            "2           o'neil, jr    2.5       true     \n"
            "3           ada           3.5       false    \n");

  // The JSON document: every value a string, keys in byte order.
  r = run({"-o", "json", "query", "SELECT * FROM shop.orders WHERE order_id = 2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = lib::json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["query"], "SELECT * FROM shop.orders WHERE order_id = 2");
  EXPECT_EQ((*doc)["schema"].dump(),
            R"({"amount":{"type":"float64","nullable":true},"customer":{"type":"utf8","nullable":true},)"
            R"("order_id":{"type":"int64","nullable":true},"paid":{"type":"bool","nullable":true}})");
  // A single text comparison covers the key order and the fact that numbers and booleans are
  // quoted like any other value.
  EXPECT_EQ((*doc)["results"].dump(), R"([{"amount":"2.5","customer":"o'neil, jr","order_id":"2","paid":"true"}])");

  // The file starts with a comment and ends with a semicolon, and neither may stop it from
  // counting as a single SELECT statement.
  project.write("twelve.sql", "-- every order, newest first\nSELECT order_id FROM shop.orders ORDER BY 1 DESC;\n");
  project.write("q.txt", "SELECT 1\n");
  // Without options a query returns at most 10 of the 12 rows. --all-rows lifts that limit and
  // wins over --max-rows, and a maximum above the row count is harmless. With -n the unqualified
  // name "orders" is looked up in that namespace.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;
  } cases[] = {
      {{"SELECT order_id FROM shop.orders ORDER BY 1"}, ids(1, 10)},
      {{"SELECT order_id FROM shop.orders ORDER BY 1", "--all-rows"}, ids(1, 12)},
      {{"SELECT order_id FROM shop.orders ORDER BY 1", "--max-rows", "3"}, ids(1, 3)},
      {{"SELECT order_id FROM shop.orders ORDER BY 1", "--max-rows", "30"}, ids(1, 12)},
      {{"SELECT order_id FROM shop.orders ORDER BY 1", "--max-rows", "3", "--all-rows"}, ids(1, 12)},
      {{"SELECT order_id FROM orders WHERE order_id > 100", "-n", "shop"}, {}},
      {{"--file", "twelve.sql", "--max-rows", "2"}, {"12", "11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"-o", "json", "query"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(jsonOrderIds(run(args)), c.ids);
  }

  // These cover errors from the SQL itself, a missing table or ref, statements that are not a
  // single SELECT, and a file refused for its extension although it holds valid SQL.
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"SELECT nope FROM shop.orders"}, "no such column: nope"},
      {{"SELECT order_id FROM shop.orders WHERE"}, "incomplete input"},
      {{"SELECT * FROM shop.missing"}, "table \"shop.missing\" not found in ref \"main\""},
      {{"DELETE FROM shop.orders"}, "only a SELECT statement can run here"},
      {{"SELECT 1; SELECT 2"}, "the SQL must hold exactly one statement"},
      {{"SELECT 1", "--ref", "nowhere"}, "ref \"nowhere\" not found"},
      {{"--file", "q.txt"}, "file \"" + project.path() + "/q.txt\" is not a .sql file"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"query"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args);
    EXPECT_EQ(r.status, 1);
    // Nothing may reach standard output on failure, not even a header, so a script reading it
    // never mistakes an error for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, EndsWith(kErr + c.err + "\n"));
  }
}

// A result of more rows than one batch holds reaches the client whole and
// in order, and a row limit cuts it inside a later batch.
TEST_F(Local, AResultOfSeveralBatchesArrivesWhole) {
  ok({"namespace", "create", "shop"});
  // The row count lies above 65536, which is 2^16. The limits below ask for exactly that many rows
  // and for one more, the two places where an off-by-one error between batches would show.
  s3("shop/orders/a.csv", orders(1, 70000));
  ok({"table", "create", "--name", "orders", "--namespace", "shop", "--search-uri", "s3://shop/orders/a.csv"});
  struct Case {
    std::vector<std::string> args;
    int rows;
  } cases[] = {
      {{"--all-rows"}, 70000},
      {{"--max-rows", "65537"}, 65537},
      {{"--max-rows", "65536"}, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The query has no ORDER BY, so the order of the rows as they arrive is under test as well.
    std::vector<std::string> args = {"-o", "json", "query", "SELECT * FROM shop.orders"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Comparing the whole list of ids catches lost, repeated and swapped rows, which a count alone
    // would miss.
    EXPECT_EQ(jsonOrderIds(run(args)), ids(1, c.rows));
  }
}

// A model's table is read as its values are: a column whose values are
// all of one type is read as that type, one that mixes types keeps every
// value as text, and neither loses a row.
TEST_F(Local, QueriesOfModelTablesKeepEveryValue) {
  ok({"namespace", "create", "shop"});
  s3("shop/orders/a.csv", orders(1, 3));
  ok({"table", "create", "--name", "orders", "--namespace", "shop", "--search-uri", "s3://shop/orders/a.csv"});
  project.write("keldra_project.yml", "project:\n  id: models\n  name: models\n");
  // Two numbers and one text in the same column: the column must become utf8 and the numbers must
  // stay readable as "1.5" and "2.5".
  project.write("mixed.sql", "SELECT amount AS v FROM shop.orders WHERE order_id <= 2 UNION ALL SELECT 'x'\n");
  // The same source column without the text, so the only difference between the two models is the
  // mix of types.
  project.write("same.sql", "SELECT amount AS v FROM shop.orders\n");
  RunResult r = run({"run", "--namespace", "shop"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct Case {
    std::string sql;
    std::string schema;
    std::string results;
  } cases[] = {
      {"SELECT * FROM shop.mixed", R"({"v":{"type":"utf8","nullable":true}})",
       R"([{"v":"1.5"},{"v":"2.5"},{"v":"x"}])"},
      {"SELECT * FROM shop.same", R"({"v":{"type":"float64","nullable":true}})",
       R"([{"v":"1.5"},{"v":"2.5"},{"v":"3.5"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    r = run({"-o", "json", "query", "--all-rows", c.sql});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = lib::json::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    // The schema and the rows are checked separately, because the JSON form quotes all values and
    // the rows alone would not reveal the column's type.
    EXPECT_EQ((*doc)["schema"].dump(), c.schema);
    EXPECT_EQ((*doc)["results"].dump(), c.results);
  }
}

// A branch's rows are its own: an import on a branch shows in queries of
// that branch only, until the branch is merged.
TEST_F(Local, AQueryOnABranchSeesThatBranchsRows) {
  ok({"namespace", "create", "shop"});
  s3("shop/orders/a.csv", orders(1, 4));
  ok({"table", "create", "--name", "orders", "--namespace", "shop", "--search-uri", "s3://shop/orders/a.csv"});
  ok({"branch", "create", "dev"});
  // Orders 5 and 6 are imported on dev only, so seeing 1 to 6 or 1 to 4 tells which branch a query
  // has read.
  s3("shop/dev/b.csv", orders(5, 6));
  RunResult r = run({"table", "import", "--name", "orders", "--namespace", "shop", "--branch", "dev", "--search-uri",
                     "s3://shop/dev/*.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The link names the branch of the import, although main is still the active one.
  EXPECT_THAT(r.out, HasSubstr("http://localhost:5173/catalog/refs/dev/tables/shop.orders/preview"));
  // A table made on the branch alone.
  s3("shop/dev/only.csv", "order_id,note\n1,dev only\n");
  ok({"table", "create", "--name", "notes", "--namespace", "shop", "--branch", "dev", "--search-uri",
      "s3://shop/dev/only.csv"});

  const std::vector<std::string> all = {"-o", "json", "query", "--all-rows",
                                        "SELECT order_id FROM shop.orders ORDER BY 1"};
  // The argument list is taken by value, so adding --ref does not change the shared `all`. An
  // empty ref leaves the option out, which tests the default branch.
  auto on = [&](std::vector<std::string> args, const std::string& ref) {
    if (!ref.empty()) args.insert(args.end(), {"--ref", ref});
    return jsonOrderIds(run(args));
  };
  EXPECT_EQ(on(all, "dev"), ids(1, 6));
  EXPECT_EQ(on(all, "main"), ids(1, 4));
  EXPECT_EQ(on(all, ""), ids(1, 4));
  r = run({"query", "SELECT * FROM shop.notes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith(kErr + "table \"shop.notes\" not found in ref \"main\"\n"));
  // The query yields one row per row of the table. Notes holds a single row, so one id of 1 shows
  // that the table can be read on dev, where main has just reported it missing.
  EXPECT_EQ(on({"-o", "json", "query", "SELECT 1 AS order_id FROM shop.notes"}, "dev"), ids(1, 1));

  // The active branch is the default ref.
  ok({"checkout", "dev"});
  EXPECT_EQ(on(all, ""), ids(1, 6));
  ok({"checkout", "main"});
  ok({"branch", "merge", "dev"});
  // The merge brings the imported rows to main, which showed only 1 to 4 before.
  EXPECT_EQ(on(all, ""), ids(1, 6));
}

TEST_F(Local, AJobStopsOnRequestAndRefusalsReadClearly) {
  project.write("keldra_project.yml", "project:\n  id: p\n");
  // Counting to two billion through a recursive query keeps the job busy far longer than the test
  // needs, so the stop request finds it still running.
  project.write("slow.sql",
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) "
                "SELECT count(*) AS c FROM n\n");
  // With --detach the client returns without waiting for the job to end; otherwise the test could
  // not issue the stop.
  RunResult r = run({"run", "--detach"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string job = lastJob();
  ASSERT_FALSE(job.empty());
  r = run({"job", "stop", job});
  EXPECT_EQ(r.status, 0) << r.err;
  // This line is printed only after the commander has reported the job as aborted, so the status
  // check below needs no wait.
  EXPECT_EQ(r.out, "Job " + job + " stopped\n");
  EXPECT_EQ(status(job), "CANCELLED");

  r = run({"branch", "create", "a;b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid branch name \"a;b\""));
  project.write("loop_a.sql", "SELECT * FROM loop_b\n");
  project.write("loop_b.sql", "SELECT * FROM loop_a\n");
  // The slow model is still in the project, but the cycle is found while planning, so nothing is
  // executed. The message lists the path back to where it began.
  r = run({"run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("planning failed\n\nthe models form a cycle: loop_a -> loop_b -> loop_a"));

  // From here on the client uses a wrong key. One catalog command and one job command are tried
  // because they go to different ports of the service, and both have to check it.
  m.config("profiles:\n  default:\n    env: local\n    api_key: wrong\n");
  r = run({"branch", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("missing or wrong API key"));
  r = run({"job", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("getting jobs failed: missing or wrong API key"));
}

TEST_F(Local, ARestartKeepsEverything) {
  // The tables are written to a branch of its own, so the test also shows that the branch, its
  // tables, the job and its logs all outlive the process.
  ok({"branch", "create", "keep"});
  writeProject();
  ok({"run", "--namespace", "sales", "--ref", "keep", "--param", "salt=x"});
  std::string job = lastJob();
  // A status of 0 means the service ended by itself after SIGTERM; being killed by the signal
  // would give 143.
  EXPECT_EQ(service.stop(SIGTERM), 0);
  service.start();
  // Needed after each restart, because the service picks new ports and the client would otherwise
  // call the old ones.
  point();
  EXPECT_THAT(ok({"branch", "ls", "--all-zones"}), HasSubstr("keep"));
  EXPECT_THAT(ok({"table", "ls", "--ref", "keep"}), HasSubstr("totals"));
  EXPECT_EQ(status(job), "SUCCEEDED");
  EXPECT_THAT(ok({"job", "logs", job, "--system"}), HasSubstr("Wrote sales.raw_orders"));
}

TEST_F(Local, AServiceKilledMidRunMarksTheJobFailedAndKeepsTheCatalog) {
  writeProject();
  // This first run finishes and leaves tables in the catalog. They are what must survive when the
  // second run is killed.
  ok({"run", "--namespace", "sales", "--param", "salt=x"});
  project.write("slow.sql",
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) "
                "SELECT count(*) AS c FROM n\n");
  ASSERT_EQ(run({"run", "--namespace", "sales", "--param", "salt=x", "--detach"}).status, 0);
  std::string job = lastJob();
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The kill has to strike a job that has really begun, so the test waits until the service itself
  // reports it as running, for 20 seconds at most.
  while (status(job) != "RUNNING") {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  // SIGKILL gives the service no chance to record how the job ended, unlike SIGTERM in the last
  // test. Whatever the job shows later must come from the next start.
  EXPECT_EQ(service.stop(SIGKILL), 128 + SIGKILL);
  service.start();
  point();
  // The restarted service finds the job unfinished and closes it as failed; it neither resumes it
  // nor leaves it running forever.
  EXPECT_EQ(status(job), "FAILED");
  EXPECT_THAT(ok({"job", "logs", job, "--all"}), HasSubstr("heartbeat_failure"));
  EXPECT_THAT(service.log(), HasSubstr("Marked a job left unfinished by the last run as failed"));
  EXPECT_THAT(ok({"table", "ls"}), HasSubstr("totals"));
  // Replaces the endless statement so that the final run can finish, which shows that the
  // recovered service accepts and completes new work.
  project.write("slow.sql", "SELECT 1 AS quick\n");
  RunResult r = run({"run", "--namespace", "sales", "--param", "salt=x"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Local, StoppingTheServiceEndsARunningJobAsCancelled) {
  project.write("keldra_project.yml", "project:\n  id: p\n");
  project.write("slow.sql",
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) "
                "SELECT count(*) AS c FROM n\n");
  RunOptions opts;
  opts.cwd = project.path();
  // Held by a shared pointer because two sides use it: the harness feeds it with the client's
  // output while the callback below waits on it.
  opts.stderr_watch = std::make_shared<OutputWatch>();
  // Called while the client is still running. The lambda refers to the local opts although run()
  // receives a copy; that works because both copies point to the same watch. A failed assertion
  // inside leaves only the lambda.
  opts.during = [&](int) {
    // The client follows the job once it shows the run's first task; the
    // statement then runs for minutes, so the service stops under it.
    ASSERT_TRUE(opts.stderr_watch->waitFor("checkout main", 60s));
    // Waits until the service has ended, and clears the process id so that the fixture's
    // destructor has nothing left to kill.
    service.stop(SIGTERM);
  };
  // Without --detach the client follows the job to its end, so it has to notice the cancellation
  // and exit with status 1.
  RunResult r = run({"run"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Run cancelled"));
  // The log shows that the service ended the job itself during an orderly stop. After a kill the
  // job would instead be found and marked as failed at the next start.
  EXPECT_THAT(service.log(), HasSubstr("Stopping: running jobs end as cancelled"));
}

}  // namespace
}  // namespace keldra::e2e
