/*
 * Keeps a versioned catalog in memory: branches and tags name commit hashes, and each commit holds
 * a tree of namespaces and tables. Public calls work under mu_ and lean on helpers ending in
 * Locked, which expect it to be held. A write from the API resolves its branch, copies a tree,
 * changes the copy and hands it to commitLocked(), which adds a commit and moves the branch.
 * Seeding calls for namespaces and tables gather their changes in a "seed" commit instead. Reads
 * resolve a ref, then page through sorted keys or the commit chain. Hashes and dates come from
 * counters, not from a random source or the real clock.
 */
#include "tests/fakes/catalog_state.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>

namespace fakes {

namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

ApiError not_found(const std::string& type, std::string what) { return ApiError{404, type, what + " not found"}; }
ApiError exists(const std::string& type, std::string what) { return ApiError{409, type, what + " already exists"}; }
ApiError badRequest(std::string message) { return ApiError{400, "BAD_REQUEST", std::move(message)}; }

// One SplitMix64 step. It advances x as well as returning a mixed value, so repeated calls on one
// variable give different words.
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Page tokens are the hex form of the last key returned: opaque to clients
// and a direct seek position for the next page.
std::string toToken(std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps the shifted value within 0 to 15 for bytes above 127, where a signed char
  // could index outside kHex. "main" becomes 6d61696e.
  for (unsigned char c : key) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Reverses toToken(): 6d61696e gives "main". An odd length or a character outside 0-9 and a-f,
// upper case included, gives nullopt, which callers report as a 400.
std::optional<std::string> fromToken(std::string_view token) {
  if (token.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < token.size(); i += 2) {
    int hi = nib(token[i]), lo = nib(token[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

int64_t pageSize(const PageRequest& p) { return p.max_records > 0 ? p.max_records : CatalogState::kDefaultPageSize; }

// Walks `m` from just after the token's key, collecting up to the page size
// of entries accepted by `keep`; O(page) when most entries are kept. Returns
// the next page's token.
template <class Map, class Keep, class Out, class KeyText, class TextKey>
Outcome<std::string> pageOver(const Map& m, const PageRequest& p, Keep keep, Out out, KeyText key_text,
                              TextKey text_key) {
  auto it = m.begin();
  if (!p.token.empty()) {
    auto key = fromToken(p.token);
    if (!key) return std::unexpected(badRequest("invalid pagination token " + quoted(p.token)));
    // upper_bound() seeks past the key without needing it to exist, so paging carries on even if
    // the last returned entry has been deleted in between.
    it = m.upper_bound(text_key(*key));
  }
  int64_t want = pageSize(p);
  int64_t got = 0;
  std::string last;
  for (; it != m.end(); ++it) {
    if (!keep(*it)) continue;
    // A token is given only once a further accepted entry is seen, so a last page that is exactly
    // full carries none. With size 2 and keys a, b, c the walk stops at c and returns the token of
    // b; with only a and b it returns an empty string.
    if (got == want) return toToken(last);  // another entry exists
    out(*it);
    last = key_text(it->first);
    ++got;
  }
  return std::string();
}

std::string sameText(const std::string& s) { return s; }
// A zero byte separates the parts because a namespace may contain dots, which would make the split
// ambiguous. Hex encoding carries that byte through the token.
std::string tableKeyText(const std::pair<std::string, std::string>& k) { return k.first + '\0' + k.second; }
std::pair<std::string, std::string> textTableKey(const std::string& s) {
  auto z = s.find('\0');
  if (z == std::string::npos) return {s, ""};
  return {s.substr(0, z), s.substr(z + 1)};
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Name filters match anywhere in the name.
bool nameMatches(const std::string& name, const std::string& filter) { return contains(name, filter); }

// Commit filters, documented as "a string or a regular expression".
bool matches(const std::string& text, const std::string& pattern) {
  if (pattern.empty()) return true;
  try {
    // regex_search() finds the pattern anywhere, and special characters count: v1.2 also matches
    // v1x2. A pattern that isn't a valid expression, such as "[wip", falls back to a plain
    // substring search.
    return std::regex_search(text, std::regex(pattern));
  } catch (const std::regex_error&) {
    return contains(text, pattern);
  }
}

}  // namespace

// The root commit has an empty tree and no parents. It isn't marked editable, so the first table
// or namespace seeded on the default branch goes into a commit on top of it.
CatalogState::CatalogState() {
  Commit root;
  root.hash = nextHash();
  root.message = "initial commit";
  root.authors = {caller()};
  root.committer = caller();
  root.authored_date = root.committed_date = nextDate();
  root.tree = std::make_shared<const Tree>();
  // The default branch has to exist from here on: seeding calls fall back on
  // branches_.at(default_branch_), which would throw without it. deleteBranch() and renameBranch()
  // refuse to take it away.
  branches_[default_branch_] = Ref{root.hash};
  commits_[root.hash] = std::move(root);
}

void CatalogState::set_username(std::string username) {
  std::lock_guard lock(mu_);
  username_ = std::move(username);
}

std::string CatalogState::username() const {
  std::lock_guard lock(mu_);
  return username_;
}

std::string CatalogState::nextHash() {
  // The multiplier is odd, so distinct counter values give distinct seeds. Generated table ids
  // draw on the same counter, so adding a table changes the hashes of later commits.
  uint64_t x = ++counter_ * 0x2545f4914f6cdd1dull;
  char buf[65];
  std::snprintf(buf, sizeof buf, "%016llx%016llx%016llx%016llx", static_cast<unsigned long long>(splitmix(x)),
                static_cast<unsigned long long>(splitmix(x)), static_cast<unsigned long long>(splitmix(x)),
                static_cast<unsigned long long>(splitmix(x)));
  return buf;
}

// A deterministic clock: each commit one minute after the previous one.
std::string CatalogState::nextDate() {
  // clock_ counts minutes: at 2, t is 1704067320, printed as 2024-01-01T00:02:00Z.
  std::time_t t = 1704067200 + 60 * clock_++;  // 2024-01-01T00:00:00Z
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Author CatalogState::caller() const { return Author{username_, username_ + "@example.com", username_}; }

// The hash must be in commits_, as at() throws otherwise. Hashes held by branches and tags
// qualify, because commits aren't erased when a ref moves or goes.
RefInfo CatalogState::infoLocked(const std::string& name, const std::string& hash, bool is_tag) const {
  return RefInfo{name, hash, is_tag, commits_.at(hash)};
}

// Turns a ref text into a commit. Empty and "-" mean the default branch; otherwise a branch wins
// over a tag, and a tag over a commit hash. In "dev@9f" the hash alone decides, and dev is only a
// label that isn't looked up.
Outcome<RefInfo> CatalogState::resolveLocked(std::string_view ref) const {
  std::string name(ref);
  if (name.empty() || name == "-") name = default_branch_;
  std::string hash;
  // "dev@" leaves the hash empty and falls through to the lookup by name, while "@9f" gets the
  // default branch as its label.
  if (auto at = name.find('@'); at != std::string::npos) {
    hash = name.substr(at + 1);
    name = name.substr(0, at);
    if (name.empty()) name = default_branch_;
  }
  if (!hash.empty()) {
    auto c = commits_.find(hash);
    if (c == commits_.end()) return std::unexpected(not_found("REF_NOT_FOUND", "commit " + quoted(hash)));
    return RefInfo{name, hash, false, c->second};
  }
  if (auto b = branches_.find(name); b != branches_.end()) return infoLocked(name, b->second.hash, false);
  if (auto t = tags_.find(name); t != tags_.end()) return infoLocked(name, t->second.hash, true);
  if (auto c = commits_.find(name); c != commits_.end()) return RefInfo{name, name, false, c->second};
  return std::unexpected(not_found("REF_NOT_FOUND", "ref " + quoted(name)));
}

// Writes need a branch to move, so only branch names are accepted: a tag or commit hash that
// resolveLocked() would take gives BRANCH_NOT_FOUND. While the lock is held, callers can pass the
// result to branches_.at().
Outcome<std::string> CatalogState::branchNameLocked(std::string_view branch) const {
  std::string name(branch);
  if (name.empty() || name == "-") name = default_branch_;
  if (!branches_.contains(name)) return std::unexpected(not_found("BRANCH_NOT_FOUND", "branch " + quoted(name)));
  return name;
}

// Adds a commit with `tree` as its full content and moves the branch to it. Missing authors,
// committer and dates are filled from the caller and the clock. Extra parents go after the old
// head, because history and depth follow the first parent.
RefInfo CatalogState::commitLocked(const std::string& branch, std::shared_ptr<const Tree> tree, CommitSpec spec,
                                   std::vector<std::string> extra_parents) {
  auto& ref = branches_.at(branch);
  const Commit& parent = commits_.at(ref.hash);
  Commit c;
  c.hash = nextHash();
  c.message = std::move(spec.message);
  c.authors = spec.authors.empty() ? std::vector<Author>{caller()} : std::move(spec.authors);
  c.committer = spec.committer ? *spec.committer : caller();
  // The clock advances even when the spec gives both dates, so a default date depends only on how
  // many commits came before.
  std::string now = nextDate();
  c.authored_date = spec.authored_date.empty() ? now : spec.authored_date;
  c.committed_date = spec.committed_date.empty() ? now : spec.committed_date;
  c.parent_hashes = {parent.hash};
  for (auto& p : extra_parents) c.parent_hashes.push_back(p);
  c.properties = std::move(spec.properties);
  c.signed_off_by = std::move(spec.signed_off_by);
  c.depth = parent.depth + 1;
  c.tree = std::move(tree);
  // The old head is now history and must no longer be edited in place. It has to leave the set
  // before the next line, which overwrites the hash in the branch entry itself.
  editable_.erase(ref.hash);
  ref.hash = c.hash;
  std::string hash = c.hash;
  commits_[hash] = std::move(c);
  return infoLocked(branch, hash, false);
}

// Gives seeding calls a tree they can change directly. The first call on a branch adds a "seed"
// commit with a copy of the head's tree; calls that follow straight after reuse it, so seeding ten
// tables makes one commit, not ten.
std::shared_ptr<Tree> CatalogState::editableHeadLocked(const std::string& branch) {
  auto& ref = branches_.at(branch);
  auto& head = commits_.at(ref.hash);
  // Editing in place needs a commit listed in editable_ and a tree with no other holder;
  // addCommit(), for one, lets two commits share a tree. The pointer returned below counts as a
  // holder too, so it must be dropped before the next call, or that call makes another commit.
  if (!editable_.contains(ref.hash) || head.tree.use_count() != 1) {
    auto tree = std::make_shared<const Tree>(*head.tree);
    CommitSpec spec;
    spec.message = "seed";
    commitLocked(branch, std::move(tree), std::move(spec));
    editable_.insert(ref.hash);
  }
  // Only this commit holds the tree and no other ref points at the commit.
  return std::const_pointer_cast<Tree>(commits_.at(ref.hash).tree);
}

// ---------------------------------------------------------------- seeding

std::string CatalogState::add_branch(const std::string& name, const std::string& from) {
  std::lock_guard lock(mu_);
  auto src = resolveLocked(from);
  // An unknown source falls back to the default branch's head, where createBranch() would refuse.
  std::string hash = src ? src->hash : branches_.at(default_branch_).hash;
  // Two refs may now share this commit, so it is closed to in-place edits. After add_branch("dev",
  // "main") the next addTable() on main makes a new commit, and dev keeps the tree it started
  // with.
  editable_.erase(hash);
  if (auto old = branches_.find(name); old != branches_.end()) editable_.erase(old->second.hash);
  branches_[name] = Ref{hash};
  return hash;
}

std::string CatalogState::addTag(const std::string& name, const std::string& from) {
  std::lock_guard lock(mu_);
  auto src = resolveLocked(from);
  std::string hash = src ? src->hash : branches_.at(default_branch_).hash;
  // The tag has to keep showing the tree it was put on, so later seeding must go into a new
  // commit. An existing tag of this name is moved without an error.
  editable_.erase(hash);
  tags_[name] = Ref{hash};
  return hash;
}

void CatalogState::add_namespace(const std::string& branch, const std::string& ns) {
  std::lock_guard lock(mu_);
  if (!branches_.contains(branch)) branches_[branch] = Ref{branches_.at(default_branch_).hash};
  editableHeadLocked(branch)->namespaces.insert(ns);
}

void CatalogState::addTable(const std::string& branch, Table table) {
  std::lock_guard lock(mu_);
  if (!branches_.contains(branch)) branches_[branch] = Ref{branches_.at(default_branch_).hash};
  auto tree = editableHeadLocked(branch);
  if (table.id.empty()) table.id = nextHash().substr(0, 32);
  // listTables() checks a namespace filter against this set before it looks at the tables, so a
  // table whose namespace isn't in it couldn't be listed by namespace.
  if (!table.namespace_name.empty()) tree->namespaces.insert(table.namespace_name);
  auto key = std::make_pair(table.namespace_name, table.name);
  tree->tables[key] = std::move(table);
}

void CatalogState::addTable(const std::string& branch, const std::string& ns, const std::string& name,
                            std::vector<TableField> fields) {
  Table t;
  t.namespace_name = ns;
  t.name = name;
  t.fields = std::move(fields);
  addTable(branch, std::move(t));
}

std::string CatalogState::addCommit(const std::string& branch, CommitSpec spec) {
  std::lock_guard lock(mu_);
  if (!branches_.contains(branch)) branches_[branch] = Ref{branches_.at(default_branch_).hash};
  // The new commit shares its parent's tree, so this adds history without changing content.
  auto tree = commits_.at(branches_.at(branch).hash).tree;
  return commitLocked(branch, std::move(tree), std::move(spec)).hash;
}

void CatalogState::setJobSnapshot(const std::string& job_id, std::string bucket, std::string key) {
  std::lock_guard lock(mu_);
  jobs_[job_id] = {std::move(bucket), std::move(key)};
}

// ---------------------------------------------------------------- refs

Outcome<RefInfo> CatalogState::get_ref(std::string_view ref) const {
  std::lock_guard lock(mu_);
  return resolveLocked(ref);
}

Outcome<Page<RefInfo>> CatalogState::listBranches(const std::string& user, const std::string& name_filter,
                                                  const PageRequest& page) const {
  std::lock_guard lock(mu_);
  // A branch belongs to the user named before its dot: alice owns alice.dev, but not alice2.dev.
  // "~" stands for the current user and also keeps the default branch; an empty user keeps all
  // owners.
  std::string owner = user == "~" ? username_ : user;
  auto keep = [&](const auto& kv) {
    const std::string& name = kv.first;
    if (!owner.empty() && !(name.starts_with(owner + ".") || (user == "~" && name == default_branch_))) return false;
    return nameMatches(name, name_filter);
  };
  Page<RefInfo> out;
  auto token = pageOver(
      branches_, page, keep, [&](const auto& kv) { out.items.push_back(infoLocked(kv.first, kv.second.hash, false)); },
      sameText, sameText);
  if (!token) return std::unexpected(token.error());
  out.next_token = *token;
  return out;
}

Outcome<RefInfo> CatalogState::createBranch(const std::string& name, std::string_view from) {
  std::lock_guard lock(mu_);
  if (name.empty()) return std::unexpected(badRequest("branch_name is required"));
  // Branches and tags share one set of names, since resolveLocked() would let a branch hide a tag.
  // A name held by a tag is therefore reported as BRANCH_EXISTS too.
  if (branches_.contains(name) || tags_.contains(name))
    return std::unexpected(exists("BRANCH_EXISTS", "branch " + quoted(name)));
  auto src = resolveLocked(from);
  if (!src) return std::unexpected(src.error());
  editable_.erase(src->hash);
  branches_[name] = Ref{src->hash};
  return infoLocked(name, src->hash, false);
}

Outcome<void> CatalogState::deleteBranch(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = branches_.find(name);
  if (it == branches_.end()) return std::unexpected(not_found("BRANCH_NOT_FOUND", "branch " + quoted(name)));
  if (name == default_branch_)
    return std::unexpected(badRequest("cannot delete the default branch " + quoted(default_branch_)));
  // Only the name goes; the commits stay and can still be reached by hash.
  branches_.erase(it);
  return {};
}

Outcome<RefInfo> CatalogState::renameBranch(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  auto it = branches_.find(from);
  if (it == branches_.end()) return std::unexpected(not_found("BRANCH_NOT_FOUND", "branch " + quoted(from)));
  if (to.empty()) return std::unexpected(badRequest("branch_name is required"));
  if (from == default_branch_)
    return std::unexpected(badRequest("cannot rename the default branch " + quoted(default_branch_)));
  if (branches_.contains(to) || tags_.contains(to))
    return std::unexpected(exists("BRANCH_EXISTS", "branch " + quoted(to)));
  // Copied out first, because erasing the entry invalidates the iterator. A rename makes no
  // commit, so the hash stays the same.
  Ref ref = it->second;
  branches_.erase(it);
  branches_[to] = ref;
  return infoLocked(to, ref.hash, false);
}

Outcome<RefInfo> CatalogState::merge(std::string_view source, const std::string& into, const std::string& message) {
  std::lock_guard lock(mu_);
  auto src = resolveLocked(source);
  if (!src) return std::unexpected(src.error());
  auto target = branchNameLocked(into);
  if (!target) return std::unexpected(target.error());
  // Starts from the target's tree and lays the source over it, with no common ancestor and no
  // conflicts: a table in both takes the source's version, and one dropped in the source stays in
  // the target.
  auto tree = std::make_shared<Tree>(*commits_.at(branches_.at(*target).hash).tree);
  for (auto& ns : src->head.tree->namespaces) tree->namespaces.insert(ns);
  for (auto& [k, t] : src->head.tree->tables) tree->tables[k] = t;
  CommitSpec spec;
  spec.message = message.empty() ? "Merge " + src->name + " into " + *target : message;
  return commitLocked(*target, std::move(tree), std::move(spec), {src->hash});
}

Outcome<Page<RefInfo>> CatalogState::listTags(const std::string& name_filter, const PageRequest& page) const {
  std::lock_guard lock(mu_);
  Page<RefInfo> out;
  auto token = pageOver(
      tags_, page, [&](const auto& kv) { return nameMatches(kv.first, name_filter); },
      [&](const auto& kv) { out.items.push_back(infoLocked(kv.first, kv.second.hash, true)); }, sameText, sameText);
  if (!token) return std::unexpected(token.error());
  out.next_token = *token;
  return out;
}

Outcome<RefInfo> CatalogState::createTag(const std::string& name, std::string_view from) {
  std::lock_guard lock(mu_);
  if (name.empty()) return std::unexpected(badRequest("tag_name is required"));
  if (tags_.contains(name) || branches_.contains(name))
    return std::unexpected(exists("TAG_EXISTS", "tag " + quoted(name)));
  auto src = resolveLocked(from);
  if (!src) return std::unexpected(src.error());
  editable_.erase(src->hash);
  tags_[name] = Ref{src->hash};
  return infoLocked(name, src->hash, true);
}

Outcome<void> CatalogState::deleteTag(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!tags_.erase(name)) return std::unexpected(not_found("TAG_NOT_FOUND", "tag " + quoted(name)));
  return {};
}

Outcome<RefInfo> CatalogState::renameTag(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  auto it = tags_.find(from);
  if (it == tags_.end()) return std::unexpected(not_found("TAG_NOT_FOUND", "tag " + quoted(from)));
  if (to.empty()) return std::unexpected(badRequest("tag_name is required"));
  if (tags_.contains(to) || branches_.contains(to)) return std::unexpected(exists("TAG_EXISTS", "tag " + quoted(to)));
  Ref ref = it->second;
  tags_.erase(it);
  tags_[to] = ref;
  return infoLocked(to, ref.hash, true);
}

// ---------------------------------------------------------------- namespaces

Outcome<std::pair<RefInfo, Page<std::string>>> CatalogState::listNamespaces(std::string_view ref,
                                                                            const std::string& name_filter,
                                                                            const PageRequest& page) const {
  std::lock_guard lock(mu_);
  auto r = resolveLocked(ref);
  if (!r) return std::unexpected(r.error());
  Page<std::string> out;
  // pageOver() reads it->first, which the strings in a set don't have, so the walk is written out
  // here with the same token rule.
  const auto& set = r->head.tree->namespaces;
  auto it = set.begin();
  if (!page.token.empty()) {
    auto key = fromToken(page.token);
    if (!key) return std::unexpected(badRequest("invalid pagination token " + quoted(page.token)));
    it = set.upper_bound(*key);
  }
  int64_t want = pageSize(page);
  for (; it != set.end(); ++it) {
    if (!nameMatches(*it, name_filter)) continue;
    if (static_cast<int64_t>(out.items.size()) == want) {
      out.next_token = toToken(out.items.back());
      break;
    }
    out.items.push_back(*it);
  }
  return std::make_pair(std::move(*r), std::move(out));
}

Outcome<RefInfo> CatalogState::createNamespace(std::string_view branch, const std::string& ns,
                                               const std::string& commit_body) {
  std::lock_guard lock(mu_);
  auto name = branchNameLocked(branch);
  if (!name) return std::unexpected(name.error());
  if (ns.empty()) return std::unexpected(badRequest("namespace_name is required"));
  const auto& head = commits_.at(branches_.at(*name).hash);
  if (head.tree->namespaces.contains(ns))
    return std::unexpected(exists("NAMESPACE_EXISTS", "namespace " + quoted(ns) + " in branch " + quoted(*name)));
  auto tree = std::make_shared<Tree>(*head.tree);
  tree->namespaces.insert(ns);
  CommitSpec spec;
  spec.message = commit_body.empty() ? "create namespace " + ns : commit_body;
  return commitLocked(*name, std::move(tree), std::move(spec));
}

Outcome<RefInfo> CatalogState::dropNamespace(std::string_view branch, const std::string& ns,
                                             const std::string& commit_body) {
  std::lock_guard lock(mu_);
  auto name = branchNameLocked(branch);
  if (!name) return std::unexpected(name.error());
  const auto& head = commits_.at(branches_.at(*name).hash);
  if (!head.tree->namespaces.contains(ns))
    return std::unexpected(not_found("NAMESPACE_NOT_FOUND", "namespace " + quoted(ns) + " in branch " + quoted(*name)));
  // The empty name sorts first, so this finds the first table at or after the namespace. For raw,
  // landing on raw.events means it is in use, while landing on raw2.x means it is empty. Only the
  // exact namespace counts: tables in raw.sub don't keep raw from being dropped.
  auto first = head.tree->tables.lower_bound({ns, ""});
  if (first != head.tree->tables.end() && first->first.first == ns)
    return std::unexpected(ApiError{409, "NAMESPACE_NOT_EMPTY", "namespace " + quoted(ns) + " is not empty"});
  auto tree = std::make_shared<Tree>(*head.tree);
  tree->namespaces.erase(ns);
  CommitSpec spec;
  spec.message = commit_body.empty() ? "drop namespace " + ns : commit_body;
  return commitLocked(*name, std::move(tree), std::move(spec));
}

// ---------------------------------------------------------------- tables

Outcome<TablePage> CatalogState::listTables(std::string_view ref, const std::string& namespace_filter,
                                            const PageRequest& page) const {
  std::lock_guard lock(mu_);
  auto r = resolveLocked(ref);
  if (!r) return std::unexpected(r.error());
  TablePage out;
  out.ref = std::move(*r);
  const Tree& tree = *out.ref.head.tree;
  // An unknown namespace isn't a failed request: the page comes back empty with a note for the
  // answer's metadata.
  if (!namespace_filter.empty() && !tree.namespaces.contains(namespace_filter)) {
    out.metadata_error = "namespace " + quoted(namespace_filter) + " not found in ref " + quoted(out.ref.name);
    return out;
  }
  auto it = tree.tables.begin();
  if (!page.token.empty()) {
    auto key = fromToken(page.token);
    if (!key) return std::unexpected(badRequest("invalid pagination token " + quoted(page.token)));
    // With a token the walk starts after its key, not at the start of the namespace. The check in
    // the loop still ends the page at the namespace's last table, as keys sort by namespace first.
    it = tree.tables.upper_bound(textTableKey(*key));
  } else if (!namespace_filter.empty()) {
    it = tree.tables.lower_bound({namespace_filter, ""});
  }
  int64_t want = pageSize(page);
  for (; it != tree.tables.end(); ++it) {
    if (!namespace_filter.empty() && it->first.first != namespace_filter) break;
    if (static_cast<int64_t>(out.page.items.size()) == want) {
      // The loop skips nothing on its way, so the entry before `it` is the last one put in the
      // page.
      out.page.next_token = toToken(tableKeyText(std::prev(it)->first));
      break;
    }
    out.page.items.push_back(it->second);
  }
  return out;
}

Outcome<std::pair<std::string, std::string>> CatalogState::findTableLocked(const Tree& tree, const std::string& table,
                                                                           const std::string& ref_name) const {
  // Splits at the last dot, because a namespace may hold dots itself: a.b.t is table t in a.b. If
  // that key doesn't exist, the whole text is tried as a bare name.
  if (auto dot = table.rfind('.'); dot != std::string::npos) {
    std::pair<std::string, std::string> key{table.substr(0, dot), table.substr(dot + 1)};
    if (tree.tables.contains(key)) return key;
  }
  std::optional<std::pair<std::string, std::string>> only;
  for (auto& [k, t] : tree.tables) {
    if (k.second != table) continue;
    // A bare name must be unique. With raw.events and staging.events both present, "events" is
    // reported as not found, just like a name with no match, and the caller has to qualify it.
    if (only) {
      only.reset();
      break;
    }
    only = k;
  }
  if (only) return *only;
  return std::unexpected(not_found("TABLE_NOT_FOUND", "table " + quoted(table) + " in ref " + quoted(ref_name)));
}

Outcome<std::pair<RefInfo, Table>> CatalogState::getTable(std::string_view ref, const std::string& table) const {
  std::lock_guard lock(mu_);
  auto r = resolveLocked(ref);
  if (!r) return std::unexpected(r.error());
  auto key = findTableLocked(*r->head.tree, table, r->name);
  if (!key) return std::unexpected(key.error());
  Table t = r->head.tree->tables.at(*key);
  return std::make_pair(std::move(*r), std::move(t));
}

Outcome<std::pair<RefInfo, Table>> CatalogState::dropTable(std::string_view branch, const std::string& table,
                                                           const std::string& commit_body) {
  std::lock_guard lock(mu_);
  auto name = branchNameLocked(branch);
  if (!name) return std::unexpected(name.error());
  const auto& head = commits_.at(branches_.at(*name).hash);
  auto key = findTableLocked(*head.tree, table, *name);
  if (!key) return std::unexpected(key.error());
  auto tree = std::make_shared<Tree>(*head.tree);
  Table dropped = tree->tables.at(*key);
  tree->tables.erase(*key);
  CommitSpec spec;
  spec.message = commit_body.empty() ? "drop table " + dropped.fqn() : commit_body;
  auto after = commitLocked(*name, std::move(tree), std::move(spec));
  return std::make_pair(std::move(after), std::move(dropped));
}

Outcome<RefInfo> CatalogState::revertTable(std::string_view source, const std::string& table, const std::string& into,
                                           bool replace, const std::string& commit_body,
                                           const std::map<std::string, std::string>& properties) {
  std::lock_guard lock(mu_);
  auto src = resolveLocked(source);
  if (!src) return std::unexpected(src.error());
  auto name = branchNameLocked(into);
  if (!name) return std::unexpected(name.error());
  // The table is looked up in the source and later written under the same key in the target. With
  // main at an older hash as source and main as target, this brings back the older version in a
  // new commit.
  auto key = findTableLocked(*src->head.tree, table, src->name);
  if (!key) return std::unexpected(key.error());
  const auto& head = commits_.at(branches_.at(*name).hash);
  if (!replace && head.tree->tables.contains(*key)) {
    return std::unexpected(ApiError{
        409, "TABLE_EXISTS",
        "table " + quoted(table) + " already exists in branch " + quoted(*name) + "; use replace to overwrite it"});
  }
  auto tree = std::make_shared<Tree>(*head.tree);
  const Table& t = src->head.tree->tables.at(*key);
  // The target may lack the namespace, so it comes along with the table. Nothing else is taken
  // from the source's tree.
  if (!t.namespace_name.empty()) tree->namespaces.insert(t.namespace_name);
  tree->tables[*key] = t;
  CommitSpec spec;
  spec.message = commit_body.empty() ? "revert table " + t.fqn() + " from " + src->name : commit_body;
  spec.properties = properties;
  return commitLocked(*name, std::move(tree), std::move(spec));
}

Outcome<std::pair<RefInfo, Table>> CatalogState::register_table(std::string_view branch, const std::string& ns,
                                                                const std::string& name,
                                                                const std::string& metadata_location, bool overwrite) {
  std::lock_guard lock(mu_);
  auto target = branchNameLocked(branch);
  if (!target) return std::unexpected(target.error());
  if (name.empty()) return std::unexpected(badRequest("name is required"));
  if (metadata_location.empty()) return std::unexpected(badRequest("metadata-location is required"));
  const auto& head = commits_.at(branches_.at(*target).hash);
  if (!head.tree->namespaces.contains(ns))
    return std::unexpected(
        not_found("NAMESPACE_NOT_FOUND", "namespace " + quoted(ns) + " in branch " + quoted(*target)));
  const auto key = std::make_pair(ns, name);
  if (!overwrite && head.tree->tables.contains(key)) {
    return std::unexpected(
        exists("TABLE_EXISTS", "table " + quoted(ns + "." + name) + " in branch " + quoted(*target)));
  }
  // Built from scratch even when overwriting, so the old table's id and fields aren't carried
  // over. The id takes one hash from the counter before the commit takes its own.
  Table t;
  t.id = nextHash().substr(0, 32);
  t.namespace_name = ns;
  t.name = name;
  t.kind = "EXTERNAL_TABLE";
  t.metadata_location = metadata_location;
  auto tree = std::make_shared<Tree>(*head.tree);
  tree->tables[key] = t;
  CommitSpec spec;
  spec.message = "register table " + t.fqn();
  auto after = commitLocked(*target, std::move(tree), std::move(spec));
  return std::make_pair(std::move(after), std::move(t));
}

// ---------------------------------------------------------------- commits

Outcome<std::pair<RefInfo, Page<Commit>>> CatalogState::listCommits(std::string_view ref, const CommitFilter& filter,
                                                                    const PageRequest& page) const {
  std::lock_guard lock(mu_);
  auto r = resolveLocked(ref);
  if (!r) return std::unexpected(r.error());
  std::string start = r->hash;
  if (!page.token.empty()) {
    auto key = fromToken(page.token);
    if (!key || !commits_.contains(*key))
      return std::unexpected(badRequest("invalid pagination token " + quoted(page.token)));
    // The token names the first commit not yet returned, unlike in the other lists, where it is
    // the last one returned, so the page starts at that very commit. A branch that moves between
    // pages doesn't shift the results.
    start = *key;
  }
  // Each filter given must hold, but author filters are checked separately: with two authors, one
  // may match the name and the other the email.
  auto keep = [&](const Commit& c) {
    if (!matches(c.message, filter.message)) return false;
    auto any_author = [&](auto pred) { return std::any_of(c.authors.begin(), c.authors.end(), pred); };
    if (!filter.author_username.empty() &&
        !any_author([&](const Author& a) { return matches(a.username, filter.author_username); }))
      return false;
    if (!filter.author_name.empty() &&
        !any_author([&](const Author& a) { return matches(a.name, filter.author_name); }))
      return false;
    if (!filter.author_email.empty() &&
        !any_author([&](const Author& a) { return matches(a.email, filter.author_email); }))
      return false;
    for (auto& [k, v] : filter.properties) {
      auto it = c.properties.find(k);
      if (it == c.properties.end() || it->second != v) return false;
    }
    return true;
  };
  Page<Commit> out;
  int64_t want = pageSize(page);
  // Follows first parents back to the root, whose empty parent list ends the loop; commits behind
  // a merge's second parent aren't visited. With history c3, c2, c1 and size 2, the page holds c3
  // and c2, and the token encodes the hash of c1.
  for (std::string h = start; !h.empty();) {
    const Commit& c = commits_.at(h);
    if (keep(c)) {
      if (static_cast<int64_t>(out.items.size()) == want) {
        out.next_token = toToken(h);
        break;
      }
      out.items.push_back(c);
    }
    h = c.parent_hashes.empty() ? std::string() : c.parent_hashes.front();
  }
  return std::make_pair(std::move(*r), std::move(out));
}

Outcome<std::pair<std::string, std::string>> CatalogState::jobSnapshot(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::unexpected(not_found("JOB_NOT_FOUND", "job " + quoted(job_id)));
  return it->second;
}

size_t CatalogState::branchCount() const {
  std::lock_guard lock(mu_);
  return branches_.size();
}

size_t CatalogState::tableCount(std::string_view ref) const {
  std::lock_guard lock(mu_);
  auto r = resolveLocked(ref);
  // An unknown ref gives 0, the same as a ref without tables, so this number alone can't tell the
  // two apart.
  return r ? r->head.tree->tables.size() : 0;
}

}  // namespace fakes
