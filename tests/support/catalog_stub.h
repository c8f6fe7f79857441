// A catalog client for in-process tests: every operation fails with
// "unexpected <Operation>"; a test overrides the ones its action should call.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cli/frame/catalog_client.h"

namespace testing_support {

// Gives every catalog operation a failing default, so a test writes only the methods its action
// needs. A test derives from this class, overrides those methods and hands the object over as a
// keldra::CatalogClient; a call to anything else lands here and comes back as an error naming the
// operation. The failure is a returned Result, not an abort, so an action that swallows errors can
// hide the call unless the test checks the outcome. The class keeps no state, and its methods are
// const, so an override that records calls needs mutable members or outside storage.
class StubCatalogClient : public keldra::CatalogClient {
 public:
  lib::Result<keldra::APIGetBranchResponse> GetBranch(const lib::Context&, const std::string&) const override {
    // The value from lib::fail converts to whatever Result the method returns, so the bodies
    // differ only in the message. That message is a plain literal: the compiler won't notice a
    // copied method that still names another operation.
    return lib::fail(lib::Error("unexpected GetBranch"));
  }
  // The parameters are unnamed because none is read. An override must repeat these types in this
  // order; with the override keyword, a mismatch fails to compile instead of silently adding an
  // overload.
  lib::Result<keldra::APIGetBranchesResponse> GetBranches(const lib::Context&, bool, const std::string&,
                                                          const std::string&, int64_t,
                                                          const std::string&) const override {
    return lib::fail(lib::Error("unexpected GetBranches"));
  }
  lib::Result<keldra::APICreateBranchResponse> CreateBranch(const lib::Context&, const std::string&,
                                                            const std::string&) const override {
    return lib::fail(lib::Error("unexpected CreateBranch"));
  }
  // Shares its response type with MergeBranch, DeleteTag and DropNamespace, so only the operation
  // name in the message tells these failures apart.
  lib::Result<keldra::APINoOpResponse> DeleteBranch(const lib::Context&, const std::string&) const override {
    return lib::fail(lib::Error("unexpected DeleteBranch"));
  }
  // Both strings have the same type, so an override that reads them in swapped order still
  // compiles; the test has to check the values.
  lib::Result<keldra::APIRenameBranchResponse> RenameBranch(const lib::Context&, const std::string&,
                                                            const std::string&) const override {
    return lib::fail(lib::Error("unexpected RenameBranch"));
  }
  lib::Result<keldra::APINoOpResponse> MergeBranch(const lib::Context&, const std::string&, const std::string&,
                                                   const std::string&) const override {
    return lib::fail(lib::Error("unexpected MergeBranch"));
  }
  lib::Result<keldra::APIGetTagsResponse> GetTags(const lib::Context&, const std::string&, int64_t,
                                                  const std::string&) const override {
    return lib::fail(lib::Error("unexpected GetTags"));
  }
  lib::Result<keldra::APICreateTagResponse> CreateTag(const lib::Context&, const std::string&,
                                                      const std::string&) const override {
    return lib::fail(lib::Error("unexpected CreateTag"));
  }
  lib::Result<keldra::APINoOpResponse> DeleteTag(const lib::Context&, const std::string&) const override {
    return lib::fail(lib::Error("unexpected DeleteTag"));
  }
  lib::Result<keldra::APIRenameTagResponse> RenameTag(const lib::Context&, const std::string&,
                                                      const std::string&) const override {
    return lib::fail(lib::Error("unexpected RenameTag"));
  }
  // The int64_t sits before the last string here, as in GetBranches, GetTags and GetTables.
  lib::Result<keldra::APIGetNamespacesResponse> GetNamespaces(const lib::Context&, const std::string&,
                                                              const std::string&, int64_t,
                                                              const std::string&) const override {
    return lib::fail(lib::Error("unexpected GetNamespaces"));
  }
  lib::Result<keldra::APICreateNamespaceResponse> CreateNamespace(const lib::Context&, const std::string&,
                                                                  const std::string&,
                                                                  const std::string&) const override {
    return lib::fail(lib::Error("unexpected CreateNamespace"));
  }
  lib::Result<keldra::APINoOpResponse> DropNamespace(const lib::Context&, const std::string&, const std::string&,
                                                     const std::string&) const override {
    return lib::fail(lib::Error("unexpected DropNamespace"));
  }
  lib::Result<keldra::APIGetTablesResponse> GetTables(const lib::Context&, const std::string&, const std::string&,
                                                      int64_t, const std::string&) const override {
    return lib::fail(lib::Error("unexpected GetTables"));
  }
  lib::Result<keldra::APIGetTableResponse> GetTable(const lib::Context&, const std::string&,
                                                    const std::string&) const override {
    return lib::fail(lib::Error("unexpected GetTable"));
  }
  lib::Result<keldra::APIDropTableResponse> DropTable(const lib::Context&, const std::string&, const std::string&,
                                                      const std::string&) const override {
    return lib::fail(lib::Error("unexpected DropTable"));
  }
  // The bool stands between the third and fourth strings. A string literal converts to bool
  // without an error, so an argument list shifted by one may be reported at another position.
  lib::Result<keldra::APIRevertTableResponse> RevertTable(const lib::Context&, const std::string&, const std::string&,
                                                          const std::string&, bool, const std::string&,
                                                          const std::map<std::string, std::string>&) const override {
    return lib::fail(lib::Error("unexpected RevertTable"));
  }
  // Here the int64_t comes last, after five strings and the map, unlike the other listing calls.
  lib::Result<keldra::APIGetCommitsResponse> GetCommits(const lib::Context&, const std::string&, const std::string&,
                                                        const std::string&, const std::string&, const std::string&,
                                                        const std::map<std::string, std::string>&,
                                                        int64_t) const override {
    return lib::fail(lib::Error("unexpected GetCommits"));
  }
  // If CatalogClient gains another pure virtual operation, it needs a stub in this class too, or
  // tests that don't override it can't create their clients.
  lib::Result<keldra::APIGetJobSnapshotResponse> GetJobSnapshot(const lib::Context&,
                                                                const std::string&) const override {
    return lib::fail(lib::Error("unexpected GetJobSnapshot"));
  }
};

}  // namespace testing_support
