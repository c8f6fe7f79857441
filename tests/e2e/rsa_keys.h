// A throwaway RSA key pair for tests that check secret encryption end to end.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

namespace keldra::e2e {

// Generates a fresh RSA key in memory, hands out its public half as PEM, and decrypts what others
// encrypted with it. The object owns the key and frees it in the destructor, so copying is
// disabled to stop two objects freeing one key.
class TestRsaKey {
 public:
  explicit TestRsaKey(int bits = 2048) { key_ = EVP_RSA_gen(static_cast<unsigned>(bits)); }
  ~TestRsaKey() { EVP_PKEY_free(key_); }
  TestRsaKey(const TestRsaKey&) = delete;
  TestRsaKey& operator=(const TestRsaKey&) = delete;

  std::string publicPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key_);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The BIO owns the buffer behind data, so the bytes are copied out before BIO_free.
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }

  // Decrypts standard Base64 RSA-OAEP(SHA-256) ciphertext; "" on failure.
  std::string decryptBase64(const std::string& b64) const {
    std::vector<unsigned char> ct(b64.size());
    int n =
        EVP_DecodeBlock(ct.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock counts padding as zero bytes: for TQ== it returns 3, pad is 2, and one real
    // byte remains.
    size_t pad = 0;
    if (!b64.empty() && b64.back() == '=') pad = (b64.size() > 1 && b64[b64.size() - 2] == '=') ? 2 : 1;
    ct.resize(static_cast<size_t>(n) - pad);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    std::string out;
    if (EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0) {
      size_t len = 0;
      if (EVP_PKEY_decrypt(ctx, nullptr, &len, ct.data(), ct.size()) > 0) {
        out.resize(len);
        if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, ct.data(), ct.size()) > 0) {
          // The sizing call gave an upper bound; the second call sets len to the real plaintext
          // length.
          out.resize(len);
        } else {
          out.clear();
        }
      }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace keldra::e2e
