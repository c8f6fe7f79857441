/*
 * Exercises the catalog store through its public calls on a real SQLite file, one fresh temporary
 * directory per test. The fixture opens the store as user "ada" and gives the tests two shortcuts:
 * one commits a small table version under a name, the other reads back which version id a ref
 * holds for that name. Tests compare version ids, commit hashes and depths, because these show
 * whether refs share data or have diverged. State carries over between the steps of one test, so
 * the order of calls inside a test matters, while tests do not affect one another.
 */
#include "local/store/catalog_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace keldra::local {
namespace {

// Owns the temporary directory and the open store. A fatal failure in SetUp, including one raised
// inside reopen(), keeps the test body from running, so tests use store_ without checking it.
class CatalogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kl-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    reopen();
  }
  void TearDown() override {
    // The store goes first so that its database is released before the directory under it is
    // removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void reopen() {
    // Dropping the old store before opening the next keeps two stores from holding the same file,
    // and makes whatever the new one reports come from disk and not from memory.
    store_.reset();
    auto s = CatalogStore::open(dir_ + "/catalog.db", Author{"Ada", "ada@localhost", "ada"});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }
  // A table version with one column, committed to `branch` as ns.name.
  int64_t putTable(const std::string& branch, const std::string& ns, const std::string& name,
                   std::optional<int64_t> parent = std::nullopt) {
    // The version has to be added before the commit, since the tree refers to it by the id that
    // addVersion fills in. Each call therefore makes a new version id and adds exactly one commit
    // to the branch, even when the content equals an earlier version.
    TableVersion v;
    v.columns = {{"id", kLong, true}};
    v.rows = 3;
    v.parent = parent;
    auto added = store_->addVersion(v);
    // EXPECT is used here because the ASSERT macros return without a value and cannot stand in a
    // function that returns the id.
    EXPECT_TRUE(added.has_value());
    TreeChange change;
    // Only the table key is set and the change's own namespace set stays empty, so tests can put
    // tables into namespaces they never created.
    change.tables[{ns, name}] = added->id;
    auto r = store_->commitChange(branch, change, CommitSpec{"put " + name, {}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return added->id;
  }
  // Reads the whole tree of any ref, tags included. A table the ref lacks gives nullopt, which
  // never equals an id, so a missing table also fails a comparison with an expected version.
  std::optional<int64_t> versionIn(const std::string& ref, const std::string& ns, const std::string& name) {
    auto t = store_->tree(ref);
    EXPECT_TRUE(t.has_value());
    auto it = t->second.tables.find({ns, name});
    if (it == t->second.tables.end()) return std::nullopt;
    return it->second;
  }

  std::string dir_;
  std::unique_ptr<CatalogStore> store_;
};

TEST_F(CatalogStoreTest, AFreshCatalogHasMainAtOneCommitAndKeepsChangesAcrossReopening) {
  auto main = store_->getRef("-");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->name, "main");
  EXPECT_EQ(main->hash.size(), 64u);
  EXPECT_EQ(main->head.depth, 1);
  EXPECT_EQ(main->head.message, "initial commit");

  ASSERT_TRUE(store_->createBranch("dev", "main").has_value());
  ASSERT_TRUE(store_->createNamespace("dev", "sales", "").has_value());
  putTable("dev", "sales", "orders");
  reopen();
  auto dev = store_->getRef("dev");
  ASSERT_TRUE(dev.has_value());
  // Depth counts commits: 1 for the initial one, 2 after createNamespace, 3 after putTable.
  // Creating the branch adds none.
  EXPECT_EQ(dev->head.depth, 3);
  auto t = store_->getTable("dev", "sales.orders");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->second.version.rows, 3);
  // The hash taken before the reopening still matches, so work on dev has left main where it was.
  EXPECT_EQ(store_->getRef("main")->hash, main->hash);
}

