/*
 * Keeps a versioned catalog of namespaces and tables in one SQLite database, with branches, tags
 * and commits as in source control. Each commit stores the full listing of its tree, and a table
 * in it is the id of a table_versions row, so branching and reverting copy no table data. A tree
 * change runs under mu_ and in a transaction: resolve the ref, load its tree, alter it, write a
 * commit and move the branch. The helpers that load, resolve and write take no lock themselves and
 * expect mu_ to be held. Jobs reserve a segment, record it, add a version, then commit a change
 * naming it.
 */
#include "local/store/catalog_store.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "lib/base/format.h"
#include "lib/base/quote.h"
#include "local/store/commit_graph.h"
#include "local/store/ids.h"
#include "local/store/matcher.h"

namespace keldra::local {

namespace {

using Json = nlohmann::json;

// Runs at every open, so each statement must tolerate tables that exist. IF NOT EXISTS leaves an
// existing table as it is: editing a column here does not alter a database already made. Several
// INSERTs below give values by position without naming columns, so the column order of commits,
// commit_parents, commit_properties, commit_namespaces, commit_tables, branches, tags and meta is
// part of the contract.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS commits(
  hash TEXT PRIMARY KEY, seq INTEGER NOT NULL, message TEXT NOT NULL,
  author_name TEXT NOT NULL, author_email TEXT NOT NULL, author_username TEXT NOT NULL,
  committer_name TEXT NOT NULL, committer_email TEXT NOT NULL,
  authored_at TEXT NOT NULL, committed_at TEXT NOT NULL, depth INTEGER NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS commit_parents(
  hash TEXT NOT NULL, idx INTEGER NOT NULL, parent TEXT NOT NULL, PRIMARY KEY(hash, idx)) STRICT, WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS commit_properties(
  hash TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(hash, key)) STRICT, WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS commit_namespaces(
  hash TEXT NOT NULL, ns TEXT NOT NULL, PRIMARY KEY(hash, ns)) STRICT, WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS commit_tables(
  hash TEXT NOT NULL, ns TEXT NOT NULL, name TEXT NOT NULL, version INTEGER NOT NULL,
  PRIMARY KEY(hash, ns, name)) STRICT, WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS branches(name TEXT PRIMARY KEY, hash TEXT NOT NULL, created_by TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS tags(name TEXT PRIMARY KEY, hash TEXT NOT NULL, created_by TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS table_versions(
  id INTEGER PRIMARY KEY, table_id TEXT NOT NULL, kind TEXT NOT NULL, columns TEXT NOT NULL,
  rows INTEGER NOT NULL, bytes INTEGER NOT NULL, metadata_location TEXT NOT NULL, parent INTEGER,
  created_at_ms INTEGER NOT NULL, generation INTEGER NOT NULL, segments TEXT NOT NULL, files TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS segments(
  id INTEGER PRIMARY KEY, state TEXT NOT NULL, physical TEXT NOT NULL,
  rows INTEGER NOT NULL, bytes INTEGER NOT NULL) STRICT;
)sql";

// These helpers fix the status for each kind of refusal: 404 for missing, 409 for a clash, 400 for
// bad input. The type string tells callers what the refusal is about.
Refusal notFound(const std::string& type, const std::string& what) { return Refusal{404, type, what + " not found"}; }
Refusal exists(const std::string& type, const std::string& what) {
  return Refusal{409, type, what + " already exists"};
}
Refusal badRequest(std::string message) { return Refusal{400, "BAD_REQUEST", std::move(message)}; }
std::string q(std::string_view s) { return lib::quote(s); }

// Zero or a negative count means the client did not choose, and gets the default; larger requests
// are cut to the maximum without an error.
int64_t pageSize(const PageRequest& p) {
  if (p.maxRecords <= 0) return CatalogStore::kDefaultPageSize;
  return std::min(p.maxRecords, CatalogStore::kMaxPageSize);
}

// Page tokens are the hex form of the last key returned: opaque to clients
// and a seek position for the next page.
std::string toToken(std::string_view key) {
  // Two lowercase digits for each byte, high half first: the name "b" becomes "62". fromToken
  // accepts just this form.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : key) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Reverses toToken: "6d61" gives "ma". An odd length, an uppercase digit or a token over 4096
// characters is refused as a bad request. A well-formed token is not proof that its key exists;
// the queries use it as a lower bound, so a name deleted between two pages does no harm there.
Outcome<std::string> fromToken(std::string_view token) {
  auto bad = [&] { return std::unexpected(badRequest("invalid pagination token " + q(token))); };
  if (token.size() % 2 != 0 || token.size() > 4096) return bad();
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < token.size(); i += 2) {
    int hi = nib(token[i]), lo = nib(token[i + 1]);
    if (hi < 0 || lo < 0) return bad();
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// (namespace, name) as one token key: the two parts separated by a NUL,
// which names never hold.
std::string tableKeyText(const TableKey& k) { return k.first + '\0' + k.second; }
// Text without a NUL becomes a namespace with an empty table name, which sorts before the named
// tables of that namespace.
TableKey textTableKey(const std::string& s) {
  auto z = s.find('\0');
  if (z == std::string::npos) return {s, ""};
  return {s.substr(0, z), s.substr(z + 1)};
}

// Plain ASCII ranges, so the outcome does not depend on the locale as isalpha would.
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

// Returns nothing when the name is good and the refusal when it is not, so callers test it as "if
// (bad)". "_a1" passes; "1a", "a-b" and the empty name do not. The emptiness test must stay ahead
// of name[0].
std::optional<Refusal> checkIdentifier(std::string_view kind, std::string_view name, size_t max) {
  bool ok = !name.empty() && name.size() <= max && isIdentStart(name[0]) &&
            std::all_of(name.begin(), name.end(), isIdentChar);
  if (ok) return std::nullopt;
  return Refusal{400, "INVALID_NAME",
                 lib::format("invalid %s name %q: use letters, digits and \"_\", starting with a letter or \"_\" "
                             "(at most %d characters)",
                             std::string(kind), std::string(name), static_cast<int64_t>(max))};
}

// The key names here are those parseColumns looks up; stored rows use them, so both must change
// together.
Json columnsJson(const std::vector<Column>& cols) {
  Json a = Json::array();
  for (const auto& c : cols) a.push_back(Json{{"name", c.name}, {"type", c.type}, {"required", c.required}});
  return a;
}

// Parses without exceptions: text that is not valid JSON gives a discarded value, which is no
// array, and so an empty column list. Missing keys fall back to an empty text or false.
std::vector<Column> parseColumns(const std::string& text) {
  std::vector<Column> out;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (auto& c : j) {
    Column col;
    col.name = c.value("name", "");
    col.type = c.value("type", "");
    col.required = c.value("required", false);
    out.push_back(std::move(col));
  }
  return out;
}

// Like parseColumns, answers unreadable text with an empty list. Elements of another type are
// skipped, so the result may be shorter than the stored array.
template <class T>
std::vector<T> parseList(const std::string& text) {
  std::vector<T> out;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (auto& v : j) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    } else {
      if (v.is_number_integer()) out.push_back(v.get<T>());
    }
  }
  return out;
}

// Turns a storage failure into the refusal of the operation.
#define KL_TRY(expr)                                                               \
  do {                                                                             \
    if (lib::Error kl_e_ = (expr)) return std::unexpected(internalRefusal(kl_e_)); \
  } while (0)

}  // namespace

// Wraps a storage error as a 500, which sets it apart from refusals caused by the request.
Refusal internalRefusal(const lib::Error& e) { return Refusal{500, "INTERNAL", "local catalog failure: " + e.text()}; }

bool isColumnType(std::string_view t) {
  return t == kLong || t == kDouble || t == kString || t == kBoolean || t == kBinary;
}

// Derives the name from the id alone, so segment 7 maps to "seg_7" without a lookup.
std::string segmentTable(int64_t id) { return "seg_" + std::to_string(id); }

// Branches and tags share these rules. "@" is not allowed, which keeps "name@hash" unambiguous for
// resolve, and a name cannot start with "-", which resolve reads as a short form of main.
// "feature/x.1" passes; "a..b", "a//b", "a/" and "a." are refused.
std::optional<Refusal> CatalogStore::checkRefName(std::string_view kind, std::string_view name) {
  auto allowed = [](char c) { return isIdentChar(c) || c == '.' || c == '-' || c == '/'; };
  bool ok = !name.empty() && name.size() <= 256 && isIdentChar(name[0]) &&
            std::all_of(name.begin(), name.end(), allowed) && name.find("..") == std::string_view::npos &&
            name.find("//") == std::string_view::npos && name.back() != '/' && name.back() != '.';
  if (ok) return std::nullopt;
  return Refusal{400, "INVALID_NAME",
                 lib::format("invalid %s name %q: use letters, digits, \".\", \"_\", \"-\" and \"/\", starting with a "
                             "letter, digit or \"_\" (at most 256 characters)",
                             std::string(kind), std::string(name))};
}

// Allows no dot, so in "ns.table" the dot can be read as the separator, as findTable does.
std::optional<Refusal> CatalogStore::checkNamespaceName(std::string_view name) {
  return checkIdentifier("namespace", name, 128);
}

std::optional<Refusal> CatalogStore::checkTableName(std::string_view name) {
  return checkIdentifier("table", name, 128);
}

// Returns a store that is ready for use, with schema and main branch in place; if init fails, the
// store is destroyed and the caller gets the error alone.
lib::Result<std::unique_ptr<CatalogStore>> CatalogStore::open(const std::string& path, Author user) {
  auto db = Db::open(path, OpenOptions{});
  if (!db) return lib::fail(db.error());
  std::unique_ptr<CatalogStore> s(new CatalogStore(std::move(*db), std::move(user)));
  if (lib::Error e = s->init()) return lib::fail(e);
  return s;
}

// Creates the tables, then seeds the catalog when it has no branch. The check and the inserts
// share one transaction, so a failure part way cannot leave a commit without its branch. On an
// existing catalog it changes no rows.
lib::Error CatalogStore::init() {
  std::lock_guard lock(mu_);
  if (lib::Error e = db_->exec(kSchema)) return e;
  auto tx = Tx::begin(*db_);
  if (!tx) return tx.error();
  auto count = db_->prepare("SELECT count(*) FROM branches");
  if (!count) return count.error();
  auto row = count->step();
  if (!row) return row.error();
  if (count->int64(0) == 0) {
    // A fresh catalog: main at one empty commit.
    std::string hash = randomHex(32);
    std::string now = nowRfc3339();
    // The literals are seq 1 and depth 1; later commits count up from there. No parent row is
    // written, which is how the history walk knows where to stop.
    if (lib::Error e = db_->run("INSERT INTO commits VALUES(?,1,?,?,?,?,?,?,?,?,1)", hash, "initial commit", user_.name,
                                user_.email, user_.username, user_.name, user_.email, now, now))
      return e;
    if (lib::Error e = db_->run("INSERT INTO branches VALUES('main',?,?)", hash, user_.username)) return e;
    if (lib::Error e = db_->run("INSERT OR REPLACE INTO meta VALUES('format','1')")) return e;
  }
  // Lets go of the finished query before the transaction is committed.
  count = Stmt();
  return tx->commit();
}

// ---------------------------------------------------------------- loading

Outcome<Commit> CatalogStore::loadCommit(const std::string& hash) {
  // Gathers a commit from three tables: its own row, its parents and its properties. A missing row
  // is reported as REF_NOT_FOUND, since hashes usually come from a caller's ref.
  auto s = db_->prepare(
      "SELECT message, author_name, author_email, author_username, committer_name, committer_email, authored_at, "
      "committed_at, depth FROM commits WHERE hash=?");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  s->bind(1, hash);
  auto row = s->step();
  if (!row) return std::unexpected(internalRefusal(row.error()));
  if (!*row) return std::unexpected(notFound("REF_NOT_FOUND", "commit " + q(hash)));
  Commit c;
  c.hash = hash;
  c.message = s->text(0);
  c.author = Author{s->text(1), s->text(2), s->text(3)};
  // The table has no column for the committer's username, so that field stays empty.
  c.committer = Author{s->text(4), s->text(5), ""};
  c.authoredAt = s->text(6);
  c.committedAt = s->text(7);
  c.depth = s->int64(8);
  // The order matters: the first parent is the branch's previous head, and listCommits follows
  // that one.
  auto p = db_->prepare("SELECT parent FROM commit_parents WHERE hash=? ORDER BY idx");
  if (!p) return std::unexpected(internalRefusal(p.error()));
  p->bind(1, hash);
  while (true) {
    auto r = p->step();
    if (!r) return std::unexpected(internalRefusal(r.error()));
    if (!*r) break;
    c.parents.push_back(p->text(0));
  }
  auto props = db_->prepare("SELECT key, value FROM commit_properties WHERE hash=?");
  if (!props) return std::unexpected(internalRefusal(props.error()));
  props->bind(1, hash);
  while (true) {
    auto r = props->step();
    if (!r) return std::unexpected(internalRefusal(r.error()));
    if (!*r) break;
    c.properties[props->text(0)] = props->text(1);
  }
  return c;
}

// Joins a ref name to its loaded head commit. The caller states whether the name is a tag or a
// branch, since the hash alone cannot tell.
Outcome<RefInfo> CatalogStore::info(const std::string& name, const std::string& hash, bool tag, bool branch) {
  auto c = loadCommit(hash);
  if (!c) return std::unexpected(c.error());
  return RefInfo{name, hash, tag, branch, std::move(*c)};
}

// Looks in branches and tags alike, because resolve tries branches first: a tag with a branch's
// name could not be reached. Any storage failure counts as "exists", which makes the caller refuse
// the new name.
bool CatalogStore::refExists(const std::string& name) {
  for (const char* sql : {"SELECT 1 FROM branches WHERE name=?", "SELECT 1 FROM tags WHERE name=?"}) {
    auto s = db_->prepare(sql);
    if (!s) return true;  // refuse rather than risk a duplicate
    s->bind(1, name);
    auto r = s->step();
    if (!r || *r) return true;
  }
  return false;
}

// Turns any form of ref into a commit. Empty and "-" mean main; "dev@<hash>" loads that hash and
// keeps "dev" as the name to report, with neither the tag nor the branch flag set; "dev@" with
// nothing after it is read as plain "dev". Otherwise the order is branch, tag, then commit hash.
Outcome<RefInfo> CatalogStore::resolve(std::string_view ref) {
  std::string name(ref);
  if (name.empty() || name == "-") name = "main";
  std::string hash;
  if (auto at = name.find('@'); at != std::string::npos) {
    hash = name.substr(at + 1);
    name = name.substr(0, at);
    if (name.empty()) name = "main";
  }
  if (!hash.empty()) {
    auto c = loadCommit(hash);
    if (!c) return std::unexpected(c.error());
    return RefInfo{name, hash, false, false, std::move(*c)};
  }
  for (int kind = 0; kind < 2; ++kind) {
    auto s = db_->prepare(kind == 0 ? "SELECT hash FROM branches WHERE name=?" : "SELECT hash FROM tags WHERE name=?");
    if (!s) return std::unexpected(internalRefusal(s.error()));
    s->bind(1, name);
    auto r = s->step();
    if (!r) return std::unexpected(internalRefusal(r.error()));
    if (*r) return info(name, s->text(0), kind == 1, kind == 0);
  }
  // Commit hashes are 64 characters long, so other lengths skip the lookup. Coming last, it lets a
  // branch or tag with such a name win.
  if (name.size() == 64) {
    auto c = loadCommit(name);
    if (c) return RefInfo{name, name, false, false, std::move(*c)};
  }
  return std::unexpected(notFound("REF_NOT_FOUND", "ref " + q(name)));
}

// Names the target of a write. Unlike resolve, it refuses tags, hashes and "name@hash" with
// BRANCH_NOT_FOUND, because only a branch can move to a new commit. Empty and "-" mean main here
// as well.
Outcome<std::string> CatalogStore::branchName(std::string_view branch) {
  std::string name(branch);
  if (name.empty() || name == "-") name = "main";
  auto s = db_->prepare("SELECT 1 FROM branches WHERE name=?");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  s->bind(1, name);
  auto r = s->step();
  if (!r) return std::unexpected(internalRefusal(r.error()));
  if (!*r) return std::unexpected(notFound("BRANCH_NOT_FOUND", "branch " + q(name)));
  return name;
}

// Reads the complete listing stored for one commit, with no walk through its ancestors. An unknown
// hash gives an empty tree, not an error, so callers pass a hash that resolve or mergeBase has
// returned.
Outcome<Tree> CatalogStore::loadTree(const std::string& hash) {
  Tree t;
  auto ns = db_->prepare("SELECT ns FROM commit_namespaces WHERE hash=?");
  if (!ns) return std::unexpected(internalRefusal(ns.error()));
  ns->bind(1, hash);
  while (true) {
    auto r = ns->step();
    if (!r) return std::unexpected(internalRefusal(r.error()));
    if (!*r) break;
    t.namespaces.insert(ns->text(0));
  }
  auto tb = db_->prepare("SELECT ns, name, version FROM commit_tables WHERE hash=?");
  if (!tb) return std::unexpected(internalRefusal(tb.error()));
  tb->bind(1, hash);
  while (true) {
    auto r = tb->step();
    if (!r) return std::unexpected(internalRefusal(r.error()));
    if (!*r) break;
    t.tables[{tb->text(0), tb->text(1)}] = tb->int64(2);
  }
  return t;
}

// Loads one row of table_versions by id. Columns, segments and files are stored as JSON text and
// decoded here.
Outcome<TableVersion> CatalogStore::loadVersion(int64_t id) {
  auto s = db_->prepare(
      "SELECT table_id, kind, columns, rows, bytes, metadata_location, parent, created_at_ms, generation, segments, "
      "files FROM table_versions WHERE id=?");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  s->bind(1, id);
  auto r = s->step();
  if (!r) return std::unexpected(internalRefusal(r.error()));
  if (!*r) return std::unexpected(notFound("TABLE_NOT_FOUND", "table version " + std::to_string(id)));
  TableVersion v;
  v.id = id;
  v.tableId = s->text(0);
  v.kind = s->text(1);
  v.columns = parseColumns(s->text(2));
  v.rows = s->int64(3);
  v.bytes = s->int64(4);
  v.metadataLocation = s->text(5);
  // A NULL parent leaves the field unset, which marks a version that replaced none; reading it as
  // a number would give 0.
  if (!s->isNull(6)) v.parent = s->int64(6);
  v.createdAtMs = s->int64(7);
  v.generation = s->int64(8);
  v.segments = parseList<int64_t>(s->text(9));
  v.files = parseList<std::string>(s->text(10));
  return v;
}

// Finds the key for a table name as users write it. The text is split at its last dot, so
// "sales.orders" is looked up as table "orders" in "sales". If that finds nothing, the whole text
// is tried as a bare name.
Outcome<TableKey> CatalogStore::findTable(const std::string& hash, const std::string& table,
                                          const std::string& refName) {
  auto lookup = [&](const TableKey& k) -> Outcome<bool> {
    auto s = db_->prepare("SELECT 1 FROM commit_tables WHERE hash=? AND ns=? AND name=?");
    if (!s) return std::unexpected(internalRefusal(s.error()));
    s->bindAll(hash, k.first, k.second);
    auto r = s->step();
    if (!r) return std::unexpected(internalRefusal(r.error()));
    return *r;
  };
  if (auto dot = table.rfind('.'); dot != std::string::npos) {
    TableKey k{table.substr(0, dot), table.substr(dot + 1)};
    auto found = lookup(k);
    if (!found) return std::unexpected(found.error());
    if (*found) return k;
  }
  // A bare name: the table of that name when exactly one namespace has one.
  auto s = db_->prepare("SELECT ns FROM commit_tables WHERE hash=? AND name=? LIMIT 2");
  // LIMIT 2 is enough to tell one match from several. With "orders" in both "a" and "b" there are
  // two hits, and the name is refused as not found instead of picking one.
  if (!s) return std::unexpected(internalRefusal(s.error()));
  s->bindAll(hash, table);
  std::vector<std::string> hits;
  while (true) {
    auto r = s->step();
    if (!r) return std::unexpected(internalRefusal(r.error()));
    if (!*r) break;
    hits.push_back(s->text(0));
  }
  if (hits.size() == 1) return TableKey{hits[0], table};
  return std::unexpected(notFound("TABLE_NOT_FOUND", "table " + q(table) + " in ref " + q(refName)));
}

// ---------------------------------------------------------------- writing

Outcome<RefInfo> CatalogStore::writeCommit(const std::string& branch, const Tree& tree, CommitSpec spec,
                                           const std::vector<std::string>& parents, int64_t depth) {
  // Stores the given tree as a new commit and moves the branch to it. It opens no transaction: the
  // caller must hold one and commit it, or the rows and the branch move would not take effect
  // together. The hash is random and not a digest, so committing the same tree twice gives two
  // different hashes.
  std::string hash = randomHex(32);
  std::string now = nowRfc3339();
  // Takes the next number after the highest one in use; coalesce makes it 1 when there are no
  // commits. Reading the maximum and inserting stay consistent because the caller holds the lock
  // and the transaction.
  auto seq = db_->prepare("SELECT coalesce(max(seq),0)+1 FROM commits");
  if (!seq) return std::unexpected(internalRefusal(seq.error()));
  auto sr = seq->step();
  if (!sr) return std::unexpected(internalRefusal(sr.error()));
  int64_t n = seq->int64(0);
  KL_TRY(db_->run("INSERT INTO commits VALUES(?,?,?,?,?,?,?,?,?,?,?)", hash, n, spec.message, user_.name, user_.email,
                  user_.username, user_.name, user_.email, now, now, depth));
  // The index keeps the order of the list, so parents[0] stays the first parent when loadCommit
  // sorts by idx.
  for (size_t i = 0; i < parents.size(); ++i) {
    KL_TRY(db_->run("INSERT INTO commit_parents VALUES(?,?,?)", hash, static_cast<int64_t>(i), parents[i]));
  }
  for (const auto& [k, v] : spec.properties) {
    KL_TRY(db_->run("INSERT INTO commit_properties VALUES(?,?,?)", hash, k, v));
  }
  {
    // One prepared statement is bound again for each row. The enclosing block ends both statements
    // before the branch is updated.
    auto ins = db_->prepare("INSERT INTO commit_namespaces VALUES(?,?)");
    if (!ins) return std::unexpected(internalRefusal(ins.error()));
    for (const auto& ns : tree.namespaces) {
      ins->bindAll(hash, ns);
      KL_TRY(ins->run());
    }
    auto tb = db_->prepare("INSERT INTO commit_tables VALUES(?,?,?,?)");
    if (!tb) return std::unexpected(internalRefusal(tb.error()));
    for (const auto& [k, v] : tree.tables) {
      tb->bindAll(hash, k.first, k.second, v);
      KL_TRY(tb->run());
    }
  }
  // Comes last, when everything the new head refers to has been inserted.
  KL_TRY(db_->run("UPDATE branches SET hash=? WHERE name=?", hash, branch));
  return info(branch, hash, false, true);
}

// Applies a change to the branch's current head and commits the result. Because the tree is loaded
// here and not passed in, changes to other tables made since the caller last looked are kept. The
// caller must have opened a transaction and must commit it.
Outcome<RefInfo> CatalogStore::commitOn(const std::string& branch, const TreeChange& change, CommitSpec spec,
                                        const std::vector<std::string>& extraParents) {
  auto head = resolve(branch);
  if (!head) return std::unexpected(head.error());
  auto tree = loadTree(head->hash);
  if (!tree) return std::unexpected(tree.error());
  for (const auto& ns : change.namespaces) {
    // An empty namespace stands for "none" and is not recorded; inserting one that is present has
    // no effect, since the set holds each name once.
    if (!ns.empty()) tree->namespaces.insert(ns);
  }
  for (const auto& [k, v] : change.tables) {
    // A value sets the table to that version and makes sure its namespace exists; an empty
    // optional removes the table but leaves its namespace, even if that is now empty.
    if (v) {
      tree->tables[k] = *v;
      if (!k.first.empty()) tree->namespaces.insert(k.first);
    } else {
      tree->tables.erase(k);
    }
  }
  // The old head goes first, so walking first parents stays on this branch.
  std::vector<std::string> parents = {head->hash};
  parents.insert(parents.end(), extraParents.begin(), extraParents.end());
  return writeCommit(branch, *tree, std::move(spec), parents, head->head.depth + 1);
}

// ---------------------------------------------------------------- refs

Outcome<RefInfo> CatalogStore::getRef(std::string_view ref) {
  std::lock_guard lock(mu_);
  return resolve(ref);
}

// Lists branches in name order, starting after the name held in the token. Owner and name filters
// run in code and not in SQL, so a page may read many more rows than it returns.
Outcome<Page<RefInfo>> CatalogStore::listBranches(const std::string& user, const std::string& nameFilter,
                                                  const PageRequest& page) {
  std::lock_guard lock(mu_);
  std::string after;
  if (!page.token.empty()) {
    auto k = fromToken(page.token);
    if (!k) return std::unexpected(k.error());
    after = *k;
  }
  // Everything here is the caller's own: "~" selects the branches the local
  // user made, which is all of them.
  std::string owner = user == "~" ? user_.username : user;
  Matcher match(nameFilter);
  auto s = db_->prepare("SELECT name, hash, created_by FROM branches WHERE name > ? ORDER BY name");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  s->bind(1, after);
  Page<RefInfo> out;
  int64_t want = pageSize(page);
  while (true) {
    auto r = s->step();
    if (!r) return std::unexpected(internalRefusal(r.error()));
    if (!*r) break;
    std::string name = s->text(0);
    if (!owner.empty() && s->text(2) != owner) continue;
    if (!match.matches(name)) continue;
    // The page is cut on meeting one further match, so a token means that there is more to fetch.
    // With a page size of 2 and branches a, b and c, reaching c sets the token to "62", the hex
    // form of "b", and the next page starts after b.
    if (static_cast<int64_t>(out.items.size()) == want) {
      out.nextToken = toToken(out.items.back().name);
      break;
    }
    auto i = info(name, s->text(1), false, true);
    if (!i) return std::unexpected(i.error());
    out.items.push_back(std::move(*i));
  }
  return out;
}

// The new branch points at the commit that "from" resolves to, be it a branch, a tag or a hash; no
// new commit is written. The name is checked for existence inside the transaction that inserts it.
Outcome<RefInfo> CatalogStore::createBranch(const std::string& name, std::string_view from) {
  std::lock_guard lock(mu_);
  if (auto bad = checkRefName("branch", name)) return std::unexpected(*bad);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  if (refExists(name)) return std::unexpected(exists("BRANCH_EXISTS", "branch " + q(name)));
  auto src = resolve(from);
  if (!src) return std::unexpected(src.error());
  KL_TRY(db_->run("INSERT INTO branches VALUES(?,?,?)", name, src->hash, user_.username));
  KL_TRY(tx->commit());
  return RefInfo{name, src->hash, false, true, src->head};
}

// Removes just the name; the commits stay and can still be reached by hash. main is protected
// because empty refs resolve to it.
Outcome<void> CatalogStore::deleteBranch(const std::string& name) {
  std::lock_guard lock(mu_);
  if (name == "main") return std::unexpected(badRequest("cannot delete the default branch \"main\""));
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  KL_TRY(db_->run("DELETE FROM branches WHERE name=?", name));
  // The delete itself succeeds when nothing matches, so the count of changed rows tells a missing
  // branch from a removed one.
  if (db_->changes() == 0) return std::unexpected(notFound("BRANCH_NOT_FOUND", "branch " + q(name)));
  KL_TRY(tx->commit());
  return {};
}

// Changes the name in place, so head and creator are kept. The name must be given in full: empty
// and "-", which branchName would turn into main, are refused first.
Outcome<RefInfo> CatalogStore::renameBranch(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  if (from.empty() || from == "-") return std::unexpected(notFound("BRANCH_NOT_FOUND", "branch " + q(from)));
  auto old = branchName(from);
  if (!old) return std::unexpected(old.error());
  if (from == "main") return std::unexpected(badRequest("cannot rename the default branch \"main\""));
  if (auto bad = checkRefName("branch", to)) return std::unexpected(*bad);
  // Renaming a branch to its own name is refused as well, since that name exists.
  if (refExists(to)) return std::unexpected(exists("BRANCH_EXISTS", "branch " + q(to)));
  KL_TRY(db_->run("UPDATE branches SET name=? WHERE name=?", to, from));
  KL_TRY(tx->commit());
  return resolve(to);
}

// Merges a source ref into a branch, with four outcomes: nothing to do when the target already
// contains the source, a fast-forward when the target is an ancestor of the source, a refusal when
// tables conflict, and otherwise a merge commit with two parents. The source may be any ref, the
// target must be a branch.
Outcome<RefInfo> CatalogStore::merge(std::string_view source, const std::string& into, const std::string& message) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  auto src = resolve(source);
  if (!src) return std::unexpected(src.error());
  auto target = branchName(into);
  if (!target) return std::unexpected(target.error());
  auto dst = resolve(*target);
  if (!dst) return std::unexpected(dst.error());
  if (src->hash == dst->hash) return *dst;
  auto parentStmt = db_->prepare("SELECT parent FROM commit_parents WHERE hash=? ORDER BY idx");
  if (!parentStmt) return std::unexpected(internalRefusal(parentStmt.error()));
  // Hands mergeBase the parents of a commit on demand. A single statement serves all calls, so it
  // is reset after each walk to be bound again.
  ParentsOf parents = [&](const std::string& h) -> Outcome<std::vector<std::string>> {
    std::vector<std::string> out;
    parentStmt->bind(1, h);
    while (true) {
      auto r = parentStmt->step();
      if (!r) return std::unexpected(internalRefusal(r.error()));
      if (!*r) break;
      out.push_back(parentStmt->text(0));
    }
    parentStmt->reset();
    return out;
  };
  // The common ancestor decides the case. If it is the source, the target has everything; if it is
  // the target, the branch can simply move.
  auto base = mergeBase(src->hash, dst->hash, parents);
  if (!base) return std::unexpected(base.error());
  if (*base == src->hash) return *dst;  // already contains the source
  if (*base == dst->hash) {
    // Fast-forward: the target moves to the source's commit.
    KL_TRY(db_->run("UPDATE branches SET hash=? WHERE name=?", src->hash, *target));
    KL_TRY(tx->commit());
    return info(*target, src->hash, false, true);
  }
  Tree empty;
  // An empty base means the two histories share no commit; the merge then compares both sides with
  // an empty tree.
  auto baseTree = base->empty() ? Outcome<Tree>(empty) : loadTree(*base);
  if (!baseTree) return std::unexpected(baseTree.error());
  auto ours = loadTree(dst->hash);
  if (!ours) return std::unexpected(ours.error());
  auto theirs = loadTree(src->hash);
  if (!theirs) return std::unexpected(theirs.error());
  TreeMerge merged = mergeTrees(*baseTree, *ours, *theirs);
  // Leaves before anything is written, and names all conflicting tables at once so the user need
  // not find them one by one.
  if (!merged.conflicts.empty()) {
    std::string list;
    for (const auto& c : merged.conflicts) list += (list.empty() ? "" : ", ") + q(c);
    return std::unexpected(
        Refusal{409, "MERGE_CONFLICT",
                lib::format("cannot merge %q into %q: %s changed on both sides since their common ancestor %s",
                            src->name, *target, (merged.conflicts.size() == 1 ? "table " : "tables ") + list,
                            base->empty() ? std::string("(none)") : base->substr(0, 12))});
  }
  CommitSpec spec;
  spec.message = message.empty() ? "Merge " + src->name + " into " + *target : message;
  // The target's head is the first parent, so the branch's log continues along its own history.
  // Depth is one more than the deeper side: 5 and 7 give 8.
  auto out = writeCommit(*target, merged.merged, std::move(spec), {dst->hash, src->hash},
                         std::max(dst->head.depth, src->head.depth) + 1);
  if (!out) return out;
  KL_TRY(tx->commit());
  return out;
}

// Pages the same way as listBranches, looking one match ahead before it sets a token, but has no
// owner filter.
Outcome<Page<RefInfo>> CatalogStore::listTags(const std::string& nameFilter, const PageRequest& page) {
  std::lock_guard lock(mu_);
  std::string after;
  if (!page.token.empty()) {
    auto k = fromToken(page.token);
    if (!k) return std::unexpected(k.error());
    after = *k;
  }
  Matcher match(nameFilter);
  auto s = db_->prepare("SELECT name, hash FROM tags WHERE name > ? ORDER BY name");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  s->bind(1, after);
  Page<RefInfo> out;
  int64_t want = pageSize(page);
  while (true) {
    auto r = s->step();
    if (!r) return std::unexpected(internalRefusal(r.error()));
    if (!*r) break;
    std::string name = s->text(0);
    if (!match.matches(name)) continue;
    if (static_cast<int64_t>(out.items.size()) == want) {
      out.nextToken = toToken(out.items.back().name);
      break;
    }
    auto i = info(name, s->text(1), true, false);
    if (!i) return std::unexpected(i.error());
    out.items.push_back(std::move(*i));
  }
  return out;
}

// Works like createBranch, on the tags table: refExists also refuses the name of a branch. A tag
// keeps pointing at its commit, as no method here updates its hash.
Outcome<RefInfo> CatalogStore::createTag(const std::string& name, std::string_view from) {
  std::lock_guard lock(mu_);
  if (auto bad = checkRefName("tag", name)) return std::unexpected(*bad);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  if (refExists(name)) return std::unexpected(exists("TAG_EXISTS", "tag " + q(name)));
  auto src = resolve(from);
  if (!src) return std::unexpected(src.error());
  KL_TRY(db_->run("INSERT INTO tags VALUES(?,?,?)", name, src->hash, user_.username));
  KL_TRY(tx->commit());
  return RefInfo{name, src->hash, true, false, src->head};
}

// Removes the name and leaves its commit alone; the changed-row count shows whether the tag
// existed.
Outcome<void> CatalogStore::deleteTag(const std::string& name) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  KL_TRY(db_->run("DELETE FROM tags WHERE name=?", name));
  if (db_->changes() == 0) return std::unexpected(notFound("TAG_NOT_FOUND", "tag " + q(name)));
  KL_TRY(tx->commit());
  return {};
}

// Looks the old tag up first, so an unknown tag is reported ahead of a bad new name.
Outcome<RefInfo> CatalogStore::renameTag(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  auto s = db_->prepare("SELECT hash FROM tags WHERE name=?");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  s->bind(1, from);
  auto r = s->step();
  if (!r) return std::unexpected(internalRefusal(r.error()));
  if (!*r) return std::unexpected(notFound("TAG_NOT_FOUND", "tag " + q(from)));
  std::string hash = s->text(0);
  // Ends the query on tags before the same table is updated.
  s = Stmt();
  if (auto bad = checkRefName("tag", to)) return std::unexpected(*bad);
  if (refExists(to)) return std::unexpected(exists("TAG_EXISTS", "tag " + q(to)));
  KL_TRY(db_->run("UPDATE tags SET name=? WHERE name=?", to, from));
  KL_TRY(tx->commit());
  return info(to, hash, true, false);
}

// ---------------------------------------------------------------- namespaces

Outcome<std::pair<RefInfo, Page<std::string>>> CatalogStore::listNamespaces(std::string_view ref,
                                                                            const std::string& nameFilter,
                                                                            const PageRequest& page) {
  // Returns the resolved ref along with the page, so the caller can see which commit was listed.
  // Each page resolves the ref again: on a branch that has moved in the meantime, later pages list
  // the new head.
  std::lock_guard lock(mu_);
  auto r = resolve(ref);
  if (!r) return std::unexpected(r.error());
  std::string after;
  if (!page.token.empty()) {
    auto k = fromToken(page.token);
    if (!k) return std::unexpected(k.error());
    after = *k;
  }
  Matcher match(nameFilter);
  auto s = db_->prepare("SELECT ns FROM commit_namespaces WHERE hash=? AND ns > ? ORDER BY ns");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  s->bindAll(r->hash, after);
  Page<std::string> out;
  int64_t want = pageSize(page);
  while (true) {
    auto row = s->step();
    if (!row) return std::unexpected(internalRefusal(row.error()));
    if (!*row) break;
    std::string ns = s->text(0);
    if (!match.matches(ns)) continue;
    if (static_cast<int64_t>(out.items.size()) == want) {
      out.nextToken = toToken(out.items.back());
      break;
    }
    out.items.push_back(std::move(ns));
  }
  return std::make_pair(std::move(*r), std::move(out));
}

// Records the namespace through a commit of its own, with a default message when none is given. A
// namespace already present is refused, whereas commitOn would accept it silently and write a
// commit that changes nothing.
Outcome<RefInfo> CatalogStore::createNamespace(std::string_view branch, const std::string& ns,
                                               const std::string& commitBody) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  auto name = branchName(branch);
  if (!name) return std::unexpected(name.error());
  if (auto bad = checkNamespaceName(ns)) return std::unexpected(*bad);
  auto head = resolve(*name);
  if (!head) return std::unexpected(head.error());
  auto s = db_->prepare("SELECT 1 FROM commit_namespaces WHERE hash=? AND ns=?");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  s->bindAll(head->hash, ns);
  auto r = s->step();
  if (!r) return std::unexpected(internalRefusal(r.error()));
  if (*r) return std::unexpected(exists("NAMESPACE_EXISTS", "namespace " + q(ns) + " in branch " + q(*name)));
  // Ends the lookup before commitOn starts writing.
  s = Stmt();
  TreeChange change;
  change.namespaces.insert(ns);
  CommitSpec spec;
  spec.message = commitBody.empty() ? "create namespace " + ns : commitBody;
  auto out = commitOn(*name, change, std::move(spec));
  if (!out) return out;
  KL_TRY(tx->commit());
  return out;
}

