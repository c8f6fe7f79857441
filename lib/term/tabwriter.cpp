#include "lib/term/tabwriter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "lib/base/utf8.h"

namespace lib::term {

namespace {

constexpr unsigned char kEscape = 0xFF;

// Bytes that end a cell or open an escaped stretch.
constexpr std::array<bool, 256> kControlByte = [] {
  std::array<bool, 256> t{};
  t['\t'] = t['\v'] = t['\n'] = t['\f'] = true;
  t[kEscape] = true;
  return t;
}();

}  // namespace

TabWriter::TabWriter(Sink sink, int padding) : sink_(std::move(sink)), padding_(std::max(padding, 0)) {}

TabWriter::~TabWriter() = default;

void TabWriter::append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

void TabWriter::update_width() {
  size_t w = cell_.width + lib::rune_count(std::string_view(buf_).substr(pos_));
  cell_.width = static_cast<uint32_t>(std::min<size_t>(w, UINT32_MAX));
  pos_ = buf_.size();
}

void TabWriter::end_escape() {
  update_width();
  // The two 0xFF bytes do not count. An unterminated stretch (only possible at
  // flush) is the line's tail, whose width is never used.
  cell_.width = cell_.width >= 2 ? cell_.width - 2 : 0;
  in_escape_ = false;
}

void TabWriter::terminate_cell() {
  cells_.push_back(cell_);
  cell_ = {};
}

// Assigns the column cells of the line just terminated to blocks. Open blocks
// always cover columns 0..k-1 of the previous line, so a column's block is the
// maximal run of adjacent lines that have that column; a line with fewer
// columns closes the blocks to its right.
void TabWriter::end_line() {
  size_t count = cells_.size() - line_start_;
  size_t ncols = count - 1;
  for (size_t j = 0; j < ncols; ++j) {
    if (j == open_.size()) {
      open_.push_back(static_cast<uint32_t>(widths_.size()));
      widths_.push_back(0);
    }
    Cell& c = cells_[line_start_ + j];
    c.block = open_[j];
    widths_[c.block] = std::max(widths_[c.block], c.width + static_cast<size_t>(padding_));
  }
  if (open_.size() > ncols) open_.resize(ncols);
  line_ends_.push_back(cells_.size());
  line_start_ = cells_.size();
}

// Hands the sink pieces of at most about this size, so a huge table does not
// need a second copy of itself in memory.
constexpr size_t kEmitChunk = 64 * 1024;

void TabWriter::emit(bool last_unterminated) {
  std::string out;
  out.reserve(std::min(buf_.size() + buf_.size() / 2 + line_ends_.size(), 2 * kEmitChunk));
  size_t pos = 0;
  size_t begin = 0;
  for (size_t li = 0; li < line_ends_.size(); ++li) {
    size_t end = line_ends_[li];
    for (size_t k = begin; k < end; ++k) {
      const Cell& c = cells_[k];
      out.append(buf_, pos, c.size);
      pos += c.size;
      if (k + 1 < end) out.append(widths_[c.block] - c.width, ' ');
    }
    if (!(last_unterminated && li + 1 == line_ends_.size())) out += '\n';
    begin = end;
    if (out.size() >= kEmitChunk) {
      sink_(out);
      out.clear();
    }
  }
  reset();
  if (!out.empty()) sink_(out);
}

void TabWriter::reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = {};
  in_escape_ = false;
  cells_.clear();
  line_ends_.clear();
  line_start_ = 0;
  open_.clear();
  widths_.clear();
}

void TabWriter::write(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = 0;  // start of the text not yet appended
  size_t i = 0;
  while (i < text.size()) {
    unsigned char ch = p[i];
    if (in_escape_) {
      if (ch == kEscape) {
        append(text.substr(n, i + 1 - n));
        n = i + 1;
        end_escape();
      }
      ++i;
      continue;
    }
    if (!kControlByte[ch]) {
      ++i;
      continue;
    }
    append(text.substr(n, i - n));
    update_width();
    if (ch == kEscape) {
      n = i;  // the escape bytes stay in the output
      in_escape_ = true;
      ++i;
      continue;
    }
    n = i + 1;
    ++i;
    terminate_cell();
    if (ch == '\n' || ch == '\f') {
      bool single_cell = cells_.size() - line_start_ == 1;
      end_line();
      // A line without tabs cannot affect later alignment, and '\f' ends all
      // blocks, so everything buffered can go out now.
      if (ch == '\f' || single_cell) emit(false);
    }
  }
  append(text.substr(n));
}

void TabWriter::flush() {
  if (cell_.size > 0) {
    if (in_escape_) end_escape();
    terminate_cell();
  }
  bool partial = cells_.size() > line_start_;
  if (partial) end_line();
  emit(partial);
}

}  // namespace lib::term
