#include "cli/frame/terminal.h"

#include <unistd.h>

#include <cstdio>

namespace keldra {

void ProcessTerminal::decide() { terminal_ = isatty(STDOUT_FILENO) == 1; }

void ProcessTerminal::write(std::string_view s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), stdout);
}

void ProcessTerminal::flush() { std::fflush(stdout); }

}  // namespace keldra