// Refuses to drop a namespace that still has tables, so no table is left in a namespace the tree
// does not list.
Outcome<RefInfo> CatalogStore::dropNamespace(std::string_view branch, const std::string& ns,
                                             const std::string& commitBody) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  auto name = branchName(branch);
  if (!name) return std::unexpected(name.error());
  auto head = resolve(*name);
  if (!head) return std::unexpected(head.error());
  auto tree = loadTree(head->hash);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->namespaces.contains(ns))
    return std::unexpected(notFound("NAMESPACE_NOT_FOUND", "namespace " + q(ns) + " in branch " + q(*name)));
  // Keys are sorted by namespace, then name, so the first key not below (ns, "") is the first
  // table of ns, if it has one. With tables a.z and b.t, looking for "a" finds a.z, which blocks
  // the drop, while "aa" lands on b.t and passes.
  auto first = tree->tables.lower_bound({ns, ""});
  if (first != tree->tables.end() && first->first.first == ns)
    return std::unexpected(Refusal{409, "NAMESPACE_NOT_EMPTY", "namespace " + q(ns) + " is not empty"});
  tree->namespaces.erase(ns);
  CommitSpec spec;
  spec.message = commitBody.empty() ? "drop namespace " + ns : commitBody;
  // Goes to writeCommit directly because a TreeChange can add namespaces but has no way to remove
  // one.
  auto out = writeCommit(*name, *tree, std::move(spec), {head->hash}, head->head.depth + 1);
  if (!out) return out;
  KL_TRY(tx->commit());
  return out;
}

