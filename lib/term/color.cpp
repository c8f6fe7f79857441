#include "lib/term/color.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace lib::term {

namespace {

// -1: nothing decided yet; 0: off; 1: on.
std::atomic<int> g_color{-1};

bool decide_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return is_terminal(STDOUT_FILENO);
}

// Each attribute is undone by its own code so that nested colouring keeps the
// outer attributes; plain colours have no reset of their own and use 0.
int reset_code(int code) {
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

void append_sequence(std::string& out, std::initializer_list<int> codes, bool reset) {
  out += "\x1b[";
  bool first = true;
  for (int c : codes) {
    if (!first) out += ';';
    first = false;
    out += std::to_string(reset ? reset_code(c) : c);
  }
  out += 'm';
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

void decide_color() { g_color.store(decide_from_environment() ? 1 : 0); }

void set_color_enabled(bool on) { g_color.store(on ? 1 : 0); }

bool color_enabled() {
  int v = g_color.load();
  if (v < 0) {
    int decided = decide_from_environment() ? 1 : 0;
    // A concurrent explicit decision wins over this lazy one.
    g_color.compare_exchange_strong(v, decided);
    return g_color.load() == 1;
  }
  return v == 1;
}

std::string sprint(std::initializer_list<int> codes, std::string_view text) {
  if (!color_enabled()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  append_sequence(out, codes, false);
  out += text;
  append_sequence(out, codes, true);
  return out;
}

std::string stream(std::initializer_list<int> codes, std::string_view text) {
  if (!color_enabled()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  append_sequence(out, codes, false);
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace lib::term
