#include "lib/term/color.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace lib::term {

namespace {

// -1: nothing decided yet; 0: off; 1: on.
std::atomic<int> g_color{-1};

bool decideFromEnvironment() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isTerminal(STDOUT_FILENO);
}

// Each attribute is undone by its own code so that nested colouring keeps the
// outer attributes; plain colours have no reset of their own and use 0.
int resetCode(int code) {
  switch (code) {
    case Bold:
    case Faint:
      return 22;
    case Italic:
      return 23;
    case Underline:
      return 24;
    case BlinkSlow:
    case BlinkRapid:
      return 25;
    case ReverseVideo:
      return 27;
    case Concealed:
      return 28;
    case CrossedOut:
      return 29;
    default:
      return 0;
  }
}

void appendSequence(std::string& out, std::initializer_list<int> codes, bool reset) {
  out += "\x1b[";
  bool first = true;
  for (int c : codes) {
    if (!first) out += ';';
    first = false;
    out += std::to_string(reset ? resetCode(c) : c);
  }
  out += 'm';
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

void decideColor() { g_color.store(decideFromEnvironment() ? 1 : 0); }

void setColorEnabled(bool on) { g_color.store(on ? 1 : 0); }

bool colorEnabled() {
  int v = g_color.load();
  if (v < 0) {
    int decided = decideFromEnvironment() ? 1 : 0;
    // A concurrent explicit decision wins over this lazy one.
    g_color.compare_exchange_strong(v, decided);
    return g_color.load() == 1;
  }
  return v == 1;
}

std::string sprint(std::initializer_list<int> codes, std::string_view text) {
  if (!colorEnabled()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  appendSequence(out, codes, false);
  out += text;
  appendSequence(out, codes, true);
  return out;
}

std::string stream(std::initializer_list<int> codes, std::string_view text) {
  if (!colorEnabled()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  appendSequence(out, codes, false);
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace lib::term