// ---------------------------------------------------------------- tables

Outcome<TablePage> CatalogStore::listTables(std::string_view ref, const std::string& namespaceFilter,
                                            const PageRequest& page) {
  // A missing namespace is no refusal here: the page comes back empty with metadataError set, next
  // to the resolved ref.
  std::lock_guard lock(mu_);
  auto r = resolve(ref);
  if (!r) return std::unexpected(r.error());
  TablePage out;
  out.ref = std::move(*r);
  if (!namespaceFilter.empty()) {
    auto s = db_->prepare("SELECT 1 FROM commit_namespaces WHERE hash=? AND ns=?");
    if (!s) return std::unexpected(internalRefusal(s.error()));
    s->bindAll(out.ref.hash, namespaceFilter);
    auto row = s->step();
    if (!row) return std::unexpected(internalRefusal(row.error()));
    if (!*row) {
      out.metadataError = "namespace " + q(namespaceFilter) + " not found in ref " + q(out.ref.name);
      return out;
    }
  }
  TableKey after{"", ""};
  bool hasAfter = false;
  if (!page.token.empty()) {
    auto k = fromToken(page.token);
    if (!k) return std::unexpected(k.error());
    after = textTableKey(*k);
    hasAfter = true;
  }
  // The row comparison seeks past the last (ns, name) pair as a unit, so "a.z" is followed by
  // "b.a". Parameter 2 switches the seek off on the first page, and an empty namespace in
  // parameter 5 selects all of them.
  auto s = db_->prepare(
      "SELECT ns, name, version FROM commit_tables WHERE hash=?1 AND (?2 = 0 OR (ns, name) > (?3, ?4)) "
      "AND (?5 = '' OR ns = ?5) ORDER BY ns, name LIMIT ?6");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  int64_t want = pageSize(page);
  // Asks for one row more than the page holds; its presence shows that another page exists.
  s->bindAll(out.ref.hash, static_cast<int64_t>(hasAfter), after.first, after.second, namespaceFilter, want + 1);
  std::vector<std::tuple<std::string, std::string, int64_t>> rows;
  while (true) {
    auto row = s->step();
    if (!row) return std::unexpected(internalRefusal(row.error()));
    if (!*row) break;
    rows.emplace_back(s->text(0), s->text(1), s->int64(2));
  }
  s = Stmt();
  if (static_cast<int64_t>(rows.size()) > want) {
    // Drops the extra row first, so the token is made from the last row actually returned.
    rows.resize(static_cast<size_t>(want));
    out.page.nextToken = toToken(tableKeyText({std::get<0>(rows.back()), std::get<1>(rows.back())}));
  }
  // The versions are loaded after the listing query has ended, one lookup for each table on the
  // page.
  for (auto& [ns, name, version] : rows) {
    auto v = loadVersion(version);
    if (!v) return std::unexpected(v.error());
    out.page.items.push_back(TableEntry{ns, name, std::move(*v)});
  }
  return out;
}

