/*
 * Rewrites paths as lists of slash-separated elements. clean() keeps a stack of elements and joins
 * it back into text; join() glues its two parts with a slash and leaves the tidying to clean();
 * rel() cleans both paths first, so that it can compare them element by element, and drops their
 * common prefix.
 */
#include "lib/base/filepath.h"

#include <vector>

namespace lib::filepath {
namespace {

// The views point into the caller's text, which must outlive them; rel() keeps b and t as locals
// for this. "." and "/" have no elements, and the input must not be empty because front() is read.
std::vector<std::string_view> elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  if (cleaned == "." || cleaned == "/") return out;
  if (cleaned.front() == '/') cleaned.remove_prefix(1);
  for (size_t i = 0; i <= cleaned.size();) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    out.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." already on the stack can't be undone, so "../.." keeps both. With nothing to pop, a
      // rooted path drops the ".." and "/.." stays "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return clean(s);
}

Result<std::string> rel(std::string_view base, std::string_view target) {
  const std::string b = clean(base), t = clean(target);
  if (b == t) return std::string(".");
  auto refuse = [&] {
    return fail(Error("Rel: can't make " + std::string(target) + " relative to " + std::string(base)));
  };
  if ((b.front() == '/') != (t.front() == '/')) return refuse();
  const auto be = elements(b), te = elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // What is left of the base must be climbed with "..", which says nothing
  // about a base element that is itself "..".
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return refuse();
  }
  std::string out;
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out;
}

}  // namespace lib::filepath
