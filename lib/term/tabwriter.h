// The column aligner: tab-terminated cells padded with blanks to the widest
// cell of their column within each block of adjacent lines, plus a gap; the
// text after the last tab is never padded. Widths count runes (each invalid
// UTF-8 byte and each byte of an escape sequence counts one), as Go's
// text/tabwriter does with a blank pad character and no flags.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace lib::term {

class TabWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  TabWriter(Sink sink, int padding);
  ~TabWriter();  // does not flush
  void write(std::string_view text);
  // Writes out everything buffered. A final line without "\n" stays without one.
  void flush();

 private:
  Sink sink_;
  int padding_;
  std::string buf_;
};

}  // namespace lib::term
