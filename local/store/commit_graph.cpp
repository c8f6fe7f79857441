/*
 * Finds the merge base by collecting the whole ancestry of one commit, then walking breadth first
 * from the other until it meets that set. Trees are merged key by key over the union of the three
 * inputs, tables before namespaces, because the namespace pass looks into the merged tables. A
 * failed parent lookup ends either walk and its error is passed on.
 */
#include "local/store/commit_graph.h"

#include <deque>
#include <optional>
#include <set>

namespace keldra::local {

namespace {

Outcome<std::set<std::string>> ancestors(const std::string& hash, const ParentsOf& parents) {
  std::set<std::string> seen{hash};
  std::deque<std::string> todo{hash};
  while (!todo.empty()) {
    auto ps = parents(todo.front());
    todo.pop_front();
    if (!ps) return std::unexpected(ps.error());
    for (auto& p : *ps) {
      if (seen.insert(p).second) todo.push_back(p);
    }
  }
  return seen;
}

std::optional<int64_t> versionAt(const Tree& t, const TableKey& k) {
  auto it = t.tables.find(k);
  return it == t.tables.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

}  // namespace

Outcome<std::string> mergeBase(const std::string& a, const std::string& b, const ParentsOf& parents) {
  auto ofA = ancestors(a, parents);
  if (!ofA) return std::unexpected(ofA.error());
  std::set<std::string> seen{b};
  std::deque<std::string> todo{b};
  while (!todo.empty()) {
    std::string h = std::move(todo.front());
    todo.pop_front();
    // Tested before the parents are read, so b itself can be the answer.
    if (ofA->contains(h)) return h;
    auto ps = parents(h);
    if (!ps) return std::unexpected(ps.error());
    for (auto& p : *ps) {
      if (seen.insert(p).second) todo.push_back(p);
    }
  }
  return std::string();
}

TreeMerge mergeTrees(const Tree& base, const Tree& ours, const Tree& theirs) {
  TreeMerge out;
  std::set<TableKey> keys;
  for (const Tree* t : {&base, &ours, &theirs})
    for (const auto& [k, v] : t->tables) keys.insert(k);
  for (const auto& k : keys) {
    auto b = versionAt(base, k), o = versionAt(ours, k), t = versionAt(theirs, k);
    std::optional<int64_t> pick;
    // Base 1, ours 2, theirs 1 picks 2; ours absent with theirs still 1 picks nothing, which drops
    // the table.
    if (o == t || t == b) {
      pick = o;
    } else if (o == b) {
      pick = t;
    } else {
      out.conflicts.push_back(k.first.empty() ? k.second : k.first + "." + k.second);
      continue;
    }
    if (pick) out.merged.tables[k] = *pick;
  }
  std::set<std::string> names;
  for (const Tree* t : {&base, &ours, &theirs}) names.insert(t->namespaces.begin(), t->namespaces.end());
  for (const auto& ns : names) {
    bool b = base.namespaces.contains(ns), o = ours.namespaces.contains(ns), t = theirs.namespaces.contains(ns);
    bool keep = (o == t || t == b) ? o : t;
    // {ns, ""} sorts ahead of the namespace's tables, so lower_bound lands on the first of them. A
    // table in conflict is not in merged and does not hold its namespace.
    auto first = out.merged.tables.lower_bound({ns, ""});
    if (first != out.merged.tables.end() && first->first.first == ns) keep = true;
    if (keep) out.merged.namespaces.insert(ns);
  }
  return out;
}

}  // namespace keldra::local
