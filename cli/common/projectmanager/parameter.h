// Typed pipeline parameters: the declaration record kept in the project file,
// conversions from command-line text to typed defaults, the vault-URI rule and
// secret encryption with the organisation's RSA public key. A secret's plain
// text is never stored, logged or put in an error: only its ciphertext is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/error.h"

namespace keldra::projectmanager {

// The declared type of a parameter, as written in the file ("int", "float",
// "bool", "str", "secret" or "vault"); any other text is kept and reported
// when a value is set or sent.
using ParameterType = std::string;
inline constexpr std::string_view kTypeInt = "int";
inline constexpr std::string_view kTypeFloat = "float";
inline constexpr std::string_view kTypeBool = "bool";
inline constexpr std::string_view kTypeStr = "str";
inline constexpr std::string_view kTypeSecret = "secret";
inline constexpr std::string_view kTypeVault = "vault";

// Error kinds callers can test with lib::Error::is().
inline constexpr std::string_view kParameterUnmarshalTypeError = "ParameterUnmarshalTypeError";
inline constexpr std::string_view kParameterCastToTypeError = "ParameterCastToTypeError";
inline constexpr std::string_view kParameterCastFromTypeError = "ParameterCastFromTypeError";

// "parameter of type %q at line %d expects a %s value, got %T"; `found_kind`
// is the decoded value's kind name ("float64", "string", "[]interface {}").
lib::Error ParameterUnmarshalTypeError(int line, std::string_view type, std::string_view expected,
                                       std::string_view found_kind);
// "cannot cast parameter type %q into %s"
lib::Error ParameterCastToTypeError(std::string_view type, std::string_view target);
// "invalid %s value for parameter %q: got %q"
lib::Error ParameterCastFromTypeError(std::string_view expected, std::string_view name, std::string_view value);

// A typed default: int64 for "int", double for "float", bool for "bool", text
// for "str", "vault" (normalised URI) and "secret" (Base64 ciphertext).
using ParameterValue = std::variant<int64_t, double, bool, std::string>;

// The organisation's secret-encryption details: the key identifier stored
// beside each encrypted default, and the PEM-encoded PKIX RSA public key.
struct EncryptionDetails {
  std::string KeyID;
  std::string PublicKey;
};

// Trims the name and checks it: non-empty, without blanks, tabs, newlines or dots.
lib::Result<std::string> GetValidParameterName(std::string_view name);

struct Parameter {
  ParameterType Type;
  std::optional<ParameterValue> Default;
  std::optional<std::string> Description;
  std::optional<bool> Required;
  std::optional<std::string> Key;

  // A declaration written with nothing under its name ("name:" or "name: null")
  // holds no member at all; run resolution skips it and it is saved as null.
  bool IsEmptyDefinition() const;

  bool GetRequired() const;
  void SetAsRequired();
  void SetAsOptional();
  // Trimmed; nothing or an empty result removes the description.
  void SetDescription(std::optional<std::string_view> description);
  std::string GetDescrption() const;

  // The default as plain text ("<nil>" when absent); masked for secrets.
  std::string GetPrintableDefaultValue() const;

  // The typed default, or nothing when unset; the type must match the accessor
  // ("str"/"secret"/"vault" for text, "int", "float", "bool"), else
  // ParameterCastToTypeError.
  lib::Result<std::optional<std::string>> GetDefaultValueAsString() const;
  lib::Result<std::optional<int64_t>> GetDefaultValueAsInt64() const;
  lib::Result<std::optional<double>> GetDefaultValueAsFloat64() const;
  lib::Result<std::optional<bool>> GetDefaultValueAsBool() const;

  // Sets the default from text according to the type (no type means "str").
  // A "secret" is encrypted for the project with `encryption` and its key
  // identifier stored in Key. On failure the parameter has no default.
  lib::Error SetDefaultValueFromString(std::string_view name, std::string_view text, std::string_view project_id,
                                       const std::optional<EncryptionDetails>& encryption);
};

// Conversions from text, each failing with ParameterCastFromTypeError naming
// the type, the parameter and the text.
lib::Result<int64_t> castDefaultParameterStringToInt64(std::string_view name, std::string_view text);
// Decimal, exponent and hexadecimal forms; infinities and NaN are refused.
lib::Result<double> castDefaultParameterStringToFloat64(std::string_view name, std::string_view text);
// true/1/yes/on and false/0/no/off, in any letter case.
lib::Result<bool> castDefaultParameterStringToBool(std::string_view name, std::string_view text);
lib::Result<std::string> castDefaultParameterStringToVault(std::string_view name, std::string_view text);
// Encrypts "<project id>=<value>" with RSA-OAEP (SHA-256) under the PEM public
// key and returns the standard Base64 of the ciphertext; each call differs.
lib::Result<std::string> castDefaultParameterStringToSecret(std::string_view name, std::string_view value,
                                                            std::string_view project_id,
                                                            std::string_view public_key_pem);

// Checks a vault URI ("scheme://key") and returns its normalised form.
lib::Result<std::string> validateVaultParameter(std::string_view text);

}  // namespace keldra::projectmanager
