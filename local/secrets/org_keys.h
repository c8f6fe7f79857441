// The local organisation's key pair for secret parameters: an RSA key made
// at first start and kept in the data folder (private half owner-only), the
// public half handed to clients, which encrypt "project_id=value" with
// RSA-OAEP (SHA-256). Decrypted secrets exist only in memory, wiped after
// use; nothing here logs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace keldra::local {

// A text wiped from memory when it goes away.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.s_.clear(); }
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();
  const std::string& reveal() const { return s_; }

 private:
  std::string s_;
};

class OrgKeys {
 public:
  // Loads the pair from `dir` (org_private.pem, org_public.pem), making it
  // when absent.
  static lib::Result<std::unique_ptr<OrgKeys>> loadOrCreate(const std::string& dir);
  ~OrgKeys();

  // The PEM "PUBLIC KEY" block clients encrypt with.
  const std::string& publicPem() const { return publicPem_; }
  // Names the key in parameters ("local-" and 16 hex digits of its hash).
  const std::string& keyId() const { return keyId_; }

  // Decrypts a Base64 ciphertext made for `projectId`: the plain text must
  // read "<projectId>=<value>"; the value is returned. Failure texts never
  // contain the value.
  lib::Result<SecretText> decrypt(std::string_view base64, std::string_view projectId) const;

 private:
  OrgKeys() = default;
  struct Key;
  std::unique_ptr<Key> key_;
  std::string publicPem_;
  std::string keyId_;
};

}  // namespace keldra::local
