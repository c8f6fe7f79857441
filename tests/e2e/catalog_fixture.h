// Shared set-up of the catalog command tests: a machine whose default profile
// carries an API key, the fake catalog service it talks to (scripts first,
// then, once a test asks for it, keldra-local's own catalog), and helpers
// that pick log lines out of standard error. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/fakes/fake_catalog.h"
#include "tests/support/local_catalog.h"

namespace keldra::e2e {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
// A request's query parameters.
using Query = std::map<std::string, std::string>;

class CatalogCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile("");
    m.env = {
        {"KELDRA_CATALOG_ENDPOINT", fake.baseURL()},
        // No span export: nothing leaves the machine and exit is not delayed.
        {"OTEL_SDK_DISABLED", "true"},
    };
  }
  void TearDown() override { EXPECT_EQ(fake.check(), ""); }

  // The default profile with the API key and extra profile lines ("    active_branch: dev\n").
  void profile(const std::string& extra) { m.config("profiles:\n  default:\n    api_key: k\n" + extra); }

  RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) {
    return runMasked(m, args, std::move(opts));
  }
  // With debug lines (no source locations).
  RunResult runDebug(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin(), "-x");
    return run(args, opts);
  }

  // The stateful catalog that answers what no script does, made on first use.
  testing_support::LocalCatalog& stateful() {
    if (!local_) {
      local_ = std::make_unique<testing_support::LocalCatalog>();
      local_->serve(fake);
    }
    return *local_;
  }

  // The request of a command that sent exactly one.
  fakes::CatalogRequest onlyRequest() {
    auto reqs = fake.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? fakes::CatalogRequest{} : reqs.front();
  }

  fakes::FakeCatalog fake;
  Machine m;
  std::unique_ptr<testing_support::LocalCatalog> local_;  // gone before the fake it serves
};

// The debug line whose message is `msg`, with the trace id replaced by
// "TRACE"; "" when there is none.
inline std::string debugLine(const std::string& err, const std::string& msg) {
  const std::string start = "TIME DBG " + msg + " ";
  size_t at = err.find(start);
  if (at == std::string::npos || (at > 0 && err[at - 1] != '\n')) return "";
  std::string line = err.substr(at, err.find('\n', at) - at + 1);
  static const std::regex trace("traceID=\x1b\\[0m[0-9a-f]{32}");
  return std::regex_replace(line, trace, "traceID=\x1b[0mTRACE");
}

// The debug line as the catalog commands write it: traceID and profile first.
inline std::string expectedDebug(const std::string& msg, const std::string& attrs) {
  return "TIME DBG " + msg + attr("traceID", "TRACE") + attr("profile", "default") + attrs + "\n";
}

// Standard error without debug lines.
inline std::string withoutDebug(const std::string& err) {
  std::string out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(pos, end - pos);
    if (line.rfind("TIME DBG ", 0) != 0) out += line;
    pos = end;
  }
  return out;
}

}  // namespace keldra::e2e
