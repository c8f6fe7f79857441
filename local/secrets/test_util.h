// Test helpers for secrets: encrypting a parameter as clients do.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

namespace keldra::local::testing {

// Encrypts as clients do: RSA-OAEP with SHA-256 over "<project>=<value>", Base64.
inline std::string encryptLikeAClient(const std::string& publicPem, const std::string& plain) {
  BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  // Padding, OAEP digest and MGF1 digest must all equal those set in OrgKeys::decrypt; if one
  // differs, decryption fails.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  size_t n = 0;
  // With a null output this call yields the size of the ciphertext; the second call encrypts.
  EVP_PKEY_encrypt(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  std::vector<unsigned char> out(n);
  EVP_PKEY_encrypt(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  // Base64 takes four characters for every three bytes begun, and EVP_EncodeBlock adds a NUL. For
  // 256 bytes that is 4 * 86 + 1 = 345; the returned length, 344, leaves the NUL out.
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), out.data(), static_cast<int>(n));
  b64.resize(static_cast<size_t>(len));
  return b64;
}

}  // namespace keldra::local::testing