TEST_F(CatalogStoreTest, RefusesNamesThatAreNotPlainRefNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"dev", true},
      {"alice.dev", true},
      {"feature/x-1", true},
      {"_tmp", true},
      {"a;b", false},
      {"a'b", false},
      {"x\"", false},
      {"..", false},
      {"-a", false},
      {"a..b", false},
      {"a b", false},
      {"", false},
      {"a/", false},
      {"a@b", false},
      {"drop table x;--", false},
      {std::string(257, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = store_->createBranch(c.name, "main");
    // A branch that was created is deleted again so that the tag of the same name is judged by the
    // name rule alone and not refused as taken.
    if (b) {
      ASSERT_TRUE(store_->deleteBranch(c.name).has_value());
    }
    auto t = store_->createTag(c.name, "main");
    EXPECT_EQ(b.has_value(), c.ok);
    EXPECT_EQ(t.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(b.error().type, "INVALID_NAME");
      EXPECT_EQ(b.error().code, 400);
    }
  }
  // Namespace names follow a narrower rule than ref names: by the message checked here, the ".",
  // "/" and "-" that refs accept are not among the allowed characters.
  auto bad = store_->createNamespace("main", "x;y", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "invalid namespace name \"x;y\": use letters, digits and \"_\", starting with a letter or \"_\" (at most "
            "128 characters)");
}

TEST_F(CatalogStoreTest, ExistingAndMissingRefsAreRefusedWithTheirTypeCodes) {
  ASSERT_TRUE(store_->createBranch("dev", "main").has_value());
  ASSERT_TRUE(store_->createTag("v1", "main").has_value());
  struct Case {
    std::string what;
    std::optional<Refusal> got;
    std::string type;
    int code;
  };
  // The calls run in order while the array is built, against the dev and v1 created above. The
  // type follows what the caller asked for: a branch named like a tag gives BRANCH_EXISTS, and
  // writing to a tag gives BRANCH_NOT_FOUND although the tag exists. An unknown source gives
  // REF_NOT_FOUND, since a source need not be a branch.
  const Case cases[] = {
      {"branch exists", store_->createBranch("dev", "main").error(), "BRANCH_EXISTS", 409},
      {"branch named as a tag", store_->createBranch("v1", "main").error(), "BRANCH_EXISTS", 409},
      {"tag exists", store_->createTag("v1", "main").error(), "TAG_EXISTS", 409},
      {"missing branch", store_->deleteBranch("nope").error(), "BRANCH_NOT_FOUND", 404},
      {"missing tag", store_->deleteTag("nope").error(), "TAG_NOT_FOUND", 404},
      {"unknown source", store_->createBranch("x", "nope").error(), "REF_NOT_FOUND", 404},
      {"namespace on a tag", store_->createNamespace("v1", "ns", "").error(), "BRANCH_NOT_FOUND", 404},
      {"main is kept", store_->deleteBranch("main").error(), "BAD_REQUEST", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.got.has_value());
    EXPECT_EQ(c.got->type, c.type);
    EXPECT_EQ(c.got->code, c.code);
  }
  EXPECT_EQ(store_->deleteBranch("nope").error().message, "branch \"nope\" not found");
}

TEST_F(CatalogStoreTest, BranchesShareTableVersionsAndDivergeOnlyByNewCommits) {
  int64_t v1 = putTable("main", "sales", "orders");
  ASSERT_TRUE(store_->createBranch("dev", "main").has_value());
  EXPECT_EQ(versionIn("dev", "sales", "orders"), v1);
  // The new version goes to dev only. It gets its own id, so dev moves to v2 while main keeps v1.
  int64_t v2 = putTable("dev", "sales", "orders", v1);
  EXPECT_EQ(versionIn("dev", "sales", "orders"), v2);
  EXPECT_EQ(versionIn("main", "sales", "orders"), v1);
  // A tag pins the commit: later commits on main do not move it.
  ASSERT_TRUE(store_->createTag("before", "main").has_value());
  putTable("main", "sales", "customers");
  EXPECT_FALSE(versionIn("before", "sales", "customers").has_value());
  EXPECT_TRUE(versionIn("main", "sales", "customers").has_value());
}

