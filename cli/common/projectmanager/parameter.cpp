/*
 * Validates pipeline parameters and converts their default values between command-line text and
 * typed storage. SetDefaultValueFromString picks a cast function by the parameter's Type and
 * stores the result in Default; the typed getters check Type first and then the kind of value
 * actually held. The error builders at the top attach an identifying type string to their
 * messages, so callers can tell the failures apart without parsing text.
 */
#include "cli/common/projectmanager/parameter.h"

#include <cmath>

#include "lib/base/float_format.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace keldra::projectmanager {

lib::Error ParameterUnmarshalTypeError(int line, std::string_view type, std::string_view expected,
                                       std::string_view found_kind) {
  return lib::Error(
      lib::format("parameter of type %q at line %d expects a %s value, got %s", type, line, expected, found_kind),
      std::string(kParameterUnmarshalTypeError));
}

lib::Error ParameterCastToTypeError(std::string_view type, std::string_view target) {
  return lib::Error(lib::format("cannot cast parameter type %q into %s", type, target),
                    std::string(kParameterCastToTypeError));
}

lib::Error ParameterCastFromTypeError(std::string_view expected, std::string_view name, std::string_view value) {
  return lib::Error(lib::format("invalid %s value for parameter %q: got %q", expected, name, value),
                    std::string(kParameterCastFromTypeError));
}

// Blanks around the name are dropped, while a space, tab, newline or dot inside it is refused: "
// day " becomes "day", but "a.b" fails. Callers should use the returned name, not the one they
// passed in.
lib::Result<std::string> GetValidParameterName(std::string_view name) {
  std::string_view trimmed = lib::trimSpace(name);
  if (trimmed.empty()) return lib::fail(lib::Error("parameter name cannot be an empty string"));
  if (trimmed.find_first_of(" \t\n.") != std::string_view::npos) {
    return lib::fail(lib::Error(lib::format("parameter name cannot contain whitespaces or dots: %q", trimmed)));
  }
  return std::string(trimmed);
}

// An explicit Required of false still counts as content here, because only the presence of the
// value is tested.
bool Parameter::IsEmptyDefinition() const { return Type.empty() && !Default && !Description && !Required && !Key; }

bool Parameter::GetRequired() const { return Required.value_or(false); }
void Parameter::SetAsRequired() { Required = true; }
// Clears the value instead of storing false, so an optional parameter looks the same as one that
// never mentioned the setting.
void Parameter::SetAsOptional() { Required.reset(); }

// A missing description and one of blanks only both end as no description, so an empty string is
// never stored.
void Parameter::SetDescription(std::optional<std::string_view> description) {
  Description.reset();
  if (!description) return;
  std::string_view trimmed = lib::trimSpace(*description);
  if (!trimmed.empty()) Description = std::string(trimmed);
}

std::string Parameter::GetDescrption() const { return Description.value_or(""); }

namespace {

std::string plainText(const std::optional<ParameterValue>& v) {
  if (!v) return "<nil>";
  struct Visitor {
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double f) const { return lib::formatFloat(f, 'g', -1); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, *v);
}

}  // namespace

// Masks secrets only. Above 7 bytes the last four stay visible, so "abcdefgh" prints as "***efgh";
// shorter texts become stars of equal length, since four visible characters would give away most
// of them.
std::string Parameter::GetPrintableDefaultValue() const {
  std::string text = plainText(Default);
  if (Type != kTypeSecret) return text;
  if (text.size() > 7) return "***" + text.substr(text.size() - 4);
  return std::string(text.size(), '*');
}

// There are three outcomes: an error if the type is not text-like, an empty optional if there is
// no default, and otherwise the string. A value whose stored kind contradicts the type is an error
// too, not an absent default.
lib::Result<std::optional<std::string>> Parameter::GetDefaultValueAsString() const {
  if (Type != kTypeStr && Type != kTypeSecret && Type != kTypeVault) {
    return lib::fail(ParameterCastToTypeError(Type, "string"));
  }
  if (!Default) return std::optional<std::string>();
  if (auto* s = std::get_if<std::string>(&*Default)) return std::optional<std::string>(*s);
  return lib::fail(ParameterCastToTypeError(Type, "string"));
}

lib::Result<std::optional<int64_t>> Parameter::GetDefaultValueAsInt64() const {
  if (Type != kTypeInt) return lib::fail(ParameterCastToTypeError(Type, "int"));
  if (!Default) return std::optional<int64_t>();
  if (auto* i = std::get_if<int64_t>(&*Default)) return std::optional<int64_t>(*i);
  return lib::fail(ParameterCastToTypeError(Type, "int"));
}

lib::Result<std::optional<double>> Parameter::GetDefaultValueAsFloat64() const {
  if (Type != kTypeFloat) return lib::fail(ParameterCastToTypeError(Type, "float"));
  if (!Default) return std::optional<double>();
  if (auto* f = std::get_if<double>(&*Default)) return std::optional<double>(*f);
  // A whole number may be stored as an integer even for a float parameter, so it is widened here:
  // 3 is returned as 3.0. The other getters accept exactly one stored kind.
  if (auto* i = std::get_if<int64_t>(&*Default)) return std::optional<double>(static_cast<double>(*i));
  return lib::fail(ParameterCastToTypeError(Type, "float"));
}

