// keldra-local's look at SQL (model dependencies, a query's catalog tables)
// on hostile text. Tokens lie inside the text, in order, and are the text
// they claim; table references are ordered, disjoint spans of the text (an
// empty quoted name included: it names no table the catalog can hold), and
// rewriting them to other names leaves as many references as before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "local/runner/sql_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string sql(reinterpret_cast<const char*>(data), size);
  size_t last = 0;
  for (const auto& t : keldra::local::tokenize(sql)) {
    if (t.begin < last || t.end <= t.begin || t.end > sql.size()) std::abort();
    if (t.text != std::string_view(sql).substr(t.begin, t.end - t.begin)) std::abort();
    last = t.end;
  }
  auto refs = keldra::local::tableRefs(sql);
  std::vector<std::pair<keldra::local::TableRef, std::string>> rewrite;
  last = 0;
  for (const auto& r : refs) {
    if (r.begin < last || r.end <= r.begin || r.end > sql.size()) std::abort();
    last = r.end;
    rewrite.emplace_back(r, "\"ns\".\"t\"");
    (void)keldra::local::sameName(r.name, r.ns);
  }
  std::string rewritten = keldra::local::replaceSpans(sql, rewrite);
  if (keldra::local::tableRefs(rewritten).size() != refs.size()) std::abort();
  return 0;
}