TEST_F(CatalogStoreTest, MergeFastForwardsMergesOrRefusesConflicts) {
  int64_t base = putTable("main", "sales", "orders");
  ASSERT_TRUE(store_->createBranch("ff", "main").has_value());
  // main gets no commit after ff is taken from it, which is what lets the merge below move main
  // without writing a merge commit.
  int64_t ffv = putTable("ff", "sales", "items");
  std::string ffHead = store_->getRef("ff")->hash;
  auto ff = store_->merge("ff", "main", "");
  ASSERT_TRUE(ff.has_value());
  EXPECT_EQ(ff->hash, ffHead) << "a fast-forward moves main to the source's commit";
  EXPECT_EQ(versionIn("main", "sales", "items"), ffv);

  // Both sides change different tables: a merge commit with two parents.
  ASSERT_TRUE(store_->createBranch("a", "main").has_value());
  // Against the common ancestor, a changes only orders and main adds only customers, so the merged
  // tree takes one table from each side.
  int64_t av = putTable("a", "sales", "orders", base);
  int64_t mv = putTable("main", "sales", "customers");
  auto merged = store_->merge("a", "main", "");
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_EQ(merged->head.parents.size(), 2u);
  EXPECT_EQ(merged->head.message, "Merge a into main");
  EXPECT_EQ(versionIn("main", "sales", "orders"), av);
  EXPECT_EQ(versionIn("main", "sales", "customers"), mv);

  // Merging again changes nothing.
  std::string head = store_->getRef("main")->hash;
  // The head of a is already a parent of main's head, so the merge returns the same hash and adds
  // no commit.
  EXPECT_EQ(store_->merge("a", "main", "")->hash, head);

  // Both sides change the same table: refused, nothing written.
  ASSERT_TRUE(store_->createBranch("b", "main").has_value());
  // Both sides start from av and each put makes a new version id. The versions have equal columns
  // and row counts, yet the merge still counts them as a conflict.
  putTable("b", "sales", "orders", av);
  putTable("main", "sales", "orders", av);
  head = store_->getRef("main")->hash;
  auto conflict = store_->merge("b", "main", "msg");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().type, "MERGE_CONFLICT");
  EXPECT_EQ(conflict.error().code, 409);
  EXPECT_TRUE(conflict.error().message.starts_with(
      "cannot merge \"b\" into \"main\": table \"sales.orders\" changed on both sides since their common ancestor "))
      << conflict.error().message;
  EXPECT_EQ(store_->getRef("main")->hash, head);
}

// A removal counts as a change on its side. The ancestor has orders, x has dropped it and main has
// left it alone, so the drop wins; customers exists only on main and stays. A plain union of both
// trees would bring orders back.
TEST_F(CatalogStoreTest, AMergeKeepsATableDroppedOnOneSideDroppedAndOneAddedOnTheOtherAdded) {
  int64_t orders = putTable("main", "sales", "orders");
  ASSERT_TRUE(store_->createBranch("x", "main").has_value());
  ASSERT_TRUE(store_->dropTable("x", "sales.orders", "").has_value());
  putTable("main", "sales", "customers");
  ASSERT_TRUE(store_->merge("x", "main", "").has_value());
  EXPECT_FALSE(versionIn("main", "sales", "orders").has_value());
  EXPECT_TRUE(versionIn("main", "sales", "customers").has_value());
  (void)orders;
}

TEST_F(CatalogStoreTest, ListingsPageWithOpaqueTokens) {
  for (const char* n : {"b1", "b2", "b3", "b4"}) ASSERT_TRUE(store_->createBranch(n, "main").has_value());
  std::vector<std::string> seen;
  PageRequest page{2, ""};
  int pages = 0;
  // Five branches at two a page give pages of 2, 2 and 1. An empty token marks the last page, and
  // the token is passed back exactly as received.
  while (true) {
    auto p = store_->listBranches("", "", page);
    ASSERT_TRUE(p.has_value());
    for (auto& r : p->items) seen.push_back(r.name);
    ++pages;
    if (p->nextToken.empty()) break;
    page.token = p->nextToken;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"b1", "b2", "b3", "b4", "main"}));
  EXPECT_EQ(pages, 3);
  auto bad = store_->listBranches("", "", PageRequest{2, "zz"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid pagination token \"zz\"");
  // "~" is the caller's own branches: all of them here; another user has none.
  EXPECT_EQ(store_->listBranches("~", "", {})->items.size(), 5u);
  // An unknown user gives an empty page, not a refusal. The five found for "~" include main, which
  // the store created itself when "ada" opened it.
  EXPECT_EQ(store_->listBranches("bob", "", {})->items.size(), 0u);
  // Name filters are regular expressions, or plain text when not one.
  EXPECT_EQ(store_->listBranches("", "^b[12]$", {})->items.size(), 2u);
  // A lone "(" is not a valid regular expression, so it is looked for as plain text, and no branch
  // name contains it.
  EXPECT_EQ(store_->listBranches("", "(", {})->items.size(), 0u);
}

