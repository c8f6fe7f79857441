// The structured logger: one coloured text line per record on standard error,
// "TIME LEVEL [SOURCE] MESSAGE key=value...", in the layout of the tint handler
// for Go's slog (faint time, DBG/INF/WRN/ERR tags, quoting of values with
// blanks, '=', quotes or control characters). Thread-safe: one write per line.
// It must never format a record below the threshold, nor split a line.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace lib::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::vector<Attr>;

struct Options {
  Level level = Level::Info;
  bool add_source = false;  // "dir/file.cpp:line" after the level
  // Receives each complete line; default writes to file descriptor 2.
  std::function<void(std::string_view)> sink;
};

// Installs the process-wide logger. Before the first call, an Info-level
// logger without source locations writes to standard error.
void setup(Options opts);
bool enabled(Level level);

void write(Level level, std::string_view msg, const Attrs& attrs,
           std::source_location loc = std::source_location::current());

inline void debug(std::string_view msg, const Attrs& attrs = {},
                  std::source_location loc = std::source_location::current()) {
  write(Level::Debug, msg, attrs, loc);
}
inline void info(std::string_view msg, const Attrs& attrs = {},
                 std::source_location loc = std::source_location::current()) {
  write(Level::Info, msg, attrs, loc);
}
inline void warn(std::string_view msg, const Attrs& attrs = {},
                 std::source_location loc = std::source_location::current()) {
  write(Level::Warn, msg, attrs, loc);
}
inline void error(std::string_view msg, const Attrs& attrs = {},
                  std::source_location loc = std::source_location::current()) {
  write(Level::Error, msg, attrs, loc);
}

// The formatted line (with its final "\n") for a record at a fixed time text;
// exposed for tests.
std::string formatLine(std::string_view time_text, Level level, std::string_view source, std::string_view msg,
                       const Attrs& attrs);

}  // namespace lib::log