// Accepts both "ns.name" and a bare name, and returns the namespace that was found, so the caller
// learns the full key.
Outcome<std::pair<RefInfo, TableEntry>> CatalogStore::getTable(std::string_view ref, const std::string& table) {
  std::lock_guard lock(mu_);
  auto r = resolve(ref);
  if (!r) return std::unexpected(r.error());
  auto key = findTable(r->hash, table, r->name);
  if (!key) return std::unexpected(key.error());
  auto s = db_->prepare("SELECT version FROM commit_tables WHERE hash=? AND ns=? AND name=?");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  s->bindAll(r->hash, key->first, key->second);
  auto row = s->step();
  // findTable has just seen this row under the same lock, so its absence now is a catalog failure
  // and not a missing table.
  if (!row || !*row) return std::unexpected(internalRefusal(row ? lib::Error("table vanished") : row.error()));
  auto v = loadVersion(s->int64(0));
  if (!v) return std::unexpected(v.error());
  return std::make_pair(std::move(*r), TableEntry{key->first, key->second, std::move(*v)});
}

// Returns the dropped entry next to the new commit. The version is loaded before the drop for that
// purpose; its row and segments are not deleted, since earlier commits still refer to them.
Outcome<std::pair<RefInfo, TableEntry>> CatalogStore::dropTable(std::string_view branch, const std::string& table,
                                                                const std::string& commitBody) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  auto name = branchName(branch);
  if (!name) return std::unexpected(name.error());
  auto head = resolve(*name);
  if (!head) return std::unexpected(head.error());
  auto key = findTable(head->hash, table, *name);
  if (!key) return std::unexpected(key.error());
  auto tree = loadTree(head->hash);
  if (!tree) return std::unexpected(tree.error());
  auto v = loadVersion(tree->tables.at(*key));
  if (!v) return std::unexpected(v.error());
  TableEntry dropped{key->first, key->second, std::move(*v)};
  TreeChange change;
  // An empty optional tells commitOn to erase the key.
  change.tables[*key] = std::nullopt;
  CommitSpec spec;
  spec.message = commitBody.empty() ? "drop table " + dropped.fqn() : commitBody;
  auto out = commitOn(*name, change, std::move(spec));
  if (!out) return std::unexpected(out.error());
  KL_TRY(tx->commit());
  return std::make_pair(std::move(*out), std::move(dropped));
}

