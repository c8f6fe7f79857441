// The tag commands run in-process with injected seams: a stand-in catalog
// client, output in memory and the log captured, no process or network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "cli/app/tree.h"
#include "cli/frame/commander.h"
#include "lib/log/log.h"
#include "tests/support/catalog_stub.h"
#include "tests/support/seams.h"

namespace keldra {
namespace {

using testing::HasSubstr;

// The arguments of one CreateTag call as the catalog client received them.
struct TagCall {
  std::string name;
  std::string from;
};

// Overrides CreateTag alone. It answers with a fixed ref, or with the refusal if the test has set
// one.
class RecordingCatalog final : public testing_support::StubCatalogClient {
 public:
  // Mutable because CreateTag is const in the client interface but has to record its call.
  mutable std::vector<TagCall> calls;
  // Stays in force until the test clears it, so several runs in one test meet the same refusal.
  std::optional<APIError> refusal;

  lib::Result<APICreateTagResponse> CreateTag(const lib::Context&, const std::string& name,
                                              const std::string& from_ref) const override {
    // Recorded before the refusal is looked at, so refused calls are counted too.
    calls.push_back({name, from_ref});
    if (refusal) return lib::fail(CatalogAPIError(*refusal));
    APICreateTagResponse r;
    r.data = APIRef{name, "abc123", std::nullopt};
    r.metadata = APIResponseMetadata{};
    return r;
  }
};

class Factory final : public ClientFactory {
 public:
  explicit Factory(std::shared_ptr<RecordingCatalog> catalog) : catalog_(std::move(catalog)) {}
  // Hands out the same object each time. The test keeps its own pointer to it, and can thus set
  // the refusal beforehand and read the calls afterwards.
  std::shared_ptr<const CatalogClient> catalog(const ConfigProfile&) const override { return catalog_; }
  lib::Result<std::unique_ptr<CommanderConn>> commander(const lib::Context&, const ConfigProfile&) const override {
    return lib::fail(lib::Error("no commander in this test"));
  }

 private:
  std::shared_ptr<RecordingCatalog> catalog_;
};

class TagInProcess : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    home_ = std::filesystem::temp_directory_path() / ("kl-tag-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    lib::log::Options opts;
    // The sink keeps a pointer to the fixture, so it must not outlive it; TearDown installs
    // default options first for that reason.
    opts.sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.append(line);
    };
    lib::log::setup(std::move(opts));
  }
  void TearDown() override {
    lib::log::setup({});
    std::filesystem::remove_all(home_);
  }

  // Runs the command line through the real tree with the test's seams.
  lib::Error run(std::vector<std::string> args) {
    // The command tree is built anew for each run, so flags parsed in one run cannot carry over to
    // the next.
    auto root = buildApp(seams_.seams);
    args.insert(args.begin(), {"keldra", "--api-key", "test-key"});
    return root->run(lib::Context::background(), args);
  }
  // The log without its colour codes.
  std::string log() {
    // Takes the same lock as the sink, so a line being appended is never read halfway.
    std::lock_guard lock(mu_);
    return std::regex_replace(log_, std::regex("\x1b\\[[0-9;]*m"), "");
  }

  // Members are initialised in the order of declaration: factory_ needs catalog_, and seams_ takes
  // the address of factory_. Keep this order.
  std::shared_ptr<RecordingCatalog> catalog_ = std::make_shared<RecordingCatalog>();
  Factory factory_{catalog_};
  testing_support::TestSeams seams_{&factory_};
  std::filesystem::path home_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(TagInProcess, CreateCallsTheCatalogWithTheRefAndLogsTheTag) {
  ASSERT_FALSE(run({"tag", "create", "v1", "--from-ref", "main"}));
  ASSERT_EQ(catalog_->calls.size(), 1u);
  EXPECT_EQ(catalog_->calls[0].name, "v1");
  EXPECT_EQ(catalog_->calls[0].from, "main");
  EXPECT_THAT(log(), HasSubstr("INF Created tag tag=v1"));
  // Success is reported through the log only; standard output stays empty for scripts.
  EXPECT_EQ(seams_.term.text(), "");
}

TEST_F(TagInProcess, CreateToleratesAnExistingTagOnlyWhenAsked) {
  catalog_->refusal = APIError{409, "TAG_EXISTS", "tag v1 already exists"};
  EXPECT_FALSE(run({"tag", "create", "v1", "--if-not-exists"}));
  EXPECT_THAT(log(), HasSubstr("WRN Tag already exists tag=v1"));

  lib::Error err = run({"tag", "create", "v1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "tag v1 already exists");
  EXPECT_TRUE(isCatalogAPIErrorType(err, "TAG_EXISTS"));
  // Both runs reached the catalog: the flag changes how the refusal is treated, not whether the
  // request is sent.
  EXPECT_EQ(catalog_->calls.size(), 2u);
}

TEST_F(TagInProcess, BlankNameIsRefusedBeforeAnyCall) {
  // The argument is a single space, not an empty string, so this also covers a blank name.
  lib::Error err = run({"tag", "create", " "});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "tag name is required");
  EXPECT_TRUE(catalog_->calls.empty());
}

}  // namespace
}  // namespace keldra
