// A local catalog service for benchmarks: keldra-local's own catalog behind
// the fake catalog's recording front, seeded with 10,000 branches that the
// default listing shows (main and 9,999 of the calling user's, so 20 pages of
// 500), two of which hold 10,000 tables each and differ in ten tables.
// Prints "catalog <base url>", then reads commands from standard input until
// it closes:
//   clear    forget the requests seen so far
//   overlap  print how the two diff sides' requests overlapped in time
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/fakes/fake_catalog.h"
#include "tests/support/local_catalog.h"

namespace {

constexpr int kBranches = 9997;
constexpr int kTables = 10000;
constexpr int kDifferent = 10;

std::string numbered(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%05d", prefix, i);
  return buf;
}

// Every table shares one version: a diff matches tables by name only, and
// seeding stays quick.
void seed(testing_support::LocalCatalog& catalog) {
  for (int i = 0; i < kBranches; ++i) catalog.addBranch(numbered("alice.b", i));
  catalog.addBranch("alice.diff_a");
  catalog.addBranch("alice.diff_b");
  keldra::local::TableVersion v;
  v.columns = {{"id", keldra::local::kLong, true}, {"name", keldra::local::kString, false}};
  auto version = catalog.store().addVersion(v);
  if (!version) std::abort();
  keldra::local::TreeChange a, b;
  for (int i = 0; i < kTables; ++i) {
    const std::string ns = numbered("ns", i % 20);
    const std::string table = numbered("t", i);
    a.tables[{ns, i < kDifferent ? table + "_a" : table}] = version->id;
    b.tables[{ns, i < kDifferent ? table + "_b" : table}] = version->id;
  }
  if (!catalog.store().commitChange("alice.diff_a", a, {"seed", {}})) std::abort();
  if (!catalog.store().commitChange("alice.diff_b", b, {"seed", {}})) std::abort();
}

// The span of each side's requests and how much of them ran side by side.
void reportOverlap(const fakes::FakeCatalog& fake) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point first[2] = {Clock::time_point::max(), Clock::time_point::max()};
  Clock::time_point last[2] = {Clock::time_point::min(), Clock::time_point::min()};
  int count[2] = {0, 0};
  for (const auto& r : fake.requests()) {
    int side = r.path() == "v0/refs/alice.diff_a/tables" ? 0 : r.path() == "v0/refs/alice.diff_b/tables" ? 1 : -1;
    if (side < 0) continue;
    first[side] = std::min(first[side], r.received);
    last[side] = std::max(last[side], r.received);
    ++count[side];
  }
  if (count[0] == 0 || count[1] == 0) {
    std::printf("overlap none\n");
  } else {
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    double both = std::max(0.0, ms(std::min(last[0], last[1]) - std::max(first[0], first[1])));
    double span = ms(std::max(last[0], last[1]) - std::min(first[0], first[1]));
    std::printf("overlap a_requests=%d b_requests=%d a_ms=%.1f b_ms=%.1f together_ms=%.1f span_ms=%.1f\n", count[0],
                count[1], ms(last[0] - first[0]), ms(last[1] - first[1]), both, span);
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  fakes::FakeCatalog fake;
  testing_support::LocalCatalog catalog;
  seed(catalog);
  catalog.serve(fake);
  std::printf("catalog %s\n", fake.baseURL().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "clear") fake.clearRequests();
    if (line == "overlap") reportOverlap(fake);
  }
  return 0;
}
