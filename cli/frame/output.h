// Output channels: the outputter commands print through (terminal form, JSON
// form where human output is silent by construction, and a do-nothing form),
// the spinner shown while waiting, and writers over the terminal's standard
// output. Human lines go to standard output (the pager when one runs), log
// lines to the structured logger on standard error.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "cli/frame/terminal.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/format.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/term/tabwriter.h"
#include "lib/term/visible.h"

namespace keldra {

// A destination for the writer operations (Fprint, Fprintf, Fprintln).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view s) = 0;
};

// The terminal's standard output.
class StdoutWriter : public Writer {
 public:
  explicit StdoutWriter(Terminal& term) : term_(term) {}
  void write(std::string_view s) override { term_.write(s); }

 private:
  Terminal& term_;
};

// The process's standard error, written unbuffered (as the logger writes it).
class StderrWriter : public Writer {
 public:
  void write(std::string_view s) override;
};

// Standard output through the column aligner with the given gap; flush() at the end.
class AlignedStdout : public Writer {
 public:
  AlignedStdout(Terminal& term, int gap);
  void write(std::string_view s) override { tw_.write(s); }
  void flush() { tw_.flush(); }
  // Long tables wait in a temporary file beyond this much memory (see TabWriter).
  void spillBeyond(size_t bytes) { tw_.spill_beyond(bytes); }
  // Empty unless buffered lines were lost (see TabWriter::error).
  const std::string& error() const { return tw_.error(); }

 private:
  lib::term::TabWriter tw_;
};

// Text the program styled itself (colour codes included), passed to the
// outputter's formatting operations unchanged. Every other text operand is
// shown with its control characters in caret notation, since names, messages
// and errors come from services and files the program does not control.
struct Styled {
  std::string text;
};

namespace detail {
template <class T>
decltype(auto) shownOperand(const T& v) {
  if constexpr (std::is_same_v<T, Styled>) {
    return std::string_view(v.text);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return lib::term::caretNotation(std::string_view(v));
  } else {
    return (v);
  }
}
}  // namespace detail

// Text from elsewhere as the terminal form shows it.
inline std::string shown(std::string_view text) { return lib::term::caretNotation(text); }

class Outputter {
 public:
  virtual ~Outputter() = default;

  // Log lines through the structured logger (nothing in the JSON form).
  void Debug(std::string_view msg, const lib::log::Attrs& attrs = {},
             std::source_location loc = std::source_location::current()) {
    log(lib::log::Level::Debug, msg, attrs, loc);
  }
  void Info(std::string_view msg, const lib::log::Attrs& attrs = {},
            std::source_location loc = std::source_location::current()) {
    log(lib::log::Level::Info, msg, attrs, loc);
  }
  void Warn(std::string_view msg, const lib::log::Attrs& attrs = {},
            std::source_location loc = std::source_location::current()) {
    log(lib::log::Level::Warn, msg, attrs, loc);
  }
  void ErrorLine(std::string_view msg, const lib::log::Attrs& attrs = {},
                 std::source_location loc = std::source_location::current()) {
    log(lib::log::Level::Error, msg, attrs, loc);
  }

  // Writes text to standard output (Go's Print with its operands already joined).
  virtual void Print(std::string_view text) = 0;
  // Writes text to w.
  virtual void Fprint(Writer& w, std::string_view text) = 0;
  // Shows a spinner with the message until ctx ends; returns at once. The
  // spinner's task is joined when the outputter goes away.
  virtual void Spinner(const lib::Context& ctx, std::string message) = 0;
  // True for the JSON form, whose human output is silent.
  virtual bool silent() const = 0;

  // The formatting operations show text operands with caret notation (see Styled).
  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    if (!silent()) Print(lib::format(fmt, detail::shownOperand(args)...));
  }
  template <class... A>
  void Fprintf(Writer& w, std::string_view fmt, const A&... args) {
    if (!silent()) Fprint(w, lib::format(fmt, detail::shownOperand(args)...));
  }
  template <class... A>
  void Fprintln(Writer& w, const A&... args) {
    if (!silent()) Fprint(w, lib::sprintln(detail::shownOperand(args)...));
  }

 protected:
  virtual void log(lib::log::Level level, std::string_view msg, const lib::log::Attrs& attrs,
                   std::source_location loc) = 0;
};

// Prints nothing at all.
class NoopOutputter : public Outputter {
 public:
  void Print(std::string_view) override {}
  void Fprint(Writer&, std::string_view) override {}
  void Spinner(const lib::Context&, std::string) override {}
  bool silent() const override { return true; }

 protected:
  void log(lib::log::Level, std::string_view, const lib::log::Attrs&, std::source_location) override {}
};

// Human output silenced; the command writes its JSON document itself.
class JSONOutputter : public NoopOutputter {};

class TTYOutputter : public Outputter {
 public:
  explicit TTYOutputter(Terminal& term) : term_(term) {}
  ~TTYOutputter() override;
  void Print(std::string_view text) override;
  void Fprint(Writer& w, std::string_view text) override;
  void Spinner(const lib::Context& ctx, std::string message) override;
  bool silent() const override { return false; }

 protected:
  void log(lib::log::Level level, std::string_view msg, const lib::log::Attrs& attrs,
           std::source_location loc) override;

 private:
  Terminal& term_;
  std::mutex mu_;
  // Each spinner runs on its own task until its context ends; the task is
  // cancelled and joined here at the latest, so none outlives the command.
  std::vector<std::pair<lib::Context, std::jthread>> spinners_;
};

// The JSON outputter when the output setting is exactly "json", else the terminal one.
std::unique_ptr<Outputter> makeOutputter(Terminal& term, const std::string& output_setting);

// Draws the spinner on the terminal until ctx ends (the body of the spinner task).
void runSpinner(Terminal& term, const lib::Context& ctx, const std::string& message);

// Stops a spinner: cancels its context, then erases the line when standard
// output is a terminal. Does not wait for the spinner task.
void cancelSpinner(Terminal& term, const lib::Context& spinner_ctx);

// Writes a JSON document to standard output followed by a line feed, compact
// or indented by two blanks (HTML characters escaped, as the program's
// documents are). `what` names the document in the marshalling error.
enum class JSONLayout { Compact, Indented };
lib::Error writeJSONDocument(Terminal& term, const lib::json::Json& doc, JSONLayout layout, std::string_view what);

}  // namespace keldra
