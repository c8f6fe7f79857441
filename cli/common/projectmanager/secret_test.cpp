/*
 * Exercises secret encryption by round trip: a parameter value is encrypted with the public half
 * of a generated key, then decoded and decrypted with the private half to compare the plain text.
 * The helpers turn a key into PEM, undo the Base64 and decrypt with the same OAEP settings as the
 * code under test. One RSA and one EC key are created per suite and shared by the tests, which
 * only read them. A table of bad inputs then pins down the error texts.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/common/projectmanager/parameter.h"

namespace keldra::projectmanager {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The memory BIO still owns the buffer that data points into, so the text is copied out before the
// BIO is freed on return.
std::string publicPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off by hand. A
// 344-character text decodes to 258 bytes, and its two trailing equals signs bring that down to
// 256. Malformed input gives an empty vector.
std::vector<unsigned char> base64Decode(const std::string& s) {
  std::vector<unsigned char> out(s.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Failures come back as marker strings instead of assertions, so the caller's EXPECT_EQ shows
// which stage went wrong.
std::string decrypt(EVP_PKEY* key, const std::vector<unsigned char>& cipher) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return "<setup failed>";
  }
  // The first call gives an upper bound for the plain text, the second its real length, so the
  // string is shrunk afterwards.
  size_t n = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, cipher.data(), cipher.size()) <= 0) return "<decrypt failed>";
  std::string out(n, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, cipher.data(), cipher.size()) <=
      0) {
    return "<decrypt failed>";
  }
  out.resize(n);
  return out;
}

class SecretTest : public ::testing::Test {
 protected:
  // Runs once for the suite because generating an RSA key is slow.
  static void SetUpTestSuite() {
    // The bit count travels through a variadic argument list, where OpenSSL reads a size_t; a
    // plain int would have the wrong type.
    rsa_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    ec_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(rsa_);
    EVP_PKEY_free(ec_);
  }
  static EVP_PKEY* rsa_;
  static EVP_PKEY* ec_;
};

EVP_PKEY* SecretTest::rsa_ = nullptr;
EVP_PKEY* SecretTest::ec_ = nullptr;

// The value holds an equals sign of its own, which must come through unchanged after the one that
// ends the project id.
TEST_F(SecretTest, EncryptsProjectAndValueForThePrivateKey) {
  ASSERT_NE(rsa_, nullptr);
  std::string pem = publicPem(rsa_);
  auto first = castDefaultParameterStringToSecret("token", "s3cr=t value", "my-project", pem);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 344u) << "Base64 with padding of a 256-byte ciphertext";
  EXPECT_EQ(first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(decrypt(rsa_, base64Decode(*first)), "my-project=s3cr=t value");

  auto second = castDefaultParameterStringToSecret("token", "s3cr=t value", "my-project", pem);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second) << "padding is random";
  EXPECT_EQ(decrypt(rsa_, base64Decode(*second)), "my-project=s3cr=t value");

  // The longest plain text a 2048-bit key takes with this padding is 190 bytes.
  std::string value(190 - std::string("p=").size(), 'v');
  // The limit is 256 - 2 * 32 - 2 = 190 for a 256-byte modulus and SHA-256. The project prefix
  // takes 2 bytes, so the value has 188.
  EXPECT_TRUE(castDefaultParameterStringToSecret("token", value, "p", pem));
}

// Goes through Parameter instead of calling the encryption directly: the key identifier lands in
// Key and the default value becomes ciphertext.
TEST_F(SecretTest, SetDefaultValueFromStringStoresCiphertextAndKeyIdentifier) {
  Parameter p;
  p.Type = "secret";
  EncryptionDetails details{"key-7", publicPem(rsa_)};
  ASSERT_FALSE(p.SetDefaultValueFromString("token", "hunter2", "proj", details));
  EXPECT_EQ(p.Key, "key-7");
  auto stored = p.GetDefaultValueAsString();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(decrypt(rsa_, base64Decode(**stored)), "proj=hunter2");
  // The printable form shows just the last four characters of the stored ciphertext, never of the
  // plain text.
  EXPECT_EQ(p.GetPrintableDefaultValue(), "***" + stored->value().substr(stored->value().size() - 4));
}

TEST_F(SecretTest, ReportsKeyAndEncryptionFailures) {
  std::string rsaPem = publicPem(rsa_);
  // The right key material under a block type other than "PUBLIC KEY".
  std::string pkcs1 = rsaPem;
  std::string from = "PUBLIC KEY-----", to = "RSA PUBLIC KEY-----";
  // Changes both the BEGIN and the END line. The replacement itself contains the search text, so
  // the search must resume after it; otherwise the loop would match the same spot forever.
  for (size_t at = 0; (at = pkcs1.find(from, at)) != std::string::npos; at += to.size())
    pkcs1.replace(at, from.size(), to);

  struct Case {
    std::string name;
    std::string project;
    std::string value;
    std::string pem;
    std::string error;
    // When set, only the start of the message is compared, because the rest is OpenSSL's own
    // wording.
    bool prefix = false;
  };
  // Each row passes the checks that come before the one it targets. The last row has 2 + 189 = 191
  // bytes of plain text, one more than the key can take.
  const Case cases[] = {
      {"no key", "proj", "v", "", "public key not found, cannot encrypt parameter \"token\""},
      {"no project", "", "v", rsaPem, "project.id not set, cannot encrypt parameter \"token\""},
      {"not PEM", "proj", "v", "garbage", "failed to parse public key PEM"},
      {"EC key", "proj", "v", publicPem(ec_), "public key is not an RSA key"},
      {"other block type", "proj", "v", pkcs1,
       "failed to parse public key: PEM block is of type \"RSA PUBLIC KEY\", expected a \"PUBLIC KEY\" block"},
      {"not a key", "proj", "v", "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n",
       "failed to parse public key: invalid PKIX public key: ", true},
      {"too long", "p", std::string(189, 'v'), rsaPem, "failed to encrypt your secret: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = castDefaultParameterStringToSecret("token", c.value, c.project, c.pem);
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.error.size()) << "a cause follows";
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
    // Only the too-long row has a value with this run of letters, so that is the row where this
    // check can catch a leak.
    EXPECT_EQ(r.error().text().find("vvvv"), std::string::npos) << "the value never appears in errors";
  }
}

}  // namespace
}  // namespace keldra::projectmanager
