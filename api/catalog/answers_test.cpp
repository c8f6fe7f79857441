/*
 * Checks answers two ways: some go through the client's decoder and are read back member by
 * member, others are compared as exact text, which pins member order, escaping and left-out
 * members.
 */
#include "api/catalog/answers.h"

#include <gtest/gtest.h>

namespace keldra {
namespace {

using lib::json::Json;

// What a service writes, the client's decoder reads back.
TEST(CatalogAnswers, DecodeWithTheClientsEnvelopeRules) {
  APIResponseMetadata meta;
  meta.pagination_token = "next";
  meta.request_id = "r-1";
  meta.username = "alice";
  APIRef ref{"main", "h1", std::nullopt};

  // The hash is h2 in `data` and h1 in `ref`, so mixing the two up would fail the check on the ref
  // below.
  std::string listed = encodeCatalogAnswer(Json::array({toJSON(APIRef{"dev", "h2", std::nullopt})}), toJSON(ref), meta);
  auto l = decodeCatalogResponse<APIGetBranchesResponse>(listed, 200, "APIGetBranchesResponse");
  ASSERT_TRUE(l.has_value()) << l.error().text();
  ASSERT_EQ(l->data.size(), 1u);
  EXPECT_EQ(l->data[0].name, "dev");
  EXPECT_EQ(l->metadata->pagination_token, "next");
  EXPECT_EQ(l->metadata->username, "alice");
  EXPECT_EQ(l->ref->hash, "h1");

  // Null data and ref are left out, not written as null; metadata is always there.
  EXPECT_EQ(encodeCatalogAnswer(nullptr, nullptr, APIResponseMetadata{}), R"({"metadata":{}})");
  // No request_ms or request_ts appears because both are still 0 in meta; the ref's absent
  // metadata is dropped too.
  EXPECT_EQ(encodeCatalogAnswer(nullptr, toJSON(ref), meta),
            R"({"metadata":{"pagination_token":"next","request_id":"r-1","username":"alice"},)"
            R"("ref":{"name":"main","hash":"h1"}})");

  std::string refused = encodeCatalogRefusal({404, "TAG_NOT_FOUND", "tag \"<v1>\" not found"}, meta);
  auto r = decodeCatalogResponse<APINoOpResponse>(refused, 404, "APINoOpResponse");
  // The `error` member makes this a failure, not the 404 passed beside it.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isCatalogAPIErrorType(r.error(), "TAG_NOT_FOUND"));
  EXPECT_EQ(r.error().text(), "tag \"<v1>\" not found");
}

TEST(CatalogAnswers, IcebergErrorsKeepTheirMemberOrder) {
  EXPECT_EQ(encodeIcebergError({409, "AlreadyExistsException", "table \"a.b\" exists"}),
            R"({"error":{"message":"table \"a.b\" exists","type":"AlreadyExistsException","code":409}})");
}

}  // namespace
}  // namespace keldra
