// Terminal detection and the process-wide colour decision, with the two ways
// the program emits colour: the text-building path (each attribute followed by
// its own reset code: bold/faint 22, colours 0) and the streaming path (always
// "\x1b[0m"). When colour is off both return the text unchanged; this module
// never writes to a stream itself.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace lib::term {

enum Code : int {
  Bold = 1,
  Faint = 2,
  Italic = 3,
  Underline = 4,
  BlinkSlow = 5,
  BlinkRapid = 6,
  ReverseVideo = 7,
  Concealed = 8,
  CrossedOut = 9,
  FgBlack = 30,
  FgRed = 31,
  FgGreen = 32,
  FgYellow = 33,
  FgBlue = 34,
  FgMagenta = 35,
  FgCyan = 36,
  FgWhite = 37,
  FgHiBlack = 90,
  FgHiRed = 91,
  FgHiGreen = 92,
  FgHiYellow = 93,
  FgHiBlue = 94,
  FgHiMagenta = 95,
  FgHiCyan = 96,
  FgHiWhite = 97,
};

bool isTerminal(int fd);

// Decides once from NO_COLOR (non-empty: off), TERM=dumb (off) and whether
// standard output is a terminal. Called at start; tests override it. If
// nothing decided before the first colorEnabled(), that call decides.
void decideColor();
void setColorEnabled(bool on);
bool colorEnabled();

// Text-building path: "\x1b[37;1m" + text + "\x1b[0;22m" for {FgWhite, Bold}.
// Codes appear in the order given.
std::string sprint(std::initializer_list<int> codes, std::string_view text);
// Streaming path: start sequence + text + "\x1b[0m".
std::string stream(std::initializer_list<int> codes, std::string_view text);

}  // namespace lib::term
