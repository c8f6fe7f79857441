/*
 * Runs a catalog store in a temporary folder for tests. The constructor opens the store for one
 * caller and builds the API over it; requests reach that API through answer(), while the seeding
 * helpers write to the same store directly. openAs() opens the same database file again for
 * another user. A refused open or seed ends in seedFailed(), which aborts.
 */
#include "tests/support/local_catalog.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "local/catalog/http_server.h"

namespace testing_support {

namespace {

using keldra::local::Author;
using keldra::local::Outcome;

[[noreturn]] void seedFailed(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "local catalog: seeding %s failed: %s\n", what.c_str(), why.c_str());
  std::abort();
}

// Unwraps a store outcome by moving its value out, or aborts with the error's type and message.
template <class T>
T must(Outcome<T> r, const std::string& what) {
  if (!r) seedFailed(what, r.error().type + ": " + r.error().message);
  return std::move(*r);
}

}  // namespace

LocalCatalog::LocalCatalog(const std::string& username) {
  // mkdtemp rewrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/kl-catalog-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) seedFailed("a temporary folder", "mkdtemp failed");
  dir_ = tmpl;
  path_ = dir_ + "/catalog.db";
  store_ = openAs(Author{username, username + "@example.com", username});
  api_ = std::make_unique<keldra::local::CatalogApi>(*store_);
}

LocalCatalog::~LocalCatalog() {
  // The handler captures this, so it is removed before the members it uses are destroyed.
  if (served_ != nullptr) served_->setHandler(nullptr);
  // The API was built over *store_, so it goes first; the store then goes before its folder.
  api_.reset();
  store_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<keldra::local::CatalogStore> LocalCatalog::openAs(const Author& user) const {
  auto s = keldra::local::CatalogStore::open(path_, user);
  if (!s) seedFailed("the catalog of " + user.username, s.error().text());
  return std::move(*s);
}

fakes::CatalogReply LocalCatalog::answer(const fakes::CatalogRequest& req) {
  // Path "/a" with query "b=1" gives "/a?b=1"; an empty query adds no "?".
  std::string target = req.raw_path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  auto out = keldra::local::answerRequest(*api_, req.method, target, req.body);
  return fakes::CatalogReply::json(std::move(out.body), out.status);
}

void LocalCatalog::serve(fakes::FakeCatalog& fake) {
  served_ = &fake;
  fake.setHandler([this](const fakes::CatalogRequest& req) { return answer(req); });
}

std::string LocalCatalog::addBranch(const std::string& name, const std::string& from) {
  return must(store_->createBranch(name, from), "branch " + name).hash;
}

std::string LocalCatalog::addTag(const std::string& name, const std::string& from) {
  return must(store_->createTag(name, from), "tag " + name).hash;
}

void LocalCatalog::addNamespace(const std::string& branch, const std::string& ns) {
  must(store_->createNamespace(branch, ns, ""), "namespace " + ns);
}

void LocalCatalog::addTable(const std::string& branch, const std::string& ns, const std::string& name,
                            std::vector<keldra::local::Column> columns) {
  keldra::local::TableVersion v;
  v.columns = std::move(columns);
  auto added = must(store_->addVersion(std::move(v)), "table " + name);
  keldra::local::TreeChange change;
  // The change refers to the version by the id addVersion returned, so the version is stored
  // first.
  change.tables[{ns, name}] = added.id;
  keldra::local::CommitSpec spec;
  spec.message = "add table " + name;
  must(store_->commitChange(branch, change, std::move(spec)), "table " + name);
}

std::string LocalCatalog::addCommit(const std::string& branch, const std::string& message, const Author& author,
                                    const std::map<std::string, std::string>& properties) {
  keldra::local::CommitSpec spec;
  spec.message = message;
  spec.properties = properties;
  if (author.name.empty()) return must(store_->commitChange(branch, {}, std::move(spec)), "commit").hash;
  // The author's store is a temporary that lasts until this statement has committed and taken the
  // hash.
  return must(openAs(author)->commitChange(branch, {}, std::move(spec)), "commit").hash;
}

}  // namespace testing_support
