/*
 * Carries the commands' text and log lines to their destinations. TTYOutputter passes log calls to
 * lib::log and printed text to stdout_write, which fills the stdio buffer that stdout_flush
 * empties; AlignedStdout feeds the same buffer once columns are aligned. The spinner loop runs on
 * a detached thread tied to its caller through the context, so cancelSpinner ends it by cancelling
 * that context.
 */
#include "cli/output.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace keldra {

void stdout_write(std::string_view s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), stdout);
}

void stdout_flush() { std::fflush(stdout); }

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

// The aligner hands its finished text to stdout_write, so AlignedStdout::flush() empties the
// aligner but leaves the text in the stdio buffer.
AlignedStdout::AlignedStdout(int gap) : tw_([](std::string_view s) { stdout_write(s); }, gap) {}

// The default loc is evaluated where the method is called, so passing it on makes the log record
// name the caller rather than this wrapper.
void TTYOutputter::Debug(std::string_view msg, const Attrs& attrs, std::source_location loc) {
  lib::log::write(lib::log::Level::Debug, msg, attrs, loc);
}
void TTYOutputter::Info(std::string_view msg, const Attrs& attrs, std::source_location loc) {
  lib::log::write(lib::log::Level::Info, msg, attrs, loc);
}
void TTYOutputter::Warn(std::string_view msg, const Attrs& attrs, std::source_location loc) {
  lib::log::write(lib::log::Level::Warn, msg, attrs, loc);
}
void TTYOutputter::Error(std::string_view msg, const Attrs& attrs, std::source_location loc) {
  lib::log::write(lib::log::Level::Error, msg, attrs, loc);
}

void TTYOutputter::Print(std::string_view text) {
  stdout_write(text);
  // Human lines appear as they are printed, also when a spinner follows.
  stdout_flush();
}

void TTYOutputter::Fprint(Writer& w, std::string_view text) { w.write(text); }

void TTYOutputter::Spinner(const lib::Context& ctx, std::string message) {
  // The task owns copies of what it uses; nobody waits for it, so it never
  // holds up the end of the process.
  std::thread([ctx, message = std::move(message)] { run_spinner(ctx, message); }).detach();
}

std::unique_ptr<Outputter> make_outputter(const std::string& output_setting) {
  if (output_setting == "json") return std::make_unique<JSONOutputter>();
  return std::make_unique<TTYOutputter>();
}

void run_spinner(const lib::Context& ctx, const std::string& message) {
  using namespace std::chrono;
  // Keeps carriage returns and escape codes out of pipes and files.
  if (!stdout_is_terminal()) return;
  static const char* const frames[] = {"|", "/", "-", "\\", "|", "/", "-", "\\"};
  const auto start = steady_clock::now();
  size_t frame = 0;
  size_t last_width = 0;
  while (!ctx.done()) {
    auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
    // Nothing is drawn in the first 100 ms, so short waits show no spinner. At 30 ms elapsed it
    // sleeps 70 ms, then checks the context again before drawing.
    if (elapsed < 100) {
      ctx.sleep_for(milliseconds(100 - elapsed));
      continue;
    }
    std::string line = "\r\x1b[2m=> " + message + " " + frames[frame] + " \x1b[0m";
    // Whole seconds appear only after the first one has passed: 2750 ms shows as "2s ".
    if (elapsed > 1000) line += std::to_string(elapsed / 1000) + "s ";
    stdout_write(line);
    stdout_flush();
    last_width = line.size() - 1;
    ctx.sleep_for(milliseconds(150));
    // The modulus must match the number of entries in frames.
    frame = (frame + 1) % 8;
  }
  stdout_write("\r" + std::string(last_width, ' ') + "\r");
  stdout_flush();
}

void cancelSpinner(const lib::Context& spinner_ctx) {
  spinner_ctx.cancel();
  if (stdout_is_terminal()) {
    stdout_write("\x1b[2K\r");
    stdout_flush();
  }
}

}  // namespace keldra
