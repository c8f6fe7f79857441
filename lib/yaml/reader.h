// Reading YAML: a read-only document tree built from yaml-cpp's event parser,
// with untagged scalars typed as Go's YAML decoder types them into untyped
// values. Aliases are shared nodes, never copies, and nesting is bounded, so
// hostile documents (deep nesting, alias bombs, self-referencing anchors)
// fail cleanly. Nothing here throws: yaml-cpp exceptions stop at parseYaml.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace lib::yaml {

// Deepest collection nesting accepted, counting levels reached through
// aliases. yaml-cpp itself stops near 500 levels with an unhelpful message, so
// this limit sits below it.
inline constexpr int kMaxYamlDepth = 400;

// The prefix of the standard tags' full form ("tag:yaml.org,2002:str").
inline constexpr std::string_view kStdTagPrefix = "tag:yaml.org,2002:";

struct YamlNode;
using YamlNodePtr = std::shared_ptr<const YamlNode>;

struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  // yaml-cpp's tag: "?" for an untagged plain scalar or collection, "!" for an
  // untagged quoted or block scalar, otherwise the full tag
  // ("tag:yaml.org,2002:str", "!local"). Empty for nulls.
  std::string tag;
  std::string value;   // scalar text as parsed
  std::string anchor;  // anchor name as written, empty when none
  int line = 0;        // 1-based line where the node begins
  int height = 0;      // collection levels from this node down, through aliases
  // Sequence items, or mapping keys and values alternating.
  std::vector<YamlNodePtr> children;

  bool isMapping() const { return kind == Kind::Mapping; }
  bool isSequence() const { return kind == Kind::Sequence; }
  bool isScalar() const { return kind == Kind::Scalar; }
  bool isNull() const { return kind == Kind::Null; }
};

// Parses the first document of the text. A text without any document gives a
// null pointer. Errors read "yaml: line N: <reason>".
lib::Result<YamlNodePtr> parseYaml(std::string_view text);

// A scalar decoded into an untyped value.
struct YamlScalar {
  enum class Kind { Null, Bool, Int, Uint, Float, String };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
};

// Types a plain scalar's text: integers (decimal, 0x, 0o, 0b, leading-0
// octal, underscores ignored; beyond int64 as unsigned, beyond that as a
// float), floats (decimal or exponent forms, .inf/-.inf/.nan), the booleans
// true/True/TRUE/false/False/FALSE, the nulls ~/null/Null/NULL/empty; anything
// else is text.
YamlScalar resolvePlainScalar(std::string_view text);
// Types a scalar or null node, honouring quoting and explicit standard tags;
// fails when an explicit tag contradicts the text ("!!int abc").
lib::Result<YamlScalar> resolveScalar(const YamlNode& node);

// The decoded kind's name as the original decoder's %T printed it: "int",
// "uint64", "float64", "bool", "string", "<nil>", "[]interface {}",
// "map[string]interface {}" or "map[interface {}]interface {}".
std::string yamlKindName(const YamlScalar& v);
std::string yamlKindName(const YamlNode& node);

// The short tag of a node for messages: "!!str", "!!int", "!!seq", "!!map"...
std::string yamlShortTag(const YamlNode& node);

// True for a mapping key that merges another mapping ("<<").
bool isMergeKey(const YamlNode& key);

}  // namespace lib::yaml
