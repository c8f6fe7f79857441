// Secret encryption with the organisation's public key (OpenSSL 3 EVP).

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/common/projectmanager/parameter.h"
#include "lib/base/format.h"

namespace keldra::projectmanager {

namespace {

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using OpenSslString = std::unique_ptr<char, OpenSslFree>;
using OpenSslBytes = std::unique_ptr<unsigned char, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The reason of the first error OpenSSL queued, its root cause ("data too large for key size"),
// then clears the queue so it does not leak into later calls.
std::string opensslReason(std::string_view fallback) {
  // An empty queue and a code without a registered reason text both end in the fallback, so a null
  // from ERR_reason_error_string never reaches std::string.
  unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : std::string(fallback);
  ERR_clear_error();
  return text;
}

// Wipes the plain text however the encryption ends.
struct Wiped {
  // Size this once, before secret data goes in. Growth could reallocate and leave an old copy on
  // the heap that the destructor cannot wipe.
  std::vector<unsigned char> bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Reads the first PEM block, insists on the PUBLIC KEY type, then decodes its DER body into a key.
// The caller empties the OpenSSL error queue first, so the reason reported here belongs to this
// parse.
lib::Result<PkeyPtr> parsePublicKey(std::string_view pem) {
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to run strlen, so
  // an oversized view must stop before the cast.
  if (pem.size() > static_cast<size_t>(INT_MAX)) return lib::fail(lib::Error("failed to parse public key PEM"));
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return lib::fail(lib::Error("failed to parse public key PEM"));
  char* name_raw = nullptr;
  char* header_raw = nullptr;
  unsigned char* data_raw = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name_raw, &header_raw, &data_raw, &len);
  // Ownership is taken before the result is checked, so every return below frees whatever was
  // allocated.
  OpenSslString name(name_raw);
  OpenSslString header(header_raw);
  OpenSslBytes data(data_raw);
  if (ok != 1) {
    ERR_clear_error();
    return lib::fail(lib::Error("failed to parse public key PEM"));
  }
  if (std::strcmp(name.get(), "PUBLIC KEY") != 0) {
    return lib::fail(lib::errorf(
        "failed to parse public key: %v",
        lib::Error(lib::format("PEM block is of type %q, expected a \"PUBLIC KEY\" block", std::string(name.get())))));
  }
  // d2i_PUBKEY advances the pointer it is given, so it gets a copy; the owner keeps the start of
  // the buffer for freeing and for the end check below.
  const unsigned char* p = data.get();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, len), &EVP_PKEY_free);
  if (!key) {
    return lib::fail(lib::errorf("failed to parse public key: %v",
                                 lib::Error("invalid PKIX public key: " + opensslReason("malformed key data"))));
  }
  // After a good decode p stands just past the key, so any other position than the end of the
  // block means extra bytes.
  if (p != data.get() + len) {
    return lib::fail(lib::errorf("failed to parse public key: %v", lib::Error("trailing data after the public key")));
  }
  return key;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. For 256 bytes that is 4 * 86 + 1 = 345, and the resize below drops the
  // NUL to leave 344.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

// Encrypts project_id, an equals sign and the value as one RSA-OAEP message and returns it in
// Base64. The name is used only in error texts. Missing inputs are rejected before any OpenSSL
// call.
lib::Result<std::string> castDefaultParameterStringToSecret(std::string_view name, std::string_view value,
                                                            std::string_view project_id,
                                                            std::string_view public_key_pem) {
  if (public_key_pem.empty()) {
    return lib::fail(lib::errorf("public key not found, cannot encrypt parameter %q", name));
  }
  if (project_id.empty()) return lib::fail(lib::errorf("project.id not set, cannot encrypt parameter %q", name));
  // Errors left by earlier OpenSSL calls on this thread would otherwise be reported as the cause
  // of a failure here.
  ERR_clear_error();
  auto key = parsePublicKey(public_key_pem);
  if (!key) return lib::fail(key.error());
  if (EVP_PKEY_is_a(key->get(), "RSA") != 1) return lib::fail(lib::Error("public key is not an RSA key"));

  auto encryptFailed = [] {
    return lib::errorf("failed to encrypt your secret: %v", lib::Error(opensslReason("encryption failed")));
  };
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr), &EVP_PKEY_CTX_free);
  // The order matters: the context must be initialised for encryption before padding can be set,
  // and OAEP must be chosen before its digests. Whoever decrypts needs the same SHA-256 choice for
  // both the OAEP and MGF1 digests.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return lib::fail(encryptFailed());
  }

  Wiped plain;
  plain.bytes.resize(project_id.size() + 1 + value.size());
  std::memcpy(plain.bytes.data(), project_id.data(), project_id.size());
  plain.bytes[project_id.size()] = '=';
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!value.empty()) std::memcpy(plain.bytes.data() + project_id.size() + 1, value.data(), value.size());

  // With a null output the call only reports the buffer size needed; the second call encrypts and
  // sets out_len to the bytes written, hence the resize after it.
  size_t out_len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, plain.bytes.data(), plain.bytes.size()) <= 0) {
    return lib::fail(encryptFailed());
  }
  std::vector<unsigned char> cipher(out_len);
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &out_len, plain.bytes.data(), plain.bytes.size()) <= 0) {
    return lib::fail(encryptFailed());
  }
  cipher.resize(out_len);
  return base64(cipher);
}

}  // namespace keldra::projectmanager
