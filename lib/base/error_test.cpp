/*
 * Gives an error a kind, wraps it once, and checks that kind, code and detail are found through
 * the outer error and that wraps() holds from outer to inner only.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

using lib::Error;

TEST(Error, KindsAndWrapping) {
  Error none;
  EXPECT_FALSE(none);
  Error api = Error("branch exists").withKind("CatalogAPIError", 409, "BRANCH_EXISTS");
  Error wrapped = Error::wrap("create: branch exists", api);
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(wrapped.text(), "create: branch exists");
  EXPECT_TRUE(wrapped.is("CatalogAPIError"));
  EXPECT_EQ(wrapped.find("CatalogAPIError").detail(), "BRANCH_EXISTS");
  EXPECT_EQ(wrapped.find("CatalogAPIError").code(), 409);
  EXPECT_FALSE(wrapped.is("Other"));
  EXPECT_TRUE(wrapped.wraps(api));
  EXPECT_FALSE(api.wraps(wrapped));
}
