// Seams for running actions in-process: output collected in memory (or a
// chosen terminal), a fixed or system clock, and either the real service
// clients or a test's own factory.
#pragma once

#include <chrono>

#include "cli/frame/seams.h"
#include "cli/frame/terminal.h"

namespace testing_support {

class FixedClock final : public keldra::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

// Owns everything a Seams refers to.
struct TestSeams {
  explicit TestSeams(const keldra::ClientFactory* factory = nullptr, bool terminal = false)
      : term(terminal), seams{term, clock, factory ? *factory : real, settings} {}

  keldra::MemoryTerminal term;
  keldra::SystemClock clock;
  keldra::Settings settings;
  keldra::ServiceClients real{settings};
  keldra::Seams seams;
};

}  // namespace testing_support
