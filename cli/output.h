// Output channels: the outputter commands print through (terminal form, JSON
// form where human output is silent by construction, and a do-nothing form),
// the spinner shown while waiting, and the process's standard output writers.
// Human lines go to standard output (the pager when one runs), log lines to the
// structured logger on standard error.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/gofmt.h"
#include "lib/log/log.h"
#include "lib/term/tabwriter.h"

namespace keldra {

// Writes to the process's current standard output (buffered; see stdout_flush).
void stdout_write(std::string_view s);
void stdout_flush();
bool stdout_is_terminal();

// A destination for the writer operations (Fprint, Fprintf, Fprintln).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view s) = 0;
};

class StdoutWriter : public Writer {
 public:
  void write(std::string_view s) override { stdout_write(s); }
};

// Standard output through the column aligner with the given gap; flush() at the end.
class AlignedStdout : public Writer {
 public:
  explicit AlignedStdout(int gap);
  void write(std::string_view s) override { tw_.write(s); }
  void flush() { tw_.flush(); }

 private:
  lib::term::TabWriter tw_;
};

using lib::log::Attrs;

class Outputter {
 public:
  virtual ~Outputter() = default;

  virtual void Debug(std::string_view msg, const Attrs& attrs = {},
                     std::source_location loc = std::source_location::current()) = 0;
  virtual void Info(std::string_view msg, const Attrs& attrs = {},
                    std::source_location loc = std::source_location::current()) = 0;
  virtual void Warn(std::string_view msg, const Attrs& attrs = {},
                    std::source_location loc = std::source_location::current()) = 0;
  virtual void Error(std::string_view msg, const Attrs& attrs = {},
                     std::source_location loc = std::source_location::current()) = 0;

  // Writes text to standard output (Go's Print with its operands already joined).
  virtual void Print(std::string_view text) = 0;
  // Writes text to w.
  virtual void Fprint(Writer& w, std::string_view text) = 0;
  // Shows a spinner with the message until ctx ends; returns at once.
  virtual void Spinner(const lib::Context& ctx, std::string message) = 0;
  // True for the JSON form, whose human output is silent.
  virtual bool silent() const = 0;

  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    if (!silent()) Print(lib::format(fmt, args...));
  }
  template <class... A>
  void Fprintf(Writer& w, std::string_view fmt, const A&... args) {
    if (!silent()) Fprint(w, lib::format(fmt, args...));
  }
  template <class... A>
  void Fprintln(Writer& w, const A&... args) {
    if (!silent()) Fprint(w, lib::sprintln(args...));
  }
};

class NoopOutputter : public Outputter {
 public:
  void Debug(std::string_view, const Attrs& = {}, std::source_location = std::source_location::current()) override {}
  void Info(std::string_view, const Attrs& = {}, std::source_location = std::source_location::current()) override {}
  void Warn(std::string_view, const Attrs& = {}, std::source_location = std::source_location::current()) override {}
  void Error(std::string_view, const Attrs& = {}, std::source_location = std::source_location::current()) override {}
  void Print(std::string_view) override {}
  void Fprint(Writer&, std::string_view) override {}
  void Spinner(const lib::Context&, std::string) override {}
  bool silent() const override { return true; }
};

class JSONOutputter : public NoopOutputter {};

class TTYOutputter : public NoopOutputter {
 public:
  void Debug(std::string_view msg, const Attrs& attrs = {},
             std::source_location loc = std::source_location::current()) override;
  void Info(std::string_view msg, const Attrs& attrs = {},
            std::source_location loc = std::source_location::current()) override;
  void Warn(std::string_view msg, const Attrs& attrs = {},
            std::source_location loc = std::source_location::current()) override;
  void Error(std::string_view msg, const Attrs& attrs = {},
             std::source_location loc = std::source_location::current()) override;
  void Print(std::string_view text) override;
  void Fprint(Writer& w, std::string_view text) override;
  void Spinner(const lib::Context& ctx, std::string message) override;
  bool silent() const override { return false; }
};

// The JSON outputter when the output setting is exactly "json", else the terminal one.
std::unique_ptr<Outputter> make_outputter(const std::string& output_setting);

// Draws the spinner on standard output until ctx ends (the body of the spinner task).
void run_spinner(const lib::Context& ctx, const std::string& message);

// Stops a spinner: cancels its context, then erases the line when standard
// output is a terminal. Does not wait for the spinner task.
void cancelSpinner(const lib::Context& spinner_ctx);

}  // namespace keldra
