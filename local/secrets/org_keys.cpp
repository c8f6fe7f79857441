/*
 * Loads or makes an RSA key pair and uses its private half to decrypt secrets that clients bound
 * to a project. The private PEM file is the source of truth: the public PEM, its file and the key
 * id are derived from it at each load. Buffers that hold the private PEM text or a decrypted value
 * are overwritten before they are released.
 */
#include "local/secrets/org_keys.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <vector>

#include "lib/base/format.h"
#include "lib/fs/fs.h"

namespace keldra::local {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Copies the bytes out, because the memory belongs to the BIO and goes away with it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Wipes a buffer however the caller leaves.
struct Wiped {
  std::vector<unsigned char> bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Allows "=" in the last two places only. The length must be a multiple of four, which decrypt
// relies on when it sizes its buffer.
bool isBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= s.size());
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Wipes the old text before taking the new one. The source is cleared explicitly because a
// moved-from string has no guaranteed content.
SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
    s_ = std::move(o.s_);
    o.s_.clear();
  }
  return *this;
}

SecretText::~SecretText() {
  if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
}

// Defined here so that the header needs no OpenSSL types; EVP_PKEY_free accepts null, so a key
// that failed to load can be destroyed too.
struct OrgKeys::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

// Must stay in this file: unique_ptr can delete Key only where the type is complete.
OrgKeys::~OrgKeys() = default;

lib::Result<std::unique_ptr<OrgKeys>> OrgKeys::loadOrCreate(const std::string& dir) {
  const std::string privPath = dir + "/org_private.pem";
  const std::string pubPath = dir + "/org_public.pem";
  std::unique_ptr<OrgKeys> keys(new OrgKeys());
  keys->key_ = std::make_unique<Key>();
  if (lib::fs::pathExists(privPath)) {
    auto pem = lib::fs::readFile(privPath, {.maxBytes = 64 << 10, .regularOnly = true});
    if (!pem) return lib::fail(pem.error());
    BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
    keys->key_->pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    // Wiped before the parse result is looked at, so the failure path is covered too.
    OPENSSL_cleanse(pem->data(), pem->size());
    if (keys->key_->pkey == nullptr || EVP_PKEY_get_base_id(keys->key_->pkey) != EVP_PKEY_RSA) {
      ERR_clear_error();
      // An unusable file is reported and left in place; overwriting it would make every secret
      // encrypted for the old key unreadable.
      return lib::fail(lib::errorf("%s is not an RSA private key; move it away to make a new key pair", privPath));
    }
  } else {
    keys->key_->pkey = EVP_RSA_gen(2048);
    if (keys->key_->pkey == nullptr) {
      ERR_clear_error();
      return lib::fail(lib::Error("cannot generate the organisation's RSA key"));
    }
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (PEM_write_bio_PrivateKey(bio.get(), keys->key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      ERR_clear_error();
      return lib::fail(lib::Error("cannot encode the organisation's RSA key"));
    }
    std::string pem = bioText(bio.get());
    lib::Error e = lib::fs::writeFileAtomic(privPath, pem, {.mode = 0600, .keepMode = false});
    OPENSSL_cleanse(pem.data(), pem.size());
    // The write error is checked after the wipe, so the PEM text is cleared either way.
    if (e) return lib::fail(e);
  }
  BioPtr pub(BIO_new(BIO_s_mem()), &BIO_free);
  if (PEM_write_bio_PUBKEY(pub.get(), keys->key_->pkey) != 1) {
    ERR_clear_error();
    return lib::fail(lib::Error("cannot encode the organisation's public key"));
  }
  keys->publicPem_ = bioText(pub.get());
  // Rewritten at every load, so the public file follows the private key even if it was lost or
  // changed.
  if (lib::Error e = lib::fs::writeFileAtomic(pubPath, keys->publicPem_, {.mode = 0644})) return lib::fail(e);

  unsigned char* der = nullptr;
  // With a null pointer, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
  int n = i2d_PUBKEY(keys->key_->pkey, &der);
  if (n <= 0) return lib::fail(lib::Error("cannot encode the organisation's public key"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  EVP_Digest(der, static_cast<size_t>(n), digest, &dn, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  static constexpr char kHex[] = "0123456789abcdef";
  keys->keyId_ = "local-";
  // Eight digest bytes give the 16 hex digits; a byte 0xA3 becomes "a3".
  for (unsigned int i = 0; i < 8 && i < dn; ++i) {
    keys->keyId_ += kHex[digest[i] >> 4];
    keys->keyId_ += kHex[digest[i] & 15];
  }
  return keys;
}

lib::Result<SecretText> OrgKeys::decrypt(std::string_view base64, std::string_view projectId) const {
  if (!isBase64(base64) || base64.size() > 4096) return lib::fail(lib::Error("the secret is not valid Base64"));
  std::vector<unsigned char> cipher(base64.size() / 4 * 3);
  int n = EVP_DecodeBlock(cipher.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                          static_cast<int>(base64.size()));
  if (n < 0) return lib::fail(lib::Error("the secret is not valid Base64"));
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here. A 256-byte
  // ciphertext is 344 characters ending in "==": 258 decoded bytes, less 2.
  size_t len = static_cast<size_t>(n);
  if (base64.ends_with("==")) {
    len -= 2;
  } else if (base64.ends_with("=")) {
    len -= 1;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_->pkey, nullptr), &EVP_PKEY_CTX_free);
  size_t outLen = 0;
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, cipher.data(), len) == 1;
  Wiped plain;
  if (ok) {
    plain.bytes.resize(outLen);
    ok = EVP_PKEY_decrypt(ctx.get(), plain.bytes.data(), &outLen, cipher.data(), len) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return lib::fail(lib::Error("the secret was not encrypted with this install's public key"));
  }
  std::string_view text(reinterpret_cast<const char*>(plain.bytes.data()), outLen);
  // The "=" test stops one id from matching a longer one: "proj" against "proj-1=v" finds "-" at
  // index 4. The length test comes first so that this index exists. Later "=" characters belong to
  // the value.
  if (text.size() <= projectId.size() || !text.starts_with(projectId) || text[projectId.size()] != '=') {
    return lib::fail(lib::Error("the secret was encrypted for another project"));
  }
  return SecretText(std::string(text.substr(projectId.size() + 1)));
}

}  // namespace keldra::local
