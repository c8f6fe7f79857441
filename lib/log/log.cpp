/*
 * Turns a level, a message and attributes into one coloured text line and hands it to a configured
 * sink or to file descriptor 2. A record is checked against the threshold first, then formatted
 * completely, and the output mutex is taken only for the final hand-over. Settings live in one
 * process-wide state as an immutable snapshot that setup replaces whole, so a thread in the middle
 * of a write keeps using the snapshot it loaded.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "lib/base/duration.h"
#include "lib/base/float_format.h"
#include "lib/base/format.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace lib::log {

namespace {

constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

struct Config {
  Level level = Level::Info;
  bool add_source = false;
  std::function<void(std::string_view)> sink;
};

struct State {
  // Repeats the level of the config so that enabled can test it with one relaxed load, without
  // touching the shared pointer.
  std::atomic<int> level{static_cast<int>(Level::Info)};
  // Points to const and is swapped, not edited: a writer that loaded the old config keeps its sink
  // alive until that write ends.
  std::atomic<std::shared_ptr<const Config>> config{std::make_shared<const Config>()};
  // Serialises output so that lines from several threads never interleave.
  std::mutex out_mu;
};

State& state() {
  // Built on first use, so logging also works from the static initialisers of other files.
  static State s;
  return s;
}

// tint's rule: quote texts that would be ambiguous or invisible in a
// key=value line. ESC is deliberately left alone so coloured values stay
// coloured; backslashes and DEL never force quoting.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || (b < 0x20 && b != 0x1b)) return true;
      ++i;
      continue;
    }
    auto [r, size] = decodeRune(s.substr(i));
    // Bytes that do not decode come back as U+FFFD and force quoting, and so does a genuine U+FFFD
    // in the text.
    if (r == 0xFFFD || isSpace(r) || !isPrint(r)) return true;
    i += size;
  }
  return false;
}

// Quotes like strconv.Quote but gives the \x1b escapes back as raw ESC
// bytes, because colour is always on for this logger.
void appendQuoted(std::string& out, std::string_view s) {
  std::string q = quote(s);
  for (size_t i = 0; i < q.size();) {
    if (q[i] == '\\' && i + 1 < q.size()) {
      // Escapes are consumed whole. For a literal backslash followed by x1b, quote yields two
      // backslashes; the other branch copies both together, so the x1b after them stays plain text
      // and is not taken for ESC.
      if (q.compare(i, 4, "\\x1b") == 0) {
        out += '\x1b';
        i += 4;
      } else {
        out.append(q, i, 2);
        i += 2;
      }
      continue;
    }
    out += q[i++];
  }
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out += s;
  }
}

void appendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      appendText(out, v.asString());
      return;
    case Value::Kind::Int:
      out += std::to_string(v.asInt());
      return;
    case Value::Kind::Uint:
      out += std::to_string(v.asUint());
      return;
    case Value::Kind::Float:
      out += formatFloat(v.asFloat(), 'g', -1, 64);
      return;
    case Value::Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Value::Kind::Duration:
      appendText(out, formatDuration(v.asDuration()));
      return;
    default:
      // Lists, maps, errors and nil are rendered first and quoted afterwards as one text, so a
      // list printed as [a b] is quoted for its blank.
      appendText(out, format("%+v", v));
      return;
  }
}

void appendLevel(std::string& out, Level level) {
  const int l = static_cast<int>(level);
  // Levels between the named ones show their distance from the tag below: 2 gives INF+2, and 12
  // gives ERR+4.
  auto delta = [&](int d) {
    if (d != 0) {
      out += '+';
      out += std::to_string(d);
    }
  };
  if (l < static_cast<int>(Level::Info)) {
    out += "DBG";
    delta(l - static_cast<int>(Level::Debug));
    return;
  }
  std::string_view color, tag;
  int base;
  if (l < static_cast<int>(Level::Warn)) {
    color = "\x1b[92m", tag = "INF", base = static_cast<int>(Level::Info);
  } else if (l < static_cast<int>(Level::Error)) {
    color = "\x1b[93m", tag = "WRN", base = static_cast<int>(Level::Warn);
  } else {
    color = "\x1b[91m", tag = "ERR", base = static_cast<int>(Level::Error);
  }
  out += color;
  out += tag;
  delta(l - base);
  out += kReset;
}

std::string localTimeText() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// "<last directory>/<file>:<line>", as tint shortens Go source paths.
std::string sourceText(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t slash = path.rfind('/');
  std::string_view shown = path;
  if (slash != std::string_view::npos) {
    // With the only slash at index 0, slash - 1 would wrap round and search the whole path again.
    // For x/log/log.cpp, slash is 5 and prev is 1, which leaves log/log.cpp.
    size_t prev = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1);
    shown = prev == std::string_view::npos ? path : path.substr(prev + 1);
  }
  std::string out(shown);
  out += ':';
  out += std::to_string(loc.line());
  return out;
}

void writeStderr(std::string_view s) {
  while (!s.empty()) {
    // The kernel may accept only part of the line, so the loop goes on with the rest. An
    // interrupted call is retried; any other error drops what remains.
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void setup(Options opts) {
  auto cfg = std::make_shared<Config>();
  cfg->level = opts.level;
  cfg->add_source = opts.add_source;
  cfg->sink = std::move(opts.sink);
  State& s = state();
  s.config.store(std::move(cfg));
  s.level.store(static_cast<int>(opts.level));
}

bool enabled(Level level) { return static_cast<int>(level) >= state().level.load(std::memory_order_relaxed); }

std::string formatLine(std::string_view time_text, Level level, std::string_view source, std::string_view msg,
                       const Attrs& attrs) {
  std::string out;
  out.reserve(64 + msg.size() + attrs.size() * 24);
  out += kFaint;
  out += time_text;
  out += kReset;
  out += ' ';
  appendLevel(out, level);
  out += ' ';
  if (!source.empty()) {
    out += kFaint;
    out += source;
    out += kReset;
    out += ' ';
  }
  out += msg;
  out += ' ';
  for (const Attr& a : attrs) {
    // slog drops an attribute that is entirely empty.
    if (a.key.empty() && a.value.isNil()) continue;
    out += kFaint;
    appendText(out, a.key);
    out += '=';
    out += kReset;
    appendValue(out, a.value);
    out += ' ';
  }
  // Each part above ends by adding a blank, so the last character is always a spare one to turn
  // into the newline.
  out.back() = '\n';
  return out;
}

void write(Level level, std::string_view msg, const Attrs& attrs, std::source_location loc) {
  if (!enabled(level)) return;
  State& s = state();
  std::shared_ptr<const Config> cfg = s.config.load();
  // The level and the config are stored separately, and setup may run between the two loads. This
  // second test holds the record to the same snapshot that supplies its sink.
  if (static_cast<int>(level) < static_cast<int>(cfg->level)) return;
  std::string line = formatLine(localTimeText(), level, cfg->add_source ? sourceText(loc) : std::string(), msg, attrs);
  // Formatting is already done, so threads wait only for the output. The sink runs under this
  // mutex, which is not recursive, so it must not log through write.
  std::lock_guard lock(s.out_mu);
  if (cfg->sink) {
    cfg->sink(line);
  } else {
    writeStderr(line);
  }
}

}  // namespace lib::log
