#include "local/store/matcher.h"

namespace keldra::local {

namespace {

// Patterns longer than this are matched as plain text: compiling them could
// take memory out of proportion to any useful filter.
constexpr size_t kMaxPattern = 512;

}  // namespace

Matcher::Matcher(std::string_view pattern) : pattern_(pattern) {
  if (pattern_.empty() || pattern_.size() > kMaxPattern || pattern_.find('\0') != std::string::npos) return;
  compiled_ = regcomp(&re_, pattern_.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
}

Matcher::~Matcher() {
  if (compiled_) regfree(&re_);
}

bool Matcher::matches(std::string_view text) const {
  if (pattern_.empty()) return true;
  if (!compiled_) return text.find(pattern_) != std::string_view::npos;
  std::string s(text);
  return regexec(&re_, s.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace keldra::local