// Brings a table from any ref into a branch by pointing the branch at the same version id, so no
// rows are copied. The table keeps its namespace, which commitOn adds to the target if needed.
Outcome<RefInfo> CatalogStore::revertTable(std::string_view source, const std::string& table, const std::string& into,
                                           bool replace, const std::string& commitBody,
                                           const std::map<std::string, std::string>& properties) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  auto src = resolve(source);
  if (!src) return std::unexpected(src.error());
  auto name = branchName(into);
  if (!name) return std::unexpected(name.error());
  auto key = findTable(src->hash, table, src->name);
  if (!key) return std::unexpected(key.error());
  auto srcTree = loadTree(src->hash);
  if (!srcTree) return std::unexpected(srcTree.error());
  auto head = resolve(*name);
  if (!head) return std::unexpected(head.error());
  auto dstTree = loadTree(head->hash);
  if (!dstTree) return std::unexpected(dstTree.error());
  // The existence test uses the resolved key and not the text given, so a bare name is checked in
  // the namespace where the source has it.
  if (!replace && dstTree->tables.contains(*key)) {
    return std::unexpected(
        Refusal{409, "TABLE_EXISTS",
                "table " + q(table) + " already exists in branch " + q(*name) + "; use replace to overwrite it"});
  }
  TreeChange change;
  // The lookup cannot miss: findTable found this key in the same commit's tables.
  change.tables[*key] = srcTree->tables.at(*key);
  std::string fqn = key->first.empty() ? key->second : key->first + "." + key->second;
  CommitSpec spec;
  spec.message = commitBody.empty() ? "revert table " + fqn + " from " + src->name : commitBody;
  spec.properties = properties;
  auto out = commitOn(*name, change, std::move(spec));
  if (!out) return out;
  KL_TRY(tx->commit());
  return out;
}

