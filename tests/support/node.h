// Running the independent implementations of tests/node (apache-arrow,
// DuckDB) from C++ tests: a command's exit status and output, a scratch
// folder, and what is missing when Node or a package is not installed.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support {

struct Process {
  int status = -1;
  std::string out;
};

// Runs `cmd` with the shell; its standard output is collected.
inline Process runCommand(const std::string& cmd) {
  Process r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A folder removed with its content when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kl_test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Empty when node runs and `package` is installed in `node_dir`; otherwise
// what is missing and how to install it.
inline std::string nodeProblem(const std::string& node_dir, const std::string& package) {
  if (runCommand("node --version >/dev/null 2>&1").status != 0)
    return "node is not installed: the cross-checks need Node.js 20 and the packages of tests/node "
           "(scripts/install-deps.sh installs them)";
  if (!std::filesystem::exists(std::filesystem::path(node_dir) / "node_modules" / package / "package.json"))
    return "the " + package + " package is not installed in tests/node: run scripts/install-test-node.sh";
  return {};
}

}  // namespace testing_support
