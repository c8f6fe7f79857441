// Helpers of the YAML reader's and writer's tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "lib/yaml/reader.h"

namespace lib::yaml::test {

// The value of `key` in a mapping; a failure and a null node when it is absent.
inline const YamlNode& valueOf(const YamlNodePtr& doc, std::string_view key) {
  for (size_t i = 0; i + 1 < doc->children.size(); i += 2) {
    if (doc->children[i]->value == key) return *doc->children[i + 1];
  }
  static const YamlNode none;
  ADD_FAILURE() << "no key " << key;
  return none;
}

}  // namespace lib::yaml::test
