// Writing YAML: block style with four-space indentation that reads back as
// the tree it was written from. Text is written plain only when it reads back
// as the same text of the same type; nodes shared through aliases are written
// once with an anchor, so a tree read from a hostile document is never
// expanded.
#pragma once

#include <string>
#include <string_view>

#include "lib/yaml/reader.h"

namespace lib::yaml {

inline constexpr int kYamlIndent = 4;
// A string scalar: plain when it reads back as the same text, else double-quoted.
std::string yamlString(std::string_view s);
// Appends "<indent><key>:" for a string key (the explicit "? " form for very long keys).
void appendYamlKey(std::string& out, int indent, std::string_view key);
// Appends the node as the value following a "key:" written at `indent`:
// " scalar\n", or "\n" and a nested block. Nodes shared through aliases are
// written once with an anchor and referenced afterwards.
void appendYamlValue(std::string& out, const YamlNodePtr& node, int indent);

}  // namespace lib::yaml
