/*
 * Prefers the type name stored with the value, such as int32 from a sized integer or one given
 * through typed(), and falls back to a fixed name for the variant's kind.
 */
#include "lib/base/value.h"

namespace lib {

std::string Value::type_name() const {
  if (!type_.empty()) return type_;
  switch (kind()) {
    case Kind::Nil: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::Error: return "*errors.errorString";
    case Kind::StringList: return "[]string";
    case Kind::StringMap: return "map[string]string";
    case Kind::List: return "[]interface {}";
    case Kind::Duration: return "time.Duration";
  }
  return "";
}

}  // namespace lib
