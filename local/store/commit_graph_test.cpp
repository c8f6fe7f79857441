#include "local/store/commit_graph.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace keldra::local {
namespace {

// A graph given as each commit's parents, first parent first; asking for a
// commit it lacks is a storage failure.
ParentsOf graph(std::map<std::string, std::vector<std::string>> g) {
  return [g = std::move(g)](const std::string& h) -> Outcome<std::vector<std::string>> {
    auto it = g.find(h);
    if (it == g.end()) return std::unexpected(Refusal{500, "INTERNAL", "no commit " + h});
    return it->second;
  };
}

TEST(CommitGraph, MergeBaseIsTheNearestSharedAncestor) {
  // Branch a: r, a1, a2. Branch b: r, b1, then m merging a1 in, then b2.
  auto parents = graph({{"r", {}},
                        {"a1", {"r"}},
                        {"a2", {"a1"}},
                        {"b1", {"r"}},
                        {"m", {"b1", "a1"}},
                        {"b2", {"m"}},
                        {"x", {}},
                        {"loop1", {"loop2"}},
                        {"loop2", {"loop1"}}});
  struct Case {
    std::string a, b, base;
  };
  const Case cases[] = {
      {"a2", "a2", "a2"},           // a commit is its own base
      {"a2", "a1", "a1"},           // b is behind a: merging a into b fast-forwards
      {"a1", "a2", "a1"},           // b already holds a: nothing to merge
      {"a2", "b1", "r"},            // diverged at the root
      {"a2", "b2", "a1"},           // through the merge's second parent
      {"b2", "a2", "a1"},           // either way round
      {"a2", "x", ""},              // no shared history
      {"loop1", "loop2", "loop2"},  // a hostile cycle still ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    auto base = mergeBase(c.a, c.b, parents);
    ASSERT_TRUE(base.has_value()) << base.error().message;
    EXPECT_EQ(*base, c.base);
  }
  auto broken = mergeBase("a2", "gone", parents);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().type, "INTERNAL");
}

TEST(CommitGraph, TreesMergeTablePerTable) {
  using V = std::optional<int64_t>;
  struct Case {
    std::string what;
    V base, ours, theirs;
    V merged;
    bool conflict;
  };
  const Case cases[] = {
      {"unchanged", 1, 1, 1, 1, false},
      {"changed on our side", 1, 2, 1, 2, false},
      {"changed on their side", 1, 1, 3, 3, false},
      {"the same change on both", 1, 2, 2, 2, false},
      {"different changes", 1, 2, 3, std::nullopt, true},
      {"dropped on their side", 1, 1, std::nullopt, std::nullopt, false},
      {"dropped on ours", 1, std::nullopt, 1, std::nullopt, false},
      {"dropped on ours, changed on theirs", 1, std::nullopt, 3, std::nullopt, true},
      {"added on their side", std::nullopt, std::nullopt, 4, 4, false},
      {"added on both alike", std::nullopt, 4, 4, 4, false},
      {"added on both differently", std::nullopt, 4, 5, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree base, ours, theirs;
    const TableKey k{"s", "t"};
    if (c.base) base.tables[k] = *c.base;
    if (c.ours) ours.tables[k] = *c.ours;
    if (c.theirs) theirs.tables[k] = *c.theirs;
    TreeMerge m = mergeTrees(base, ours, theirs);
    EXPECT_EQ(m.conflicts, c.conflict ? std::vector<std::string>{"s.t"} : std::vector<std::string>{});
    if (!c.conflict) {
      EXPECT_EQ(m.merged.tables.contains(k) ? V(m.merged.tables.at(k)) : V(), c.merged);
    }
  }
}

TEST(CommitGraph, ANamespaceDroppedOnOneSideStaysWhileItHoldsTables) {
  Tree base, ours, theirs;
  base.namespaces = {"kept", "gone", "emptied"};
  ours.namespaces = {"kept", "gone", "emptied", "new"};
  theirs.namespaces = {"kept"};
  // Their side dropped "gone" and "emptied"; ours added a table to "emptied"
  // and a namespace of its own. Tables without a namespace need none.
  ours.tables[{"emptied", "t"}] = 7;
  ours.tables[{"", "loose"}] = 8;
  TreeMerge m = mergeTrees(base, ours, theirs);
  EXPECT_TRUE(m.conflicts.empty());
  EXPECT_EQ(m.merged.namespaces, (std::set<std::string>{"emptied", "kept", "new"}));
  EXPECT_EQ(m.merged.tables.size(), 2u);
}

}  // namespace
}  // namespace keldra::local
