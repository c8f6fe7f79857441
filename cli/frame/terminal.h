// The process's standard output and the terminal decision, made once at start
// and handed to everything that prints. The process form writes through stdio;
// tests hand actions a memory form and decide "terminal or not" themselves.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace keldra {

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Standard output (buffered until flush()).
  virtual void write(std::string_view s) = 0;
  virtual void flush() = 0;
  // True when standard output is a terminal (spinners, line erase).
  virtual bool isTerminal() const = 0;
};

// Standard output of the process; whether it is a terminal is decided when
// this is made.
class ProcessTerminal final : public Terminal {
 public:
  ProcessTerminal() { decide(); }
  // Looks again; the pager replaces standard output with a pipe.
  void decide();
  void write(std::string_view s) override;
  void flush() override;
  bool isTerminal() const override { return terminal_; }

  // The first failed write's errno (0: none), and whether anything was written.
  int failure() const { return failure_; }
  bool wrote() const { return wrote_; }

 private:
  bool terminal_ = false;
  int failure_ = 0;
  bool wrote_ = false;
};

// Collects what is written; for tests.
class MemoryTerminal final : public Terminal {
 public:
  explicit MemoryTerminal(bool terminal = false) : terminal_(terminal) {}
  void write(std::string_view s) override {
    std::lock_guard lock(mu_);
    out_.append(s);
  }
  void flush() override {}
  bool isTerminal() const override { return terminal_; }
  std::string text() const {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  bool terminal_;
  mutable std::mutex mu_;
  std::string out_;
};

}  // namespace keldra
