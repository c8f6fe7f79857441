// Test helpers shared by this module's tests: a temporary directory removed
// with everything in it when the helper goes out of scope.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace keldra::projectmanager::testing {

class TempDir {
 public:
  // mkdtemp fills in the X characters in place, so it needs a writable, NUL-terminated buffer. If
  // it fails, path_ stays empty.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kl-projectmanager-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor; an empty
  // path means no directory was created.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same directory a second time, while the other object may still be
  // using it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  std::string write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    // Directory iteration order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

}  // namespace keldra::projectmanager::testing
