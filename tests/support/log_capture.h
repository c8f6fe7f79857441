// Captures the structured logger's lines for in-process tests, with the
// local-time prefix replaced by "TIME ", and puts the default logger back
// when it goes away.
#pragma once

#include <mutex>
#include <regex>
#include <string>

#include "lib/log/log.h"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(lib::log::Level level = lib::log::Level::Debug) {
    lib::log::Options opts;
    opts.level = level;
    opts.sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    };
    lib::log::setup(std::move(opts));
  }
  ~LogCapture() { lib::log::setup({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    static const std::regex time("\x1b\\[2m\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\x1b\\[0m ");
    std::lock_guard lock(mu_);
    return std::regex_replace(text_, time, "TIME ");
  }
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace testing_support