// ---------------------------------------------------------------- commits

Outcome<std::pair<RefInfo, Page<Commit>>> CatalogStore::listCommits(std::string_view ref, const CommitFilter& filter,
                                                                    const PageRequest& page) {
  // Walks from the head, or from the token's commit, back through first parents, keeping commits
  // that pass the filters. Commits that came in through a merge's second parent are not visited;
  // the merge commit itself is.
  std::lock_guard lock(mu_);
  auto r = resolve(ref);
  if (!r) return std::unexpected(r.error());
  std::string start = r->hash;
  if (!page.token.empty()) {
    auto k = fromToken(page.token);
    if (!k) return std::unexpected(k.error());
    // The token is used as a starting point, not as a bound, so its commit must exist; a stale or
    // made-up one is a bad request.
    if (!loadCommit(*k)) return std::unexpected(badRequest("invalid pagination token " + q(page.token)));
    start = *k;
  }
  Matcher message(filter.message), username(filter.authorUsername), authorName(filter.authorName),
      email(filter.authorEmail);
  // Messages are matched line by line, so an anchored pattern reads as it
  // does in a version-control log.
  auto messageMatches = [&](const std::string& text) {
    if (filter.message.empty()) return true;
    size_t pos = 0;
    // "<=" lets the text after a final newline, and an empty message, be tested as an empty line:
    // "a\n" is tried as "a" and then as "".
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
      if (message.matches(line)) return true;
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return false;
  };
  // All filters that are set must hold together. Properties are compared exactly, and a commit
  // lacking a requested key is left out.
  auto keep = [&](const Commit& c) {
    if (!messageMatches(c.message)) return false;
    if (!filter.authorUsername.empty() && !username.matches(c.author.username)) return false;
    if (!filter.authorName.empty() && !authorName.matches(c.author.name)) return false;
    if (!filter.authorEmail.empty() && !email.matches(c.author.email)) return false;
    for (const auto& [k, v] : filter.properties) {
      auto it = c.properties.find(k);
      if (it == c.properties.end() || it->second != v) return false;
    }
    return true;
  };
  Page<Commit> out;
  int64_t want = pageSize(page);
  for (std::string h = start; !h.empty();) {
    auto c = loadCommit(h);
    if (!c) return std::unexpected(c.error());
    if (keep(*c)) {
      if (static_cast<int64_t>(out.items.size()) == want) {
        // Here the token is the hash of the next matching commit and not of the last one returned,
        // because the next page begins at that commit and includes it.
        out.nextToken = toToken(h);
        break;
      }
      out.items.push_back(*c);
    }
    h = c->parents.empty() ? std::string() : c->parents.front();
  }
  return std::make_pair(std::move(*r), std::move(out));
}

