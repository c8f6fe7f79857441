/*
 * Lists the layout names and turns a name into its enum value by casting its index, so
 * kCommitPrettyNames and CommitPretty must keep the same order and length.
 */
#include "cli/common/cliparams/cliparams.h"

#include "lib/base/format.h"

namespace keldra::cliparams {

std::string CommitPrettyList() {
  std::string out;
  for (std::string_view name : kCommitPrettyNames) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

lib::Result<CommitPretty> GetCommitPretty(std::string_view name) {
  for (size_t i = 0; i < kCommitPrettyNames.size(); ++i) {
    if (kCommitPrettyNames[i] == name) return static_cast<CommitPretty>(i);
  }
  return lib::fail(lib::errorf("unsupported pretty type: %q", std::string(name)));
}

}  // namespace keldra::cliparams
