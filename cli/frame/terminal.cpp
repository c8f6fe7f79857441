/*
 * Writes command output through stdio and keeps the first error, so a failed write can still be
 * noticed after printing ends.
 */
#include "cli/frame/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace keldra {

void ProcessTerminal::decide() { terminal_ = isatty(STDOUT_FILENO) == 1; }

void ProcessTerminal::write(std::string_view s) {
  if (s.empty()) return;
  wrote_ = true;
  // EIO stands in when errno is 0, since a zero failure_ means success.
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() && failure_ == 0) failure_ = errno ? errno : EIO;
}

void ProcessTerminal::flush() {
  if (std::fflush(stdout) != 0 && failure_ == 0) failure_ = errno ? errno : EIO;
}

}  // namespace keldra
