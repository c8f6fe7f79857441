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

  // Keeps at most about `bytes` of completed lines in memory: beyond that
  // they wait in an unlinked temporary file (in $TMPDIR, else /tmp) until
  // they are written out, so a table of any length aligns in bounded memory.
  // The output is the same. Without a usable file everything stays in memory.
  void spill_beyond(size_t bytes);
  // Empty unless lines that waited in the file could not be read back; they
  // are missing from the output then.
  const std::string& error() const { return error_; }

 private:
  // Kept small: large tables hold one of these per cell until the flush.
  struct Cell {
    size_t size = 0;     // bytes in buf_
    uint32_t width = 0;  // runes (saturating)
    uint32_t block = 0;  // index into widths_; meaningful for column cells only
  };

  void append(std::string_view text);
  void updateWidth();
  void endEscape();
  void terminateCell();
  void endLine();
  void emit(bool final);
  // Appends the given lines to `out`, handing the sink full pieces.
  void emit_lines(const std::string& buf, const std::vector<Cell>& cells, const std::vector<size_t>& line_ends,
                  bool last_unterminated, std::string& out);
  void replay_spilled(std::string& out);
  // Moves the completed lines to the file when they take too much memory.
  void maybe_spill();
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

  size_t spill_limit_ = 0;  // 0: never spill
  int spill_fd_ = -1;
  int64_t spilled_ = 0;  // bytes of the file in use
  std::string error_;
};

}  // namespace lib::term
