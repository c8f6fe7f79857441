// The column aligner: tab-terminated cells padded with blanks to the widest
// cell of their column within each block of adjacent lines, plus a gap; the
// text after the last tab is never padded. Widths count runes (each invalid
// UTF-8 byte and each byte of an escape sequence counts one), as Go's
// text/tabwriter does with a blank pad character and no flags. It never strips
// or interprets colour codes and never writes before Go's writer would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lib::term {

class TabWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  TabWriter(Sink sink, int padding);
  ~TabWriter();  // does not flush
  // Accepts any fragments (partial lines, split runes). Completing a line
  // without tabs, or a '\f', writes out everything buffered so far.
  void write(std::string_view text);
  // Writes out everything buffered. A final line without "\n" stays without one.
  void flush();

 private:
  // Kept small: large tables hold one of these per cell until the flush.
  struct Cell {
    size_t size = 0;     // bytes in buf_
    uint32_t width = 0;  // runes (saturating)
    uint32_t block = 0;  // index into widths_; meaningful for column cells only
  };

  void append(std::string_view text);
  void update_width();
  void end_escape();
  void terminate_cell();
  void end_line();
  void emit(bool final);
  void reset();

  Sink sink_;
  int padding_;
  std::string buf_;  // text of all buffered cells, without terminators

  size_t pos_ = 0;                 // buf_ offset up to which cell_.width is counted
  Cell cell_;                      // the cell being filled
  bool in_escape_ = false;         // inside a 0xFF ... 0xFF stretch
  std::vector<Cell> cells_;        // terminated cells of all buffered lines
  std::vector<size_t> line_ends_;  // cells_ index one past each completed line
  size_t line_start_ = 0;          // cells_ index where the current line starts
  std::vector<uint32_t> open_;     // open block per column, for the columns of the previous line
  std::vector<size_t> widths_;     // block widths including padding
};

}  // namespace lib::term
