// Name and message filters: a POSIX extended regular expression searched
// for in the text, or plain text searched for when the pattern is not a
// valid expression. POSIX matching needs no recursion, so a hostile pattern
// or a long text cannot exhaust the stack.
#pragma once

#include <regex.h>

#include <string>
#include <string_view>

namespace keldra::local {

class Matcher {
 public:
  explicit Matcher(std::string_view pattern);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // An empty pattern matches everything.
  bool matches(std::string_view text) const;

 private:
  std::string pattern_;
  regex_t re_{};
  bool compiled_ = false;
};

}  // namespace keldra::local
