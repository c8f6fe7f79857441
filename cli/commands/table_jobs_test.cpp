// The table-import pieces in-process: --arg pairs, every outcome of the four
// job processors, and the rules of plan files (where they may be saved, how
// they are read and written).
#include "cli/commands/table_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/fakes/run_events.h"

namespace keldra {
namespace {

namespace pb = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;
using e2e::TempDir;

// ---------------------------------------------------------------- --arg

TEST(TableJobArgs, PairsAreSplitOnceAndTrimmed) {
  // In rows that should fail, want stays empty and is not compared; err alone decides which branch
  // of the loop checks the row.
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::map<std::string, std::string> want;
    std::string err;
  } cases[] = {
      {"none", {}, {}, ""},
      {"blanks around key and value", {" k = v "}, {{"k", "v"}}, ""},
      {"later key wins", {"k=1", "j=2", "k=3"}, {{"j", "2"}, {"k", "3"}}, ""},
      {"empty value", {"k="}, {{"k", ""}}, ""},
      {"two = signs", {"a=b=c"}, {}, "invalid argument format for --arg flag: \"a=b=c\""},
      {"no = sign", {"flag"}, {}, "invalid argument format for --arg flag: \"flag\""},
      {"control characters quoted", {"a\tb"}, {}, "invalid argument format for --arg flag: \"a\\tb\""},
      {"first bad one reported", {"ok=1", "bad", "x=y=z"}, {}, "invalid argument format for --arg flag: \"bad\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = getArgPairVals(c.values);
    // An empty err marks a row that must succeed. The ASSERT lines end the test before a result
    // without a value could be dereferenced, and print the unexpected error text.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

// ---------------------------------------------------------------- processors

pb::RunnerEvent planDone(const std::string& plan, bool autoApply, std::vector<std::string> files,
                         const std::string& error = "") {
  // Success is derived from the error text, so the event cannot claim success and carry a message
  // at once: planDone("", false, {}, "no files match") gives success false with that text.
  pb::RunnerEvent e;
  auto* d = e.mutable_table_create_plan_done_event();
  d->set_plan_as_yaml(plan);
  d->set_can_auto_apply(autoApply);
  d->set_success(error.empty());
  d->set_error_message(error);
  for (auto& f : files) d->add_files_to_be_imported(f);
  return e;
}

// As in planDone, an empty error means success. Calling the mutable accessor twice fills the same
// submessage.
pb::RunnerEvent applyDone(const std::string& error) {
  pb::RunnerEvent e;
  e.mutable_apply_plan_done()->set_success(error.empty());
  e.mutable_apply_plan_done()->set_error_message(error);
  return e;
}

// Starts from the ready-made cancellation event and replaces its reason only, so an empty string
// gives the row for a cancellation without a reason.
pb::RunnerEvent cancelled(const std::string& reason) {
  pb::RunnerEvent e = ev::jobCancellation();
  e.mutable_job_completion()->mutable_cancellation()->set_reason(reason);
  return e;
}

// What a processor made of one event: done, or the error text.
struct Verdict {
  // The error is optional so that failing with an empty text still differs from not failing. The
  // defaulted comparison covers both fields, which lets one EXPECT_EQ check the whole outcome.
  bool done = false;
  std::optional<std::string> err;
  bool operator==(const Verdict&) const = default;
};
// GoogleTest prints a mismatch through this operator; without it, a failed comparison would show
// raw bytes instead of the outcome.
std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << (v.done ? "done" : "not done") << (v.err ? " error " + *v.err : "");
}

// An error counts as done, because the job is over for the processor either way. The expected
// values must therefore set done to true for failures too, which the fail helper below does.
Verdict verdict(LogProcessor& p, const pb::RunnerEvent& e) {
  auto r = p.ProcessLog(lib::Context::background(), e);
  if (!r) return {true, r.error().text()};
  return {*r, std::nullopt};
}

// Shared tail of the timeout messages. Each job puts its own name in front, as in "table planning
// " followed by this text.
const std::string kTimedOut = "timed out: the job exceeded its maximum allowed runtime and was stopped automatically";
// Used without a job name in front: all four processors are expected to give exactly this text.
const std::string kNoHeartbeat =
    "job failed due to unresponsive runner: no heartbeat received, indicating a possible crash or connection loss";

struct OutcomeCase {
  std::string name;
  pb::RunnerEvent event;
  // One expected outcome per processor, in the order in which the rows below list them after the
  // event.
  Verdict plan, apply, import, external;
};

// Feeds every event to all four processors, including events meant for another job. A plan-done
// event must leave the apply, import and external processors waiting, and an apply-done event must
// leave the other three waiting.
TEST(TableJobProcessors, EveryEventOfEveryJob) {
  const Verdict no{false, std::nullopt};
  const Verdict yes{true, std::nullopt};
  auto fail = [](std::string t) { return Verdict{true, std::move(t)}; };
  // The external-table job differs from the others in several rows: it prefixes failures with its
  // own text, even when the message is empty, and leaves out the reason of a rejection or
  // cancellation.
  const OutcomeCase cases[] = {
      {"heartbeat", ev::heartbeat(), no, no, no, no},
      {"task start", ev::task_start(fakes::RunTask::systemTask("scan", "S3_SCAN", "Scan")), no, no, no, no},
      {"no member", pb::RunnerEvent(), no, no, no, no},
      {"completion without outcome", ev::jobNoOutcome(), no, no, no, no},
      {"plan done", planDone("a: 1\n", true, {"s3://b/x"}), yes, no, no, no},
      {"plan done with error", planDone("", false, {}, "no files match"), fail("no files match"), no, no, no},
      {"apply done", applyDone(""), no, yes, no, no},
      {"apply done with error", applyDone("schema clash"), no, fail("schema clash"), no, no},
      {"success", ev::jobSuccess(), yes, yes, yes, yes},
      {"failure", ev::jobFailure("disk full"), fail("disk full"), fail("disk full"), fail("disk full"),
       fail("external table creation failed: disk full")},
      {"failure without a message", ev::jobFailure(""), fail("the job failed without an error message"),
       fail("the job failed without an error message"), fail("the job failed without an error message"),
       fail("external table creation failed: ")},
      {"timeout", ev::jobTimeout(), fail("table planning " + kTimedOut), fail("table creation " + kTimedOut),
       fail("data import " + kTimedOut), fail("external table creation " + kTimedOut)},
      {"heartbeat failure", ev::jobHeartbeatFailure(), fail(kNoHeartbeat), fail(kNoHeartbeat), fail(kNoHeartbeat),
       fail(kNoHeartbeat)},
      {"rejected", ev::jobRejected("queue full"), fail("table planning rejected: queue full"),
       fail("table creation rejected: queue full"), fail("data import rejected: queue full"),
       fail("external table creation rejected")},
      {"rejected without reason", ev::jobRejected(""), fail("table planning rejected"), fail("table creation rejected"),
       fail("data import rejected"), fail("external table creation rejected")},
      {"cancelled", cancelled("by alice"), fail("table planning cancelled: by alice"),
       fail("table creation cancelled: by alice"), fail("data import cancelled: by alice"),
       fail("external table creation cancelled")},
      {"cancelled without reason", cancelled(""), fail("table planning cancelled"), fail("table creation cancelled"),
       fail("data import cancelled"), fail("external table creation cancelled")},
  };
  MemoryTerminal term;
  NoopOutputter out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The processors are built anew for each row, so nothing an earlier event left in them, such
    // as a stored plan, can influence the next outcome.
    TableCreatePlanState plan(out, term, "s3://b/*");
    ApplyImportPlanState apply(out, term);
    TableDataImportState import(out, term);
    ExternalTableCreateState external(out, term);
    EXPECT_EQ(verdict(plan, c.event), c.plan);
    EXPECT_EQ(verdict(apply, c.event), c.apply);
    EXPECT_EQ(verdict(import, c.event), c.import);
    EXPECT_EQ(verdict(external, c.event), c.external);
  }
  // The terminal is shared by all rows, so this one check at the end covers each event and each
  // processor.
  EXPECT_EQ(term.text(), "");  // no echo without KLDR_VERBOSE
}

TEST(TableJobProcessors, PlanStateKeepsWhatTheDoneEventReported) {
  MemoryTerminal term;
  NoopOutputter out;
  TableCreatePlanState state(out, term, "s3://b/*");
  EXPECT_FALSE(state.planned);
  // The done value alone would also be true for an error, so the checks that follow look at the
  // stored fields to prove that a plan arrived.
  ASSERT_TRUE(verdict(state, planDone("table_name: t\n", false, {"s3://b/1", "s3://b/2"})).done);
  EXPECT_TRUE(state.planned);
  EXPECT_EQ(state.PlanYAML, "table_name: t\n");
  // The plan is complete although it may not be applied automatically: planned and CanAutoApply
  // are independent of each other.
  EXPECT_FALSE(state.CanAutoApply);
  EXPECT_EQ(state.FilesToBeImported, (std::vector<std::string>{"s3://b/1", "s3://b/2"}));
}

TEST(TableJobProcessors, VerboseEchoComesFirst) {
  ::setenv("KLDR_VERBOSE", "1", 1);
  MemoryTerminal term;
  NoopOutputter out;
  TableDataImportState state(out, term);
  // The variable is set before the processor is built and stays set through this call, so the test
  // holds whichever of the two reads it.
  auto r = state.ProcessLog(lib::Context::background(), ev::heartbeat());
  ::unsetenv("KLDR_VERBOSE");
  // The variable is already unset here. A failing ASSERT returns from the test at once, and would
  // otherwise leave the echo switched on for the tests that run after it.
  ASSERT_TRUE(r.has_value());
  // The echo has no influence on the outcome: a heartbeat still leaves the job unfinished.
  EXPECT_FALSE(*r);
  EXPECT_THAT(term.text(), ::testing::HasSubstr("GlobalLivelinessHeartbeat"));
}

// ---------------------------------------------------------------- plan files

TEST(PlanFiles, SavePlanChecks) {
  // The paths in the rows below depend on this layout: a plain file to misuse as a folder, an
  // existing plan to replace, and a folder to aim at.
  TempDir d;
  d.write("file.txt", "x");
  d.write("old.yaml", "old", 0600);
  std::filesystem::create_directories(d.path() + "/sub");
  struct Case {
    std::string name;
    std::string path;
    std::string err;
  } cases[] = {
      {"empty", "", "--save-plan must be specified with non-empty string"},
      {"new file in a folder", d.path() + "/plan.yaml", ""},
      {"existing file replaced", d.path() + "/old.yaml", ""},
      {"bare name in the working folder", "plan.yaml", ""},
      {"missing folder", d.path() + "/none/plan.yaml", "directory " + d.path() + "/none does not exist"},
      {"folder part is a file", d.path() + "/file.txt/plan.yaml", d.path() + "/file.txt is not a directory"},
      {"onto a folder", d.path() + "/sub", "open " + d.path() + "/sub: is a directory"},
      {"onto a folder with a slash", d.path() + "/sub/", "open " + d.path() + "/sub/: is a directory"},
      {"onto a device", "/dev/null", "/dev/null is not a regular file"},
      {"below a file further up", d.path() + "/file.txt/x/plan.yaml",
       "stat " + d.path() + "/file.txt/x: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Error e = checkSavePlan(c.path);
    // A row with an empty err expects the check to pass. The error is tested first so that an
    // unset one compares as an empty text.
    EXPECT_EQ(e ? e.text() : "", c.err);
  }
  // Read-only places: only an unprivileged user is held back by modes.
  if (geteuid() != 0) {
    // Mode 0400 lets the file be read but not written. The folder gets 0500, which allows entering
    // and listing it but not creating a file in it, and is made writable again after the checks.
    d.write("ro.yaml", "x", 0400);
    ::chmod((d.path() + "/sub").c_str(), 0500);
    EXPECT_EQ(checkSavePlan(d.path() + "/ro.yaml").text(), "open " + d.path() + "/ro.yaml: permission denied");
    EXPECT_EQ(checkSavePlan(d.path() + "/sub/p.yaml").text(), "open " + d.path() + "/sub/p.yaml: permission denied");
    ::chmod((d.path() + "/sub").c_str(), 0700);
  }
}

TEST(PlanFiles, WrittenWholeAndOwnerOnly) {
  TempDir d;
  // The old content is longer than the new one, so writing over it without truncating would leave
  // a visible tail. Its mode 0644 shows that replacing also tightens the permissions to 0600.
  d.write("plan.yaml", "old content that is longer than the new one\n", 0644);
  ASSERT_FALSE(writePlanFile(d.path() + "/plan.yaml", "table_name: t\n"));
  EXPECT_EQ(d.read("plan.yaml"), "table_name: t\n");
  EXPECT_EQ(d.mode("plan.yaml"), 0600);
  ASSERT_FALSE(writePlanFile(d.path() + "/new.yaml", "x: 1\n"));
  EXPECT_EQ(d.mode("new.yaml"), 0600);
  // Nothing else is left in the folder (no temporary file).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.path())) names.push_back(e.path().filename());
  // The order of a directory iteration is unspecified, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.yaml", "plan.yaml"}));
}

TEST(PlanFiles, ReadOnlyTextWithinTheLimit) {
  TempDir d;
  d.write("plan.yaml", "table_name: été\n");
  d.write("empty.yaml", "");
  // The length is passed explicitly because construction from the literal alone would stop at the
  // NUL. The six bytes are "a: 1", the NUL and "b".
  d.write("nul.yaml", std::string("a: 1\0b", 6));
  // The byte 0xe9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, which the
  // newline after it cannot continue, so the file is not valid UTF-8.
  d.write("latin1.yaml", "name: caf\xe9\n");
  std::filesystem::create_directories(d.path() + "/dir");
  ::mkfifo((d.path() + "/fifo").c_str(), 0600);
  // One byte more than kMaxPlanBytes, that is 67108865 bytes, the smallest size that must be
  // refused.
  std::string huge(kMaxPlanBytes + 1, 'a');
  d.write("huge.yaml", huge);
  struct Case {
    std::string name, file;
    // A missing value means that reading must fail. The empty file expects an empty string
    // instead, which keeps the two cases apart.
    std::optional<std::string> content;
    std::string err;
  } cases[] = {
      {"text", "plan.yaml", "table_name: été\n", ""},
      {"empty", "empty.yaml", "", ""},
      {"missing", "none.yaml", std::nullopt, "open " + d.path() + "/none.yaml: no such file or directory"},
      {"folder", "dir", std::nullopt, "read " + d.path() + "/dir: is a directory"},
      {"fifo (would block)", "fifo", std::nullopt, d.path() + "/fifo is not a regular file"},
      {"NUL byte", "nul.yaml", std::nullopt, "plan file " + d.path() + "/nul.yaml holds binary data, not YAML text"},
      {"not UTF-8", "latin1.yaml", std::nullopt,
       "plan file " + d.path() + "/latin1.yaml holds binary data, not YAML text"},
      {"past the limit", "huge.yaml", std::nullopt,
       "read " + d.path() + "/huge.yaml: file is larger than the limit of 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readPlanFile(d.path() + "/" + c.file);
    if (c.content) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.content);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  // Exactly at the limit is fine.
  huge.pop_back();
  // Without its last byte the text is 67108864 bytes long, so the limit is inclusive.
  d.write("limit.yaml", huge);
  EXPECT_TRUE(readPlanFile(d.path() + "/limit.yaml").has_value());
}

// The final size is reserved up front, so the 100000 repetitions used below do not make the string
// reallocate as it grows.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Malformed plans expect empty fields rather than an error, since planTable has no way to report
// one. The row with 10000 nested brackets requires that such depth is survived, and the one with a
// long list that a key after 100000 other lines is still found.
TEST(PlanFiles, TableNamedByThePlan) {
  struct Case {
    std::string name, yaml;
    std::string table, ns, branch;
  } cases[] = {
      {"all three", "table_name: orders\nnamespace: sales\nbranch_name: dev\nfiles: [a]\n", "orders", "sales", "dev"},
      {"name only", "table_name: 'orders'\n", "orders", "", ""},
      {"nested keys do not count", "table:\n  table_name: x\n", "", "", ""},
      {"not a mapping", "- table_name: x\n", "", "", ""},
      {"not text", "table_name: [a, b]\n", "", "", ""},
      {"not YAML", "table_name: [\n", "", "", ""},
      {"empty", "", "", "", ""},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']'), "", "", ""},
      {"windows line ends and a comment", "# plan\r\ntable_name: t # the table\r\nnamespace: \"n s\"\r\n", "t", "n s",
       ""},
      {"a key that only starts alike", "table_names: x\nnamespaces: y\n", "", "", ""},
      {"keys after a large list", "files:\n" + repeat("  - s3://b/f.parquet\n", 100000) + "table_name: big\n", "big",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanTable t = planTable(c.yaml);
    EXPECT_EQ(t.name, c.table);
    EXPECT_EQ(t.ns, c.ns);
    EXPECT_EQ(t.branch, c.branch);
  }
}

}  // namespace
}  // namespace keldra
