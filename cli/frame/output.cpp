/*
 * Carries command output to the terminal, the logger and standard error, and runs the spinners.
 * TTYOutputter writes text straight through its Terminal and gives each spinner a thread and a
 * context of its own, kept as pairs in a list under a mutex. The thread loops in runSpinner until
 * its context ends and then blanks the line it drew.
 */
#include "cli/frame/output.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace keldra {

void StderrWriter::write(std::string_view s) {
  while (!s.empty()) {
    // A write may take only part of the text; the loop drops what was taken and sends the rest.
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard error
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The callback keeps a reference to the terminal, which must outlive this object.
AlignedStdout::AlignedStdout(Terminal& term, int gap) : tw_([&term](std::string_view s) { term.write(s); }, gap) {}

TTYOutputter::~TTYOutputter() {
  std::lock_guard lock(mu_);
  // All contexts are cancelled before any join. A jthread's own stop request would not end
  // runSpinner, which watches only its context, so the join would otherwise last until the
  // caller's context ended.
  for (auto& [ctx, task] : spinners_) ctx.cancel();
  spinners_.clear();  // joins
}

void TTYOutputter::log(lib::log::Level level, std::string_view msg, const lib::log::Attrs& attrs,
                       std::source_location loc) {
  if (!lib::log::enabled(level)) return;
  // The logger keeps escape characters in values raw (for colour), so text
  // from elsewhere is made visible here first.
  lib::log::Attrs safe;
  safe.reserve(attrs.size());
  for (const auto& a : attrs) {
    if (a.value.kind() == lib::Value::Kind::String && lib::term::hasControls(a.value.asString())) {
      safe.push_back({a.key, lib::Value(lib::term::caretNotation(a.value.asString()))});
    } else {
      safe.push_back(a);
    }
  }
  lib::log::write(level, lib::term::caretNotation(msg), safe, loc);
}

void TTYOutputter::Print(std::string_view text) {
  term_.write(text);
  // Human lines appear as they are printed, also when a spinner follows.
  term_.flush();
}

void TTYOutputter::Fprint(Writer& w, std::string_view text) { w.write(text); }

void TTYOutputter::Spinner(const lib::Context& ctx, std::string message) {
  // A spinner draws nothing off a terminal: no task is started for it.
  if (!term_.isTerminal()) return;
  // The spinner gets its own context so the destructor can end it without cancelling the caller's.
  lib::Context own = ctx.withCancel();
  std::lock_guard lock(mu_);
  // Spinners that ended are joined now rather than piling up.
  std::erase_if(spinners_, [](const auto& s) { return s.first.done(); });
  spinners_.emplace_back(own,
                         std::jthread([this, own, message = std::move(message)] { runSpinner(term_, own, message); }));
}

std::unique_ptr<Outputter> makeOutputter(Terminal& term, const std::string& output_setting) {
  if (output_setting == "json") return std::make_unique<JSONOutputter>();
  return std::make_unique<TTYOutputter>(term);
}

void runSpinner(Terminal& term, const lib::Context& ctx, const std::string& message) {
  using namespace std::chrono;
  if (!term.isTerminal()) return;
  static const char* const frames[] = {"|", "/", "-", "\\", "|", "/", "-", "\\"};
  const auto start = steady_clock::now();
  size_t frame = 0;
  size_t last_width = 0;
  while (!ctx.done()) {
    auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
    // Nothing is drawn in the first 100 ms, so short waits cause no flicker; at 30 ms the task
    // sleeps the remaining 70.
    if (elapsed < 100) {
      ctx.sleep_for(milliseconds(100 - elapsed));
      continue;
    }
    std::string line = "\r\x1b[2m=> " + message + " " + frames[frame] + " \x1b[0m";
    // Whole seconds, rounded down: 2500 ms shows "2s ".
    if (elapsed > 1000) line += std::to_string(elapsed / 1000) + "s ";
    term.write(line);
    term.flush();
    // Counts bytes after the "\r", colour codes included. For the message "x" that is 15 against 7
    // visible columns, so the blanks more than cover the frame.
    last_width = line.size() - 1;
    ctx.sleep_for(milliseconds(150));
    frame = (frame + 1) % 8;
  }
  term.write("\r" + std::string(last_width, ' ') + "\r");
  term.flush();
}

void cancelSpinner(Terminal& term, const lib::Context& spinner_ctx) {
  spinner_ctx.cancel();
  if (term.isTerminal()) {
    term.write("\x1b[2K\r");
    term.flush();
  }
}

lib::Error writeJSONDocument(Terminal& term, const lib::json::Json& doc, JSONLayout layout, std::string_view what) {
  if (layout == JSONLayout::Compact) {
    auto text = lib::json::encode(doc);
    // The compact form returns the encoder's error as it is; `what` is used only by the indented
    // form.
    if (!text) return text.error();
    term.write(*text + "\n");
    return {};
  }
  auto text = lib::json::encodeIndent(doc, "  ");
  if (!text) return lib::errorf("marshalling %s failed: %w", what, text.error());
  term.write(*text + "\n");
  return {};
}

}  // namespace keldra
