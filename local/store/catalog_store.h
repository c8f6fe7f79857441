// The versioned catalog of the local service, kept in SQLite: branches and
// tags pointing at commits, each commit holding the namespaces and the table
// versions of its tree. A table version is immutable and made of data
// segments, so refs share versions and versions share segments: creating a
// branch writes one row, appending to a table writes only the new rows.
// Every change is one transaction; every value is a bound parameter; names
// are checked before they are stored. Refusals come back as values with the
// service's type codes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/store/sqlite.h"

namespace keldra::local {

// A refusal as the catalog reports it: HTTP-like code, machine-readable
// type ("BRANCH_NOT_FOUND", ...) and the message a user reads.
struct Refusal {
  int code = 0;
  std::string type;
  std::string message;
};

template <class T>
using Outcome = std::expected<T, Refusal>;

struct Author {
  std::string name;
  std::string email;
  std::string username;
};

// A column of a table; `type` is one of the column type names below.
struct Column {
  std::string name;
  std::string type;
  bool required = false;
};

// Column type names and their SQLite storage.
inline constexpr const char* kLong = "long";
inline constexpr const char* kDouble = "double";
inline constexpr const char* kString = "string";
inline constexpr const char* kBoolean = "boolean";
inline constexpr const char* kBinary = "binary";
bool isColumnType(std::string_view t);

inline constexpr const char* kKindTable = "TABLE";
inline constexpr const char* kKindExternal = "EXTERNAL";

struct TableVersion {
  int64_t id = 0;
  std::string tableId;  // the same for every version of one table
  std::string kind = kKindTable;
  std::vector<Column> columns;
  int64_t rows = 0;
  int64_t bytes = 0;
  std::string metadataLocation;  // external tables
  std::optional<int64_t> parent;
  int64_t createdAtMs = 0;
  int64_t generation = 1;  // versions in this table's history, this one included
  std::vector<int64_t> segments;
  std::vector<std::string> files;  // files imported into this table so far
};

// A data segment: a table in the data database named segmentTable(id).
struct Segment {
  int64_t id = 0;
  std::vector<std::string> physical;  // its column names, by position
  int64_t rows = 0;
  int64_t bytes = 0;
};
std::string segmentTable(int64_t id);

struct Commit {
  std::string hash;
  std::string message;
  Author author;
  Author committer;
  std::string authoredAt;
  std::string committedAt;
  std::vector<std::string> parents;
  std::map<std::string, std::string> properties;
  int64_t depth = 1;
};

struct RefInfo {
  std::string name;
  std::string hash;
  bool isTag = false;
  bool isBranch = false;
  Commit head;
};

struct PageRequest {
  int64_t maxRecords = 0;  // 0 or less: the default page size
  std::string token;
};

template <class T>
struct Page {
  std::vector<T> items;
  std::string nextToken;
};

using TableKey = std::pair<std::string, std::string>;  // (namespace, name)

struct TableEntry {
  std::string ns;
  std::string name;
  TableVersion version;
  std::string fqn() const { return ns.empty() ? name : ns + "." + name; }
};

struct TablePage {
  RefInfo ref;
  Page<TableEntry> page;
  // Set when the namespace filter names a namespace the ref lacks.
  std::string metadataError;
};

struct CommitFilter {
  std::string message;  // extended regular expression, or plain text when not one
  std::string authorUsername;
  std::string authorName;
  std::string authorEmail;
  std::map<std::string, std::string> properties;
};

struct CommitSpec {
  std::string message;
  std::map<std::string, std::string> properties;
};

// The content of one commit, for jobs that resolve names and stage changes.
struct Tree {
  std::set<std::string> namespaces;
  std::map<TableKey, int64_t> tables;  // version ids
};

// A change a job makes to a branch: each table key set to a version or, with
// nullopt, removed; namespaces created when missing.
struct TreeChange {
  std::set<std::string> namespaces;
  std::map<TableKey, std::optional<int64_t>> tables;
};

class CatalogStore {
 public:
  static constexpr int64_t kDefaultPageSize = 500;
  static constexpr int64_t kMaxPageSize = 1000;

  // Opens (creating on first use) the catalog in `path`; a fresh catalog has
  // the branch "main" at one commit.
  static lib::Result<std::unique_ptr<CatalogStore>> open(const std::string& path, Author user);

  const Author& user() const { return user_; }

