/*
 * Runs the key pair through a full cycle in a temporary folder: create, reload, encrypt with the
 * public half, decrypt with the private half. It also checks the bearer header comparison.
 * Refusals are compared by their exact text, so rewording an error means changing these tables.
 */
#include "local/secrets/org_keys.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "local/secrets/api_key.h"
#include "local/secrets/test_util.h"

namespace keldra::local {
namespace {

// Gives each test its own new folder, so no test loads a key that another one made.
class OrgKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kl-keys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(OrgKeysTest, MadeOnceKeptOwnerOnlyAndLoadedAgain) {
  auto first = OrgKeys::loadOrCreate(dir_);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/org_private.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE((*first)->publicPem().starts_with("-----BEGIN PUBLIC KEY-----"));
  // Six characters for "local-" and 16 for the hex digits.
  EXPECT_EQ((*first)->keyId().size(), 6u + 16u);
  auto again = OrgKeys::loadOrCreate(dir_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->keyId(), (*first)->keyId());
  EXPECT_EQ((*again)->publicPem(), (*first)->publicPem());
}

TEST_F(OrgKeysTest, DecryptsForTheRightProjectOnly) {
  auto keys = OrgKeys::loadOrCreate(dir_);
  ASSERT_TRUE(keys.has_value());
  // The value holds "=" itself, to show that the cut is made at the one after the project id.
  const std::string cipher = testing::encryptLikeAClient((*keys)->publicPem(), "proj-1=s3cr3t=with=equals");
  auto plain = (*keys)->decrypt(cipher, "proj-1");
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(plain->reveal(), "s3cr3t=with=equals");
  struct Case {
    std::string what, cipher, project, error;
  };
  // "QUJD" is well-formed Base64 but far shorter than an RSA block, so it passes the first check
  // and fails in the decryption.
  const Case cases[] = {
      {"other project", cipher, "proj-2", "the secret was encrypted for another project"},
      {"project prefix only", cipher, "proj", "the secret was encrypted for another project"},
      {"not base64", "not*base64", "proj-1", "the secret is not valid Base64"},
      {"wrong length", "QUJD", "proj-1", "the secret was not encrypted with this install's public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = (*keys)->decrypt(c.cipher, c.project);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    // An error must not carry the secret, even when decryption worked and only the project was
    // wrong.
    EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos);
  }
}

TEST(ApiKeyTest, OnlyTheExactBearerFormMatches) {
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {{"Bearer k1", true},   {"Bearer k2", false}, {"bearer k1", false}, {"Bearer  k1", false},
                        {"Bearer k1 ", false}, {"k1", false},        {"", false},          {"Bearer ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(bearerMatches(c.header, "k1"), c.ok);
  }
  // Without the empty-key check this header would equal the prefix plus the key.
  EXPECT_FALSE(bearerMatches("Bearer ", ""));
}

}  // namespace
}  // namespace keldra::local
