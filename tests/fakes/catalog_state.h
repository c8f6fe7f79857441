// In-memory model of the versioned data catalog: branches and tags pointing at
// commits, each commit holding a snapshot of namespaces and tables. It backs
// the fake catalog service of the tests and knows nothing of HTTP or JSON;
// every operation is thread-safe and answers refusals as values.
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

namespace fakes {

// A refusal as the service reports it: numeric code, machine-readable type
// ("BRANCH_NOT_FOUND", ...) and the human-readable message.
struct ApiError {
  int code = 0;
  std::string type;
  std::string message;
};

template <class T>
using Outcome = std::expected<T, ApiError>;

struct Author {
  std::string name;
  std::string email;     // empty: not sent
  std::string username;  // matched by the author-username filter; not sent
};

struct TableField {
  int64_t id = 0;
  std::string name;
  bool required = false;
  std::string type;
};

struct Table {
  std::string id;
  std::string namespace_name;
  std::string name;
  std::string kind = "TABLE";
  std::vector<TableField> fields;
  std::optional<int64_t> records;
  std::optional<int64_t> size;
  std::optional<int64_t> snapshots;
  int64_t last_updated_at = 0;
  std::string metadata_location;
  int64_t snapshot_id = 0, schema_id = 0, spec_id = 0, sort_order_id = 0;

  // "namespace.name", or the name alone without a namespace.
  std::string fqn() const { return namespace_name.empty() ? name : namespace_name + "." + name; }
};

// The content of one commit.
struct Tree {
  std::set<std::string> namespaces;
  std::map<std::pair<std::string, std::string>, Table> tables;  // (namespace, name)
};

struct Commit {
  std::string hash;
  std::string message;
  std::vector<Author> authors;
  Author committer;
  std::string authored_date;
  std::string committed_date;
  std::vector<std::string> parent_hashes;
  std::map<std::string, std::string> properties;
  std::vector<Author> signed_off_by;
  int64_t depth = 1;  // commits on the first-parent chain, this one included
  std::shared_ptr<const Tree> tree;
};

// A resolved ref: its name as the service reports it and the commit it
// points at.
struct RefInfo {
  std::string name;
  std::string hash;
  bool is_tag = false;
  Commit head;
};

struct PageRequest {
  int64_t max_records = 0;  // 0 or less: the default page size
  std::string token;        // empty: the first page
};

template <class T>
struct Page {
  std::vector<T> items;
  std::string next_token;  // empty on the last page
};

struct TablePage {
  RefInfo ref;
  Page<Table> page;
  // Set when the namespace filter names a namespace the ref lacks; the
  // listing is then empty but the answer is not a refusal.
  std::string metadata_error;
};

struct CommitFilter {
  std::string message;  // regular expression (or plain text if not a valid one), searched for
  std::string author_username;
  std::string author_name;
  std::string author_email;
  std::map<std::string, std::string> properties;  // all must be present with equal values
};

// What a new commit says about itself; empty fields get defaults.
struct CommitSpec {
  std::string message;
  std::vector<Author> authors;
  std::optional<Author> committer;
  std::map<std::string, std::string> properties;
  std::vector<Author> signed_off_by;
  std::string authored_date;
  std::string committed_date;
};

class CatalogState {
 public:
  static constexpr int64_t kDefaultPageSize = 500;

  // Starts with the default branch "main" at an empty root commit.
  CatalogState();

  // The calling user: commits made through the API are theirs, and the
  // branch filter "~" selects "main" and the branches named "<username>.*".
  void set_username(std::string username);
  std::string username() const;
  const std::string& defaultBranch() const { return default_branch_; }

  // ---- seeding (tests set up a world with these; they never fail loudly:
  // a missing source falls back to the default branch) ----

  // Creates or moves a branch / tag to the head of `from`; returns the hash.
  std::string add_branch(const std::string& name, const std::string& from = "main");
  std::string addTag(const std::string& name, const std::string& from = "main");
  void add_namespace(const std::string& branch, const std::string& ns);
  // Adds or replaces a table (and its namespace) in the branch's head
  // without a new commit, so seeding thousands of tables stays cheap.
  void addTable(const std::string& branch, Table table);
  void addTable(const std::string& branch, const std::string& ns, const std::string& name,
                std::vector<TableField> fields = {});
  // A new commit on the branch with the same content; returns its hash.
  std::string addCommit(const std::string& branch, CommitSpec spec);
  void setJobSnapshot(const std::string& job_id, std::string bucket, std::string key);

  // ---- the service's operations ----