  // ---- refs ----
  // "" and "-" mean main; "name@hash" and a bare hash name a commit.
  Outcome<RefInfo> getRef(std::string_view ref);
  // `user`: "" for all, "~" for the caller's own, else that user's.
  Outcome<Page<RefInfo>> listBranches(const std::string& user, const std::string& nameFilter, const PageRequest& page);
  Outcome<RefInfo> createBranch(const std::string& name, std::string_view from);
  Outcome<void> deleteBranch(const std::string& name);
  Outcome<RefInfo> renameBranch(const std::string& from, const std::string& to);
  // Fast-forward when possible, else a merge commit; refused with
  // MERGE_CONFLICT when both sides changed a table since their common ancestor.
  Outcome<RefInfo> merge(std::string_view source, const std::string& into, const std::string& message);

  Outcome<Page<RefInfo>> listTags(const std::string& nameFilter, const PageRequest& page);
  Outcome<RefInfo> createTag(const std::string& name, std::string_view from);
  Outcome<void> deleteTag(const std::string& name);
  Outcome<RefInfo> renameTag(const std::string& from, const std::string& to);

  // ---- namespaces and tables ----
  Outcome<std::pair<RefInfo, Page<std::string>>> listNamespaces(std::string_view ref, const std::string& nameFilter,
                                                                const PageRequest& page);
  Outcome<RefInfo> createNamespace(std::string_view branch, const std::string& ns, const std::string& commitBody);
  Outcome<RefInfo> dropNamespace(std::string_view branch, const std::string& ns, const std::string& commitBody);
  Outcome<TablePage> listTables(std::string_view ref, const std::string& namespaceFilter, const PageRequest& page);
  // `table` is "namespace.name" (split at the last dot) or a name unique in the ref.
  Outcome<std::pair<RefInfo, TableEntry>> getTable(std::string_view ref, const std::string& table);
  Outcome<std::pair<RefInfo, TableEntry>> dropTable(std::string_view branch, const std::string& table,
                                                    const std::string& commitBody);
  Outcome<RefInfo> revertTable(std::string_view source, const std::string& table, const std::string& into, bool replace,
                               const std::string& commitBody, const std::map<std::string, std::string>& properties);
  Outcome<std::pair<RefInfo, Page<Commit>>> listCommits(std::string_view ref, const CommitFilter& filter,
                                                        const PageRequest& page);

  // ---- for jobs ----
  Outcome<std::pair<RefInfo, Tree>> tree(std::string_view ref);
  Outcome<TableVersion> version(int64_t id);
  // A segment id reserved for data about to be written; it is dropped at the
  // next start unless a version took it in the meantime.
  Outcome<int64_t> reserveSegment();
  Outcome<void> setSegment(const Segment& s);
  Outcome<Segment> segment(int64_t id);
  // Segment ids reserved and never used (left by a failed job or a crash).
  Outcome<std::vector<int64_t>> abandonedSegments();
  Outcome<void> forgetSegments(const std::vector<int64_t>& ids);
  // A new version; its id is filled in.
  Outcome<TableVersion> addVersion(TableVersion v);
  // One commit on the branch's current head with the change applied.
  Outcome<RefInfo> commitChange(std::string_view branch, const TreeChange& change, CommitSpec spec);
  // Registers an external table (the Iceberg register route).
  Outcome<RefInfo> registerExternal(std::string_view branch, const std::string& ns, const std::string& name,
                                    const std::string& metadataLocation, bool overwrite);

  // Name rules, shared with the jobs that create tables.
  static std::optional<Refusal> checkRefName(std::string_view kind, std::string_view name);
  static std::optional<Refusal> checkNamespaceName(std::string_view name);
  static std::optional<Refusal> checkTableName(std::string_view name);

 private:
  CatalogStore(std::unique_ptr<Db> db, Author user) : db_(std::move(db)), user_(std::move(user)) {}
  lib::Error init();

  // All below run under mu_.
  Outcome<RefInfo> resolve(std::string_view ref);
  Outcome<std::string> branchName(std::string_view branch);
  Outcome<Commit> loadCommit(const std::string& hash);
  Outcome<RefInfo> info(const std::string& name, const std::string& hash, bool tag, bool branch);
  Outcome<Tree> loadTree(const std::string& hash);
  Outcome<TableVersion> loadVersion(int64_t id);
  Outcome<TableKey> findTable(const std::string& hash, const std::string& table, const std::string& refName);
  // A new commit on `branch` whose tree is the head's with `change` applied.
  Outcome<RefInfo> commitOn(const std::string& branch, const TreeChange& change, CommitSpec spec,
                            const std::vector<std::string>& extraParents = {});
  Outcome<RefInfo> writeCommit(const std::string& branch, const Tree& tree, CommitSpec spec,
                               const std::vector<std::string>& parents, int64_t depth);
  bool refExists(const std::string& name);

  std::mutex mu_;
  std::unique_ptr<Db> db_;
  Author user_;
};

// Internal failures (a full disk, a broken database) as a refusal the
// service can send.
Refusal internalRefusal(const lib::Error& e);

}  // namespace keldra::local
