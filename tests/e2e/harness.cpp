/*
 * Runs the program under test in a throwaway HOME with a freshly built environment and collects
 * its output, errors and exit status. TempDir owns a folder on disk and Machine keeps one as HOME.
 * Machine::run forks, execs, feeds standard input, then polls both outputs until they end. Each
 * chunk goes to the result and, when one is set, to an OutputWatch, whose lock lets a `during`
 * callback on another thread wait for text. That thread is joined before the child is reaped, and
 * runMasked wraps it all for exact comparison of errors.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace keldra::e2e {

const char* keldraBin() { return KELDRA_BIN; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "keldra-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable string, and the name is only final
  // after the call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the process.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content, int mode) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  {
    // The inner block closes the stream, so the content is written before a restrictive mode is
    // applied.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // chmod is not subject to the umask and also corrects the mode of a file that already existed.
  chmod(p.c_str(), mode);
}

// A file that cannot be opened reads as an empty string; use exists() to tell the two apart.
std::string TempDir::read(const std::string& rel) const {
  std::ifstream f(std::filesystem::path(path_) / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TempDir::exists(const std::string& rel) const {
  return std::filesystem::exists(std::filesystem::path(path_) / rel);
}

int TempDir::mode(const std::string& rel) const {
  struct stat st {};
  if (stat((std::filesystem::path(path_) / rel).c_str(), &st) != 0) return -1;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

Machine::Machine() {}

void Machine::config(const std::string& yaml) const { home_.write(".keldra/config.yml", yaml, 0600); }
std::string Machine::config() const { return home_.read(".keldra/config.yml"); }

namespace {

// Does one read of at most 64 KiB, so callers loop. End of file clears *open, as does a real
// error, such as the EIO a Linux pty master gives once its other side is closed. EINTR and EAGAIN
// leave it set for another try.
void drain(int fd, std::string* into, bool* open, OutputWatch* watch = nullptr) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into->append(buf, static_cast<size_t>(n));
    if (watch) watch->append(std::string_view(buf, static_cast<size_t>(n)));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    *open = false;
  }
}

}  // namespace

void OutputWatch::append(std::string_view s) {
  {
    std::lock_guard lock(mu_);
    seen_.append(s);
  }
  cv_.notify_all();
}

bool OutputWatch::waitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Searches all text so far on each wake-up, so a needle split across two reads is found, and so
  // is one that arrived before the call.
  return cv_.wait_for(lock, timeout, [&] { return seen_.find(needle) != std::string::npos; });
}

RunResult Machine::run(const std::vector<std::string>& args, RunOptions opts) const {
  std::map<std::string, std::string> envmap = {
      {"HOME", home_.path()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"TZ", "UTC"},
  };
  // Later assignments win: the defaults, then the machine's environment, then this run's.
  for (const auto& [k, v] : env) envmap[k] = v;
  for (const auto& [k, v] : opts.env) envmap[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : envmap) env_strings.push_back(k + "=" + v);
  // The pointers refer into env_strings, which must be complete first: growing it could move the
  // strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {keldraBin()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2], err_pipe[2], out_pipe[2] = {-1, -1};
  // dup2 copies lose the close-on-exec flag, so the child keeps only descriptors 0 to 2. Otherwise
  // it would hold the write end of its own input and never see end of file.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe");
  int master = -1;
  pid_t pid;
  if (opts.tty) {
    struct winsize ws {};
    ws.ws_col = 200;
    ws.ws_row = 50;
    pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      // Only standard output is the terminal; input and errors stay pipes.
      // No output processing, so "\n" arrives as written.
      struct termios t;
      if (tcgetattr(1, &t) == 0) {
        t.c_oflag &= ~OPOST;
        tcsetattr(1, TCSANOW, &t);
      }
      dup2(in_pipe[0], 0);
      dup2(err_pipe[1], 2);
    }
  } else {
    if (pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
    }
  }
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers the child copied from the test process.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    // As a shell starts a program: a broken pipe kills by default. (This
    // process ignores SIGPIPE, and an ignored signal stays ignored across exec.)
    signal(SIGPIPE, SIG_DFL);
    if (opts.file_size_limit) {
      struct rlimit lim = {*opts.file_size_limit, *opts.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
      signal(SIGXFSZ, SIG_IGN);
    }
    if (opts.honour_file_modes) {
      // Out of the bounding set, root does not get them back at exec. An
      // ordinary user never had them: the drop failing is fine then.
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::thread controller;
  if (opts.during) controller = std::thread([&opts, pid] { opts.during(pid); });
  auto join_controller = [&controller] {
    if (controller.joinable()) controller.join();
  };
  // The parent's copies of the write ends must go, or the reads below would never reach end of
  // file.
  close(in_pipe[0]);
  close(err_pipe[1]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  int out_fd = opts.tty ? master : out_pipe[0];

  signal(SIGPIPE, SIG_IGN);
  if (!opts.stdin_data.empty()) {
    size_t off = 0;
    while (off < opts.stdin_data.size()) {
      ssize_t n = write(in_pipe[1], opts.stdin_data.data() + off, opts.stdin_data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  close(in_pipe[1]);

  RunResult r;
  bool out_open = true, err_open = true;
  bool out_closed = false;
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool killed = false;
  while (out_open || err_open) {
    // poll skips an entry whose descriptor is -1. The 100 ms limit lets the checks below run while
    // the child is silent.
    pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    int n = poll(fds, 2, 100);
    if (n > 0) {
      if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
        drain(out_fd, &r.out, &out_open, opts.stdout_watch.get());
      if (out_open && opts.stdout_reader_quits_after && r.out.size() >= *opts.stdout_reader_quits_after) {
        close(out_fd);
        out_closed = true;
        out_open = false;
      }
      if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
        drain(err_pipe[0], &r.err, &err_open, opts.stderr_watch.get());
    }
    // Killing does not leave the loop: what is already written is still read until both outputs
    // end.
    if (std::chrono::steady_clock::now() > deadline && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // A pty master may not report EOF until the child is reaped.
    if (opts.tty && out_open) {
      siginfo_t info{};
      // WNOWAIT leaves the child unreaped, so its pid stays reserved until the callback is joined.
      // si_pid stays 0 while the child runs.
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        join_controller();
        int st;
        waitpid(pid, &st, 0);
        pollfd f = {out_fd, POLLIN, 0};
        while (poll(&f, 1, 0) > 0 && out_open) drain(out_fd, &r.out, &out_open, opts.stdout_watch.get());
        out_open = false;
        while (err_open) drain(err_pipe[0], &r.err, &err_open, opts.stderr_watch.get());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        close(out_fd);
        close(err_pipe[0]);
        return r;
      }
    }
  }
  if (!out_closed) close(out_fd);
  close(err_pipe[0]);
  join_controller();
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (killed) r.err += "\n[killed by test harness after timeout]";
  return r;
}

std::string maskLogTimes(const std::string& s) {
  static const std::regex re("\x1b\\[2m\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\x1b\\[0m ");
  return std::regex_replace(s, re, "TIME ");
}

RunResult runMasked(const Machine& m, const std::vector<std::string>& args, RunOptions opts) {
  opts.timeout = std::chrono::seconds(30);
  RunResult r = m.run(args, std::move(opts));
  r.err = maskLogTimes(r.err);
  return r;
}

}  // namespace keldra::e2e