// ---------------------------------------------------------------- for jobs

Outcome<std::pair<RefInfo, Tree>> CatalogStore::tree(std::string_view ref) {
  // Resolves the ref and reads its tree under one lock, so the listing belongs to the commit that
  // is returned with it.
  std::lock_guard lock(mu_);
  auto r = resolve(ref);
  if (!r) return std::unexpected(r.error());
  auto t = loadTree(r->hash);
  if (!t) return std::unexpected(t.error());
  return std::make_pair(std::move(*r), std::move(*t));
}

Outcome<TableVersion> CatalogStore::version(int64_t id) {
  std::lock_guard lock(mu_);
  return loadVersion(id);
}

// First step of storing data: the row is inserted before the data exists, so the id can name the
// segment table, and an interrupted job leaves a row that abandonedSegments will find.
Outcome<int64_t> CatalogStore::reserveSegment() {
  std::lock_guard lock(mu_);
  KL_TRY(db_->run("INSERT INTO segments(state, physical, rows, bytes) VALUES('reserved','[]',0,0)"));
  return db_->lastInsertRowid();
}

// Second step: records what was written. Call it before addVersion, because it sets the state to
// "written"; on a live segment that would put it back among those abandonedSegments lists.
Outcome<void> CatalogStore::setSegment(const Segment& s) {
  std::lock_guard lock(mu_);
  Json phys = s.physical;
  KL_TRY(db_->run("UPDATE segments SET state='written', physical=?, rows=?, bytes=? WHERE id=?", phys.dump(), s.rows,
                  s.bytes, s.id));
  return {};
}