TEST_F(CatalogStoreTest, TablesListByNamespaceAndReportAMissingNamespaceInMetadata) {
  putTable("main", "a", "t1");
  putTable("main", "a", "t2");
  putTable("main", "b", "t1");
  auto all = store_->listTables("main", "", {});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->page.items.size(), 3u);
  // Entries are ordered by namespace and then name: a.t1, a.t2, b.t1.
  EXPECT_EQ(all->page.items[2].fqn(), "b.t1");
  auto a = store_->listTables("main", "a", PageRequest{1, ""});
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->page.items.size(), 1u);
  auto a2 = store_->listTables("main", "a", PageRequest{1, a->page.nextToken});
  ASSERT_EQ(a2->page.items.size(), 1u);
  EXPECT_EQ(a2->page.items[0].name, "t2");
  // The second page ends exactly at the last table of the namespace, and its token is already
  // empty, so no empty page follows.
  EXPECT_TRUE(a2->page.nextToken.empty());
  // A missing namespace does not fail the call: the listing succeeds and carries the message
  // beside the page.
  auto missing = store_->listTables("main", "zz", {});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->metadataError, "namespace \"zz\" not found in ref \"main\"");
  // A bare name is found when one namespace has it, refused when several do.
  EXPECT_TRUE(store_->getTable("main", "t2").has_value());
  EXPECT_EQ(store_->getTable("main", "t1").error().type, "TABLE_NOT_FOUND");
  EXPECT_EQ(store_->dropNamespace("main", "a", "").error().type, "NAMESPACE_NOT_EMPTY");
}

TEST_F(CatalogStoreTest, TenThousandTablesPageInOrder) {
  // One version under ten thousand names: the listing pages over names.
  auto v = store_->addVersion(TableVersion{});
  ASSERT_TRUE(v.has_value());
  TreeChange all;
  // The remainder by 7 spreads the names over ns0 to ns6, and the number in each name keeps all
  // keys distinct. Everything goes in as one change and so as one commit.
  for (int i = 0; i < 10000; ++i) all.tables[{"ns" + std::to_string(i % 7), "t" + std::to_string(i)}] = v->id;
  ASSERT_TRUE(store_->commitChange("main", all, CommitSpec{"load", {}}).has_value());
  std::vector<std::string> fqns;
  PageRequest page{500, ""};
  int pages = 0;
  do {
    auto r = store_->listTables("-", "", page);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    for (auto& t : r->page.items) fqns.push_back(t.fqn());
    page.token = r->page.nextToken;
    ++pages;
  } while (!page.token.empty());
  // 10000 names at 500 a page fill exactly 20 pages; a token after the last full page would make
  // it 21.
  EXPECT_EQ(pages, 20);
  ASSERT_EQ(fqns.size(), 10000u);
  // Order is by text, so t10 comes before t2. Sorting full names agrees with sorting (namespace,
  // name) pairs here because all the namespace names have the same length.
  EXPECT_TRUE(std::is_sorted(fqns.begin(), fqns.end()));
  // Together with the count above, this shows that no name was repeated or skipped at a page
  // boundary.
  EXPECT_EQ(std::set<std::string>(fqns.begin(), fqns.end()).size(), 10000u);

  // A table added after a branch was taken from main leaves that branch as it was.
  ASSERT_TRUE(store_->createBranch("dev", "main").has_value());
  putTable("main", "ns0", "late");
  EXPECT_EQ(store_->tree("main")->second.tables.size(), 10001u);
  EXPECT_EQ(store_->tree("dev")->second.tables.size(), 10000u);
}

TEST_F(CatalogStoreTest, RevertCopiesTheSourceVersionAndNeedsReplaceOverAnExistingTable) {
  int64_t v1 = putTable("main", "s", "t");
  ASSERT_TRUE(store_->createBranch("dev", "main").has_value());
  putTable("dev", "s", "t", v1);
  auto refused = store_->revertTable("main", "s.t", "dev", false, "", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().type, "TABLE_EXISTS");
  auto ok = store_->revertTable("main", "s.t", "dev", true, "", {{"reason", "bad import"}});
  ASSERT_TRUE(ok.has_value());
  // The id is main's own v1, so the revert points dev at the existing version and makes no new
  // one.
  EXPECT_EQ(versionIn("dev", "s", "t"), v1);
  EXPECT_EQ(ok->head.properties.at("reason"), "bad import");
  // An empty commit body yields this generated message.
  EXPECT_EQ(ok->head.message, "revert table s.t from main");
}

