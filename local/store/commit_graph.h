// The commit graph's algorithms, apart from where commits are kept: the
// merge base of two commits and the three-way merge of their trees. The
// store supplies the parents of a commit; nothing here touches the database,
// and every walk visits each commit once, so a hostile graph cannot loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "local/store/catalog_store.h"

namespace keldra::local {

// The parents of a commit, the first parent first.
using ParentsOf = std::function<Outcome<std::vector<std::string>>(const std::string& hash)>;

// The ancestor of `b` nearest to it (breadth first, first parents first)
// that is also an ancestor of `a`; both count as their own ancestors. ""
// when the two share no history.
Outcome<std::string> mergeBase(const std::string& a, const std::string& b, const ParentsOf& parents);

struct TreeMerge {
  Tree merged;
  // Tables changed on both sides since the base, as "namespace.name".
  std::vector<std::string> conflicts;
};

// Per table: a side that left it as it was in `base` takes the other side's
// change (a drop included); both changing it is a conflict. Namespaces merge
// the same way, and a namespace one side dropped stays while the merged tree
// still holds tables in it.
TreeMerge mergeTrees(const Tree& base, const Tree& ours, const Tree& theirs);

}  // namespace keldra::local
