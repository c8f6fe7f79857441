// The stateful catalog of tests and benchmarks: keldra-local's own catalog
// (its store over a temporary SQLite file, its routes and target parsing),
// answering what a scripted FakeCatalog's scripts leave, in-process. Seeding
// helpers build a world through the store's public operations; a refused
// seed is a broken test and aborts. Tests only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local/catalog/catalog_api.h"
#include "local/store/catalog_store.h"
#include "tests/fakes/fake_catalog.h"

namespace testing_support {

class LocalCatalog {
 public:
  // A fresh catalog (main at its first commit) whose caller is `username`.
  explicit LocalCatalog(const std::string& username = "alice");
  ~LocalCatalog();
  LocalCatalog(const LocalCatalog&) = delete;
  LocalCatalog& operator=(const LocalCatalog&) = delete;

  keldra::local::CatalogStore& store() { return *store_; }
  keldra::local::CatalogApi& api() { return *api_; }
  // The same catalog opened for another user: what it writes is theirs
  // (branches they create, commits they author).
  std::unique_ptr<keldra::local::CatalogStore> openAs(const keldra::local::Author& user) const;

  // The answer keldra-local gives to `req` once past its key and size checks.
  fakes::CatalogReply answer(const fakes::CatalogRequest& req);
  // `fake` passes the requests no script answers to this catalog until it
  // is destroyed; the fake must outlive it.
  void serve(fakes::FakeCatalog& fake);

  // ---- seeding ----
  // A branch or tag at the head of `from`; returns its hash.
  std::string addBranch(const std::string& name, const std::string& from = "main");
  std::string addTag(const std::string& name, const std::string& from = "main");
  void addNamespace(const std::string& branch, const std::string& ns);
  // A table of `columns` (their types as given), committed to the branch
  // with its namespace.
  void addTable(const std::string& branch, const std::string& ns, const std::string& name,
                std::vector<keldra::local::Column> columns = {});
  // A commit on the branch that changes nothing, by `author` (the caller
  // when the name is empty); returns its hash.
  std::string addCommit(const std::string& branch, const std::string& message, const keldra::local::Author& author = {},
                        const std::map<std::string, std::string>& properties = {});

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<keldra::local::CatalogStore> store_;
  std::unique_ptr<keldra::local::CatalogApi> api_;
  fakes::FakeCatalog* served_ = nullptr;
};

}  // namespace testing_support