TEST_F(CatalogStoreTest, CommitsListNewestFirstWithFilters) {
  putTable("main", "s", "a");
  // An empty change still writes a commit, which gives the filters a message of several lines and
  // a property to match without touching a table.
  ASSERT_TRUE(store_->commitChange("main", {}, CommitSpec{"Fix totals\n\nDetails", {{"job", "j1"}}}).has_value());
  putTable("main", "s", "b");
  auto all = store_->listCommits("main", {}, {});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->second.items.size(), 4u);
  EXPECT_EQ(all->second.items[0].message, "put b");
  EXPECT_EQ(all->second.items[3].message, "initial commit");
  struct Case {
    std::string what;
    CommitFilter filter;
    std::vector<std::string> want;
  };
  // In message patterns "^" and "$" match at each line, so "^Details$" finds the third line of the
  // message. A property has to match in value as well as key. The author filter also finds the
  // initial commit, written under the name of the user who opened the catalog.
  const Case cases[] = {
      {"regex per line", {.message = "^Fix"}, {"Fix totals\n\nDetails"}},
      {"second line", {.message = "^Details$"}, {"Fix totals\n\nDetails"}},
      {"property", {.properties = {{"job", "j1"}}}, {"Fix totals\n\nDetails"}},
      {"property mismatch", {.properties = {{"job", "j2"}}}, {}},
      {"author", {.authorUsername = "^ada$"}, {"put b", "Fix totals\n\nDetails", "put a", "initial commit"}},
      {"other author", {.authorEmail = "bob"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = store_->listCommits("main", c.filter, {});
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> msgs;
    for (auto& cm : got->second.items) msgs.push_back(cm.message);
    EXPECT_EQ(msgs, c.want);
  }
  // Four commits at three a page leave only the oldest for the second page.
  auto p1 = store_->listCommits("main", {}, PageRequest{3, ""});
  ASSERT_FALSE(p1->second.nextToken.empty());
  auto p2 = store_->listCommits("main", {}, PageRequest{3, p1->second.nextToken});
  ASSERT_EQ(p2->second.items.size(), 1u);
  EXPECT_EQ(p2->second.items[0].message, "initial commit");
}

TEST_F(CatalogStoreTest, RenamingKeepsTheCommitAndRefusesTakenNames) {
  ASSERT_TRUE(store_->createBranch("old", "main").has_value());
  ASSERT_TRUE(store_->createBranch("taken", "main").has_value());
  std::string hash = store_->getRef("old")->hash;
  auto r = store_->renameBranch("old", "new");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->hash, hash);
  // The old name stops resolving at once; no alias is left behind.
  EXPECT_EQ(store_->getRef("old").error().type, "REF_NOT_FOUND");
  EXPECT_EQ(store_->renameBranch("new", "taken").error().type, "BRANCH_EXISTS");
  EXPECT_EQ(store_->renameBranch("main", "x").error().type, "BAD_REQUEST");
  EXPECT_EQ(store_->renameBranch("nope", "x").error().type, "BRANCH_NOT_FOUND");
  ASSERT_TRUE(store_->createTag("t1", "main").has_value());
  EXPECT_EQ(store_->renameTag("t1", "t2")->name, "t2");
  EXPECT_EQ(store_->renameTag("t1", "t3").error().type, "TAG_NOT_FOUND");
}

TEST_F(CatalogStoreTest, RefsResolveByHashAndNameAtHash) {
  std::string first = store_->getRef("main")->hash;
  putTable("main", "s", "t");
  auto at = store_->getRef("main@" + first);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->hash, first);
  // The hash decides, not the branch's current head: main has s.t by now, but the commit named
  // here came before it.
  EXPECT_FALSE(store_->tree("main@" + first)->second.tables.contains({"s", "t"}));
  EXPECT_EQ(store_->getRef(first)->hash, first);
  // An existing branch name does not help when the part after "@" names no commit.
  EXPECT_EQ(store_->getRef("main@0000").error().type, "REF_NOT_FOUND");
}

}  // namespace
}  // namespace keldra::local
