// A small dynamically typed value used by the Go-style formatter and the
// structured logger: the handful of kinds the program ever prints. Conversions
// are implicit so call sites read like `format("%s=%d", name, 3)`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace lib {

class Value;
using ValueList = std::vector<Value>;

class Value {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Error, StringList, StringMap, List, Duration };

  Value() = default;  // nil
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>) Value(T i)
      : v_(static_cast<int64_t>(i)), type_(signedTypeName<T>()) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Value(T u)
      : v_(static_cast<uint64_t>(u)), type_(unsignedTypeName<T>()) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)), type_("float32") {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const Error& e) : v_(e) {}
  Value(std::vector<std::string> l) : v_(std::move(l)) {}
  Value(std::map<std::string, std::string> m) : v_(std::move(m)) {}
  Value(ValueList l) : v_(std::make_shared<ValueList>(std::move(l))) {}
  Value(std::chrono::nanoseconds d) : v_(d) {}
  // Any other duration (seconds, milliseconds...) prints as a Go duration too.
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  // An absent optional text is nil, a present one its text.
  Value(const std::optional<std::string>& o) {
    if (o) v_ = *o;
  }

  // The same value reported by %T under another type name ("float64", "[]interface {}").
  Value typed(std::string go_type) const {
    Value c = *this;
    c.type_ = std::move(go_type);
    return c;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNil() const { return kind() == Kind::Nil; }
  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  uint64_t asUint() const { return std::get<uint64_t>(v_); }
  double asFloat() const { return std::get<double>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Error& asError() const { return std::get<Error>(v_); }
  const std::vector<std::string>& asStringList() const { return std::get<std::vector<std::string>>(v_); }
  const std::map<std::string, std::string>& asStringMap() const {
    return std::get<std::map<std::string, std::string>>(v_);
  }
  const ValueList& asList() const { return *std::get<std::shared_ptr<ValueList>>(v_); }
  std::chrono::nanoseconds asDuration() const { return std::get<std::chrono::nanoseconds>(v_); }

  // Go's name of the type, as %T prints it.
  std::string type_name() const;

 private:
  template <class T>
  static const char* signedTypeName() {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else if constexpr (sizeof(T) == 4)
      return "int32";
    else
      return "int64";
  }
  template <class T>
  static const char* unsignedTypeName() {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else if constexpr (sizeof(T) == 4)
      return "uint32";
    else
      return "uint64";
  }

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Error, std::vector<std::string>,
               std::map<std::string, std::string>, std::shared_ptr<ValueList>, std::chrono::nanoseconds>
      v_;
  std::string type_;
};

}  // namespace lib
