/*
 * Lexical handling of slash-separated paths. cleanPath gives the normal form that most of the
 * others rely on: joinPath, dirPath and absPath hand their text to it, and relPath passes both
 * arguments through it before comparing them element by element. basePath alone works on the raw
 * text.
 */
#include "lib/fs/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lib/fs/fs.h"

namespace lib::fs {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  // A stack of views into p that ".." pops; no text is copied until out is built.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A kept ".." can't be cancelled by another one: "../.." keeps both, while "a/.." pops a.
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
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string dirPath(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash stays in, so "/a" gives "/"; an empty string would come back from cleanPath as ".".
  return cleanPath(p.substr(0, i + 1));
}

std::string basePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Input made of nothing but slashes has shrunk to a single one here.
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

lib::Result<std::string> absPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  // Given null and 0, getcwd allocates a buffer of the needed size with malloc, so free must
  // release it.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return lib::fail(osError("getwd", "", errno));
  return joinPath(cwd.get(), p);
}

namespace {

std::vector<std::string_view> pathElements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

lib::Result<std::string> relPath(std::string_view base, std::string_view target) {
  // The element lists below are views into these two strings, which must outlive them.
  const std::string b = cleanPath(base), t = cleanPath(target);
  if (b == t) return std::string(".");
  auto refuse = [&] {
    return lib::fail(lib::Error("Rel: can't make " + std::string(target) + " relative to " + std::string(base)));
  };
  // Reading front() needs no check for empty, since cleanPath never returns an empty string.
  if ((b.front() == '/') != (t.front() == '/')) return refuse();
  // "." stands for no element at all.
  auto be = b == "." ? std::vector<std::string_view>{} : pathElements(b);
  auto te = t == "." ? std::vector<std::string_view>{} : pathElements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // What is left of the base must be climbed with "..", which says nothing
  // about a base element that is itself "..".
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return refuse();
  }
  std::string out;
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  // From "/home/u" to "/other/p" nothing is shared: two climbs, then the target's elements, give
  // "../../other/p".
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out;
}

}  // namespace lib::fs
