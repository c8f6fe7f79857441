// The files keldra writes (the configuration file, the project file, a table
// plan) when the write cannot complete: a file-size limit, a full disk (a
// small tmpfs, where the tests may mount one) and a read-only folder each end
// with a clear error and status 1, and leave the previous file byte for byte,
// with its mode, and nothing else in its folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kldr_proto/commander/service/v2/table_create_plan.pb.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_catalog.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/run_events.h"

namespace keldra::e2e {
namespace {

namespace v2 = kldr_proto::commander::service::v2;
namespace ev = fakes::run_events;
using fakes::Reply;
using namespace std::chrono_literals;

// A tmpfs of a few pages mounted on `dir` for as long as it lives; mounting
// needs privileges, so mounted() may be false.
class SmallDisk {
 public:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Takes every free block with one file.
  void fill() const {
    FILE* f = std::fopen((dir_ + "/filler").c_str(), "w");
    if (!f) return;
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

enum class Failure { SizeLimit, FullDisk, ReadOnlyFolder };

const char* failureName(Failure f) {
  switch (f) {
    case Failure::SizeLimit:
      return "file-size limit";
    case Failure::FullDisk:
      return "full disk";
    case Failure::ReadOnlyFolder:
      return "read-only folder";
  }
  return "";
}

// One command that rewrites a file.
struct Writer {
  std::string name;
  std::string folder;  // the file's folder
  std::string file;    // its name there
  std::string previous;
  int mode = 0600;
  std::vector<std::string> args;
  std::function<void(Failure)> expectCalls;  // scripts the services for one run
  // The error line's text for the failure.
  std::function<std::string(Failure)> error;
};

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    m.env = {
        {"KELDRA_API_ENDPOINT", "http://" + commander.address()},
        {"KELDRA_CATALOG_ENDPOINT", catalog.baseURL()},
        {"OTEL_SDK_DISABLED", "true"},
    };
  }
  void TearDown() override {
    EXPECT_EQ(commander.check(), "");
    EXPECT_EQ(catalog.check(), "");
  }

  fakes::FakeCommander commander;
  fakes::FakeCatalog catalog;
  Machine m;
  TempDir project, work;
};

TEST_F(Files, FailedWritesKeepThePreviousFile) {
  const std::string keldraDir = m.home().path() + "/.keldra";
  const std::string config = "profiles:\n  default:\n    api_key: key-1\n    active_branch: main\n";
  const std::string projectFile = "project:\n  id: proj-1\n  name: Demo\nparameters:\n  count:\n    type: int\n";
  const std::string plan = "table_name: t\nnamespace: n\nbranch_name: dev\nfiles:\n  - s3://b/x\n";
  // How each failure shows: the failing step and its reason.
  auto go = [](const std::string& path) {
    return [path](Failure f) {
      switch (f) {
        case Failure::SizeLimit:
          return "write " + path + ": file too large";
        case Failure::FullDisk:
          return "write " + path + ": no space left on device";
        case Failure::ReadOnlyFolder:
          return "open " + path + ": permission denied";
      }
      return std::string();
    };
  };
  auto libc = [](const std::string& path) {
    return [path](Failure f) {
      switch (f) {
        case Failure::SizeLimit:
          return "write " + path + ": File too large";
        case Failure::FullDisk:
          return "write " + path + ": No space left on device";
        case Failure::ReadOnlyFolder:
          return "open " + path + ": Permission denied";
      }
      return std::string();
    };
  };
  const std::string planPath = work.path() + "/plan.yaml";
  const std::string projectPath = project.path() + "/keldra_project.yml";
  const std::vector<Writer> writers = {
      {"config set",
       keldraDir,
       "config.yml",
       config,
       0600,
       {"config", "set", "env", "dev"},
       [](Failure) {},
       libc(keldraDir + "/config.yml")},
      {"branch checkout",
       keldraDir,
       "config.yml",
       config,
       0600,
       {"branch", "checkout", "dev"},
       [&](Failure) {
         catalog.expect("GET", "v0/refs/dev",
                        fakes::CatalogReply::ok(nlohmann::ordered_json{{"name", "dev"}, {"hash", "h1"}}));
       },
       libc(keldraDir + "/config.yml")},
      {"parameter set",
       project.path(),
       "keldra_project.yml",
       projectFile,
       0644,
       {"parameter", "set", "-p", project.path(), "--name", "count", "--value", "5"},
       [](Failure) {},
       [&](Failure f) { return "error saving file: " + go(projectPath)(f); }},
      {"table create-plan",
       work.path(),
       "plan.yaml",
       plan,
       0600,
       {"table", "create-plan", "--name", "t", "--search-uri", "s3://b/x", "-p", planPath},
       [&](Failure f) {
         // A folder that cannot take the plan is refused before the job is started.
         if (f == Failure::ReadOnlyFolder) return;
         v2::TableCreatePlanResponse resp;
         resp.mutable_job_response_common()->set_job_id("p-1");
         commander.expect("TableCreatePlan", Reply::ok(resp));
         v2::RunnerEvent done;
         done.mutable_table_create_plan_done_event()->set_plan_as_yaml("table_name: t2\n");
         done.mutable_table_create_plan_done_event()->set_success(true);
         commander.expectSubscribeLogs(ev::steps({done}));
       },
       go(planPath)},
  };

  for (const Writer& w : writers) {
    for (Failure failure : {Failure::SizeLimit, Failure::FullDisk, Failure::ReadOnlyFolder}) {
      SCOPED_TRACE(w.name + ", " + failureName(failure));
      std::filesystem::create_directories(w.folder);
      std::optional<SmallDisk> disk;
      if (failure == Failure::FullDisk) {
        disk.emplace(w.folder);
        if (!disk->mounted()) {
          std::printf("[  NOTE    ] %s: cannot mount a tmpfs here; full disk not tried\n", w.name.c_str());
          continue;
        }
      }
      // The fixture's files, written afresh in the folder under test.
      m.config(config);
      {
        const std::string path = w.folder + "/" + w.file;
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(w.previous.c_str(), f);
        std::fclose(f);
        ::chmod(path.c_str(), static_cast<mode_t>(w.mode));
      }
      if (failure == Failure::FullDisk) disk->fill();
      const std::set<std::string> before = listing(w.folder);
      RunOptions opts;
      opts.timeout = 30s;
      if (failure == Failure::SizeLimit) opts.file_size_limit = 0;
      if (failure == Failure::ReadOnlyFolder) {
        ::chmod(w.folder.c_str(), 0555);
        opts.honour_file_modes = true;
      }
      w.expectCalls(failure);
      RunResult r = m.run(w.args, opts);
      ::chmod(w.folder.c_str(), 0755);
      r.err = maskLogTimes(r.err);
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, ::testing::EndsWith(kErr + w.error(failure) + "\n"));
      std::string now;
      {
        FILE* f = std::fopen((w.folder + "/" + w.file).c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, f)) now.append(buf, n);
        std::fclose(f);
      }
      EXPECT_EQ(now, w.previous);
      struct stat st {};
      ::stat((w.folder + "/" + w.file).c_str(), &st);
      EXPECT_EQ(static_cast<int>(st.st_mode & 07777), w.mode);
      // No temporary file is left.
      EXPECT_EQ(listing(w.folder), before);
    }
  }
}

}  // namespace
}  // namespace keldra::e2e