lib::Result<std::optional<bool>> Parameter::GetDefaultValueAsBool() const {
  if (Type != kTypeBool) return lib::fail(ParameterCastToTypeError(Type, "bool"));
  if (!Default) return std::optional<bool>();
  if (auto* b = std::get_if<bool>(&*Default)) return std::optional<bool>(*b);
  return lib::fail(ParameterCastToTypeError(Type, "bool"));
}

// An empty type is fixed as str first. The old default is dropped before the conversion, so after
// a failure the parameter has no default rather than an outdated one.
lib::Error Parameter::SetDefaultValueFromString(std::string_view name, std::string_view text,
                                                std::string_view project_id,
                                                const std::optional<EncryptionDetails>& encryption) {
  if (Type.empty()) Type = std::string(kTypeStr);
  Default.reset();
  // Shared by the casts that need nothing beyond name and text: it passes on the error, or moves
  // the value into Default.
  auto store = [&](auto result) -> lib::Error {
    if (!result) return result.error();
    Default = ParameterValue(std::move(*result));
    return {};
  };
  if (Type == kTypeInt) return store(castDefaultParameterStringToInt64(name, text));
  if (Type == kTypeFloat) return store(castDefaultParameterStringToFloat64(name, text));
  if (Type == kTypeBool) return store(castDefaultParameterStringToBool(name, text));
  if (Type == kTypeStr) return store(lib::Result<std::string>(std::string(text)));
  if (Type == kTypeVault) return store(castDefaultParameterStringToVault(name, text));
  if (Type == kTypeSecret) {
    auto encrypted =
        castDefaultParameterStringToSecret(name, text, project_id, encryption ? encryption->PublicKey : "");
    if (!encrypted) return encrypted.error();
    Default = ParameterValue(std::move(*encrypted));
    // The key id is taken from the same details as the public key used for the encryption, so
    // value and key stay matched. It is set only once the encryption has succeeded.
    Key = encryption->KeyID;
    return {};
  }
  return lib::Error(lib::format("unsupported type for parameter %q: %s", name, Type));
}

lib::Result<int64_t> castDefaultParameterStringToInt64(std::string_view name, std::string_view text) {
  auto v = lib::parseInt(text, 10, 64);
  if (!v) return lib::fail(ParameterCastFromTypeError(kTypeInt, name, text));
  return *v;
}

lib::Result<double> castDefaultParameterStringToFloat64(std::string_view name, std::string_view text) {
  auto v = lib::parseFloat(text);
  // A non-finite parameter is never what a pipeline means; refuse inf and NaN.
  if (!v || !std::isfinite(*v)) return lib::fail(ParameterCastFromTypeError(kTypeFloat, name, text));
  return *v;
}

lib::Result<bool> castDefaultParameterStringToBool(std::string_view name, std::string_view text) {
  if (auto v = lib::parseBoolWord(text)) return *v;
  return lib::fail(ParameterCastFromTypeError(kTypeBool, name, text));
}

lib::Result<std::string> castDefaultParameterStringToVault(std::string_view name, std::string_view text) {
  auto v = validateVaultParameter(text);
  // The specific reason from validateVaultParameter is replaced, so a bad vault value reports the
  // parameter's name in the same form as the other casts.
  if (!v) return lib::fail(ParameterCastFromTypeError(kTypeVault, name, text));
  return std::move(*v);
}

namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes above 127
// never match.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

lib::Result<std::string> validateVaultParameter(std::string_view text) {
  std::string_view trimmed = lib::trimSpace(text);
  if (trimmed.empty()) return lib::fail(lib::Error(lib::format("expected a non-empty string, got %q", text)));
  // ^([a-zA-Z0-9][a-zA-Z0-9-+]+)://(.+)$ where "." excludes the newline.
  size_t i = 0;
  bool matches = isAlnum(trimmed[0]);
  if (matches) {
    i = 1;
    while (i < trimmed.size() && (isAlnum(trimmed[i]) || trimmed[i] == '-' || trimmed[i] == '+')) ++i;
    matches = i >= 2 && trimmed.substr(i).starts_with("://") && trimmed.size() > i + 3 &&
              trimmed.substr(i + 3).find('\n') == std::string_view::npos;
  }
  if (!matches) return lib::fail(lib::Error(lib::format("expected a valid uri, got %q", text)));
  std::string_view scheme = lib::trimSpace(trimmed.substr(0, i));
  std::string_view key = lib::trimSpace(trimmed.substr(i + 3));
  if (scheme.empty()) {
    return lib::fail(lib::Error(lib::format("vault protocol cannot be an empty string, got %q", text)));
  }
  if (key.empty()) return lib::fail(lib::Error("vault key cannot be empty"));
  return lib::format("%s://%s", scheme, key);
}

}  // namespace keldra::projectmanager