  // "" and "-" mean the default branch; "name@hash" and a bare hash name a commit.
  Outcome<RefInfo> get_ref(std::string_view ref) const;
  // `user`: "" for all, "~" for the caller's own, else the branches named
  // "<user>.*". Name filters here and below match anywhere in the name.
  // Listings are sorted by name and cost O(page) when the filters keep most
  // entries.
  Outcome<Page<RefInfo>> listBranches(const std::string& user, const std::string& name_filter,
                                      const PageRequest& page) const;
  Outcome<RefInfo> createBranch(const std::string& name, std::string_view from);
  Outcome<void> deleteBranch(const std::string& name);
  Outcome<RefInfo> renameBranch(const std::string& from, const std::string& to);
  // Copies the source's tables over the target's in a merge commit.
  Outcome<RefInfo> merge(std::string_view source, const std::string& into, const std::string& message);

  Outcome<Page<RefInfo>> listTags(const std::string& name_filter, const PageRequest& page) const;
  Outcome<RefInfo> createTag(const std::string& name, std::string_view from);
  Outcome<void> deleteTag(const std::string& name);
  Outcome<RefInfo> renameTag(const std::string& from, const std::string& to);

  Outcome<std::pair<RefInfo, Page<std::string>>> listNamespaces(std::string_view ref, const std::string& name_filter,
                                                                const PageRequest& page) const;
  // Both return the branch after the commit they make.
  Outcome<RefInfo> createNamespace(std::string_view branch, const std::string& ns, const std::string& commit_body);
  Outcome<RefInfo> dropNamespace(std::string_view branch, const std::string& ns, const std::string& commit_body);

  Outcome<TablePage> listTables(std::string_view ref, const std::string& namespace_filter,
                                const PageRequest& page) const;
  // `table` is "namespace.name" (split at the last dot) or a name unique in the ref.
  Outcome<std::pair<RefInfo, Table>> getTable(std::string_view ref, const std::string& table) const;
  Outcome<std::pair<RefInfo, Table>> dropTable(std::string_view branch, const std::string& table,
                                               const std::string& commit_body);
  // Sets the table in `into` to its state in `source`. Without `replace` a
  // table that already exists in the target is refused.
  Outcome<RefInfo> revertTable(std::string_view source, const std::string& table, const std::string& into, bool replace,
                               const std::string& commit_body, const std::map<std::string, std::string>& properties);

  // Registers an existing Iceberg table (its metadata file) as `name` in the
  // branch's namespace, in a new commit; a table of that name is refused
  // unless `overwrite`.
  Outcome<std::pair<RefInfo, Table>> register_table(std::string_view branch, const std::string& ns,
                                                    const std::string& name, const std::string& metadata_location,
                                                    bool overwrite);

  // Newest first along first parents.
  Outcome<std::pair<RefInfo, Page<Commit>>> listCommits(std::string_view ref, const CommitFilter& filter,
                                                        const PageRequest& page) const;

  Outcome<std::pair<std::string, std::string>> jobSnapshot(const std::string& job_id) const;

  size_t branchCount() const;
  size_t tableCount(std::string_view ref) const;

 private:
  struct Ref {
    std::string hash;
  };
  using Lock = std::unique_lock<std::mutex>;

  Outcome<RefInfo> resolveLocked(std::string_view ref) const;
  Outcome<std::string> branchNameLocked(std::string_view branch) const;
  RefInfo infoLocked(const std::string& name, const std::string& hash, bool is_tag) const;
  std::string nextHash();
  std::string nextDate();
  Author caller() const;
  // A new commit on `branch` whose tree is `tree`; returns the branch afterwards.
  RefInfo commitLocked(const std::string& branch, std::shared_ptr<const Tree> tree, CommitSpec spec,
                       std::vector<std::string> extra_parents = {});
  std::shared_ptr<Tree> editableHeadLocked(const std::string& branch);
  Outcome<std::pair<std::string, std::string>> findTableLocked(const Tree& tree, const std::string& table,
                                                               const std::string& ref_name) const;

  mutable std::mutex mu_;
  std::string default_branch_ = "main";
  std::string username_ = "alice";
  std::map<std::string, Ref> branches_;
  std::map<std::string, Ref> tags_;
  std::map<std::string, Commit> commits_;
  // Heads whose tree seeding may edit in place: made by seeding, not yet
  // shared with another ref or commit.
  std::set<std::string> editable_;
  std::map<std::string, std::pair<std::string, std::string>> jobs_;
  uint64_t counter_ = 0;
  int64_t clock_ = 0;
};

}  // namespace fakes