// Reads a segment whatever its state, so one that is just reserved comes back with an empty list
// and zero counts.
Outcome<Segment> CatalogStore::segment(int64_t id) {
  std::lock_guard lock(mu_);
  auto s = db_->prepare("SELECT physical, rows, bytes FROM segments WHERE id=?");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  s->bind(1, id);
  auto r = s->step();
  if (!r) return std::unexpected(internalRefusal(r.error()));
  if (!*r) return std::unexpected(notFound("SEGMENT_NOT_FOUND", "data segment " + std::to_string(id)));
  return Segment{id, parseList<std::string>(s->text(0)), s->int64(1), s->int64(2)};
}

// Lists every segment that no version has claimed, both "reserved" and "written". A job still at
// work has such segments too, so the caller must make sure none is running before it removes what
// is listed.
Outcome<std::vector<int64_t>> CatalogStore::abandonedSegments() {
  std::lock_guard lock(mu_);
  auto s = db_->prepare("SELECT id FROM segments WHERE state != 'live'");
  if (!s) return std::unexpected(internalRefusal(s.error()));
  std::vector<int64_t> out;
  while (true) {
    auto r = s->step();
    if (!r) return std::unexpected(internalRefusal(r.error()));
    if (!*r) break;
    out.push_back(s->int64(0));
  }
  return out;
}

// Deletes the rows in one transaction. The state is tested again, so a segment that went live
// after it was listed keeps its row. The data tables themselves are not touched here.
Outcome<void> CatalogStore::forgetSegments(const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  for (int64_t id : ids) KL_TRY(db_->run("DELETE FROM segments WHERE id=? AND state != 'live'", id));
  KL_TRY(tx->commit());
  return {};
}

// Third step: stores an immutable description of a table and marks its segments live, in one
// transaction, so they cannot be listed as abandoned once a version uses them. An empty table id
// starts a new table; a given one ties the version to its predecessors. The version shows up in a
// branch once commitChange names its id.
Outcome<TableVersion> CatalogStore::addVersion(TableVersion v) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  if (v.tableId.empty()) v.tableId = newUuid();
  v.createdAtMs = nowMs();
  Json segs = v.segments;
  Json files = v.files;
  KL_TRY(
      db_->run("INSERT INTO table_versions(table_id, kind, columns, rows, bytes, metadata_location, parent, "
               "created_at_ms, generation, segments, files) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
               v.tableId, v.kind, columnsJson(v.columns).dump(), v.rows, v.bytes, v.metadataLocation, v.parent,
               v.createdAtMs, v.generation, segs.dump(), files.dump()));
  // Read straight after the insert, before another insert can replace the value.
  v.id = db_->lastInsertRowid();
  for (int64_t seg : v.segments) KL_TRY(db_->run("UPDATE segments SET state='live' WHERE id=?", seg));
  KL_TRY(tx->commit());
  return v;
}

// Last step for jobs: applies a set of table and namespace changes to a branch as one commit, so
// readers see all of them or none.
Outcome<RefInfo> CatalogStore::commitChange(std::string_view branch, const TreeChange& change, CommitSpec spec) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  auto name = branchName(branch);
  if (!name) return std::unexpected(name.error());
  for (const auto& ns : change.namespaces) {
    // Empty names are let through because commitOn skips them.
    if (auto bad = checkNamespaceName(ns); bad && !ns.empty()) return std::unexpected(*bad);
  }
  auto out = commitOn(*name, change, std::move(spec));
  if (!out) return out;
  KL_TRY(tx->commit());
  return out;
}

// Adds a table that is described by a metadata location alone: the version row has no columns,
// rows, files or segments. The version and the commit are written in one transaction, unlike the
// separate addVersion and commitChange calls of a job.
Outcome<RefInfo> CatalogStore::registerExternal(std::string_view branch, const std::string& ns, const std::string& name,
                                                const std::string& metadataLocation, bool overwrite) {
  std::lock_guard lock(mu_);
  if (auto bad = checkNamespaceName(ns)) return std::unexpected(*bad);
  if (auto bad = checkTableName(name)) return std::unexpected(*bad);
  auto tx = Tx::begin(*db_);
  if (!tx) return std::unexpected(internalRefusal(tx.error()));
  auto b = branchName(branch);
  if (!b) return std::unexpected(b.error());
  auto head = resolve(*b);
  if (!head) return std::unexpected(head.error());
  auto tree = loadTree(head->hash);
  if (!tree) return std::unexpected(tree.error());
  TableKey key{ns, name};
  std::optional<int64_t> parent;
  std::string tableId;
  int64_t generation = 1;
  // Overwriting keeps the table's identity: the id is reused, the old version becomes the parent
  // and the generation goes up, say from 3 to 4. A new name gets a fresh id and generation 1.
  if (auto it = tree->tables.find(key); it != tree->tables.end()) {
    if (!overwrite)
      return std::unexpected(exists("TABLE_EXISTS", "table " + q(ns + "." + name) + " in branch " + q(*b)));
    auto old = loadVersion(it->second);
    if (!old) return std::unexpected(old.error());
    parent = old->id;
    tableId = old->tableId;
    generation = old->generation + 1;
  }
  TableVersion v;
  v.tableId = tableId.empty() ? newUuid() : tableId;
  v.kind = kKindExternal;
  v.metadataLocation = metadataLocation;
  v.parent = parent;
  v.generation = generation;
  v.createdAtMs = nowMs();
  KL_TRY(
      db_->run("INSERT INTO table_versions(table_id, kind, columns, rows, bytes, metadata_location, parent, "
               "created_at_ms, generation, segments, files) VALUES(?,?,'[]',0,0,?,?,?,?,'[]','[]')",
               v.tableId, v.kind, v.metadataLocation, v.parent, v.createdAtMs, v.generation));
  TreeChange change;
  change.namespaces.insert(ns);
  // The row id must be taken here, before commitOn inserts its commit.
  change.tables[key] = db_->lastInsertRowid();
  CommitSpec spec;
  spec.message = "register external table " + ns + "." + name;
  spec.properties["metadata_location"] = metadataLocation;
  auto out = commitOn(*b, change, std::move(spec));
  if (!out) return out;
  KL_TRY(tx->commit());
  return out;
}

}  // namespace keldra::local
