// Runs the built keldra binary as a user would: a temporary HOME, a clean
// environment, optional standard input, and standard output either a pipe or
// a pseudo-terminal. Fakes of the services run in the test process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra::e2e {

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// What a child has written to an output so far, for a `during` callback
// that must wait until something is on the screen or in the log.
class OutputWatch {
 public:
  void append(std::string_view s);
  // Whether `needle` appeared within `timeout`.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string seen_;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to the clean environment
  std::string stdin_data;
  bool tty = false;  // standard output is a pseudo-terminal
  std::string cwd;
  std::chrono::milliseconds timeout{60000};  // hang guard: the child is killed after this
  // Runs on a thread of its own while the child runs (to send it signals,
  // for instance); joined before the child is reaped, so its pid stays valid.
  std::function<void(int pid)> during;
  // Standard output is a pipe whose reader goes away after this many bytes
  // (as "| head -c N" does); output after that is left unread.
  std::optional<size_t> stdout_reader_quits_after;
  // RLIMIT_FSIZE of the child in bytes (as "ulimit -f" sets it), with
  // SIGXFSZ ignored so a write past it fails with EFBIG.
  std::optional<unsigned long> file_size_limit;
  // The child runs without the capabilities that let root ignore file modes,
  // so a folder's or file's mode binds as it does for an ordinary user.
  bool honour_file_modes = false;
  // See standard output and standard error as they arrive.
  std::shared_ptr<OutputWatch> stdout_watch;
  std::shared_ptr<OutputWatch> stderr_watch;
};

// A temporary directory removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory (creating parents), with the mode.
  void write(const std::string& rel, const std::string& content, int mode = 0644) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  int mode(const std::string& rel) const;

 private:
  std::string path_;
};

// A user's machine: a HOME of its own; run() executes keldra there.
class Machine {
 public:
  Machine();
  const TempDir& home() const { return home_; }
  // Writes ~/.keldra/config.yml.
  void config(const std::string& yaml) const;
  std::string config() const;
  RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) const;
  // Environment given to every run of this machine.
  std::map<std::string, std::string> env;

 private:
  TempDir home_;
};

// Path of the keldra binary under test.
const char* keldraBin();

// Replaces the local-time-dependent log prefix "\x1b[2mYYYY-MM-DD hh:mm:ss\x1b[0m " with "TIME ".
std::string maskLogTimes(const std::string& s);

// Runs keldra on the machine as the command tests do: a 30-second hang guard
// and standard error with its log times masked.
RunResult runMasked(const Machine& m, const std::vector<std::string>& args, RunOptions opts = {});

// Log line prefixes once maskLogTimes has replaced the time.
inline const std::string kErr = "TIME \x1b[91mERR\x1b[0m ";
inline const std::string kInf = "TIME \x1b[92mINF\x1b[0m ";
inline const std::string kWrn = "TIME \x1b[93mWRN\x1b[0m ";

// A log attribute as the logger writes it: faint key and "=", then the value.
inline std::string attr(const std::string& key, const std::string& value) {
  return " \x1b[2m" + key + "=\x1b[0m" + value;
}

}  // namespace keldra::e2e
