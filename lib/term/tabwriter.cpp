#include "lib/term/tabwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

TabWriter::~TabWriter() {
  if (spill_fd_ >= 0) ::close(spill_fd_);
}

void TabWriter::append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

void TabWriter::updateWidth() {
  size_t w = cell_.width + lib::runeCount(std::string_view(buf_).substr(pos_));
  cell_.width = static_cast<uint32_t>(std::min<size_t>(w, UINT32_MAX));
  pos_ = buf_.size();
}

void TabWriter::endEscape() {
  updateWidth();
  // The two 0xFF bytes do not count. An unterminated stretch (only possible at
  // flush) is the line's tail, whose width is never used.
  cell_.width = cell_.width >= 2 ? cell_.width - 2 : 0;
  in_escape_ = false;
}

void TabWriter::terminateCell() {
  cells_.push_back(cell_);
  cell_ = {};
}

// Assigns the column cells of the line just terminated to blocks. Open blocks
// always cover columns 0..k-1 of the previous line, so a column's block is the
// maximal run of adjacent lines that have that column; a line with fewer
// columns closes the blocks to its right.
void TabWriter::endLine() {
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

void TabWriter::emit_lines(const std::string& buf, const std::vector<Cell>& cells, const std::vector<size_t>& line_ends,
                           bool last_unterminated, std::string& out) {
  size_t pos = 0;
  size_t begin = 0;
  for (size_t li = 0; li < line_ends.size(); ++li) {
    size_t end = line_ends[li];
    for (size_t k = begin; k < end; ++k) {
      const Cell& c = cells[k];
      out.append(buf, pos, c.size);
      pos += c.size;
      if (k + 1 < end) out.append(widths_[c.block] - c.width, ' ');
    }
    if (!(last_unterminated && li + 1 == line_ends.size())) out += '\n';
    begin = end;
    if (out.size() >= kEmitChunk) {
      sink_(out);
      out.clear();
    }
  }
}

void TabWriter::emit(bool last_unterminated) {
  std::string out;
  out.reserve(std::min(buf_.size() + buf_.size() / 2 + line_ends_.size(), 2 * kEmitChunk));
  replay_spilled(out);
  emit_lines(buf_, cells_, line_ends_, last_unterminated, out);
  reset();
  if (!out.empty()) sink_(out);
}

// ---------------------------------------------------------------- spilling
//
// The file holds chunks of completed lines, each: three uint64 (lines, cells,
// text bytes), the line ends relative to the chunk, the cells, the text.

namespace {

bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int openSpillFile() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without unnamed files: a named one, unlinked at once.
  std::string path = dir + "/tabwriter-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

void TabWriter::spill_beyond(size_t bytes) { spill_limit_ = bytes; }

void TabWriter::maybe_spill() {
  if (spill_limit_ == 0 || line_start_ == 0) return;
  const size_t held = buf_.size() + cells_.size() * sizeof(Cell) + line_ends_.size() * sizeof(size_t);
  if (held < spill_limit_) return;
  if (spill_fd_ < 0) {
    spill_fd_ = openSpillFile();
    if (spill_fd_ < 0) {
      spill_limit_ = 0;
      return;
    }
  }
  // Only completed lines: their cells and text come first in the buffers.
  const size_t ncells = line_start_;
  size_t nbytes = 0;
  for (size_t k = 0; k < ncells; ++k) nbytes += cells_[k].size;
  const uint64_t head[3] = {line_ends_.size(), ncells, nbytes};
  std::vector<uint64_t> ends(line_ends_.begin(), line_ends_.end());
  bool ok = ::lseek(spill_fd_, spilled_, SEEK_SET) == spilled_ && writeAll(spill_fd_, head, sizeof head) &&
            writeAll(spill_fd_, ends.data(), ends.size() * sizeof(uint64_t)) &&
            writeAll(spill_fd_, cells_.data(), ncells * sizeof(Cell)) && writeAll(spill_fd_, buf_.data(), nbytes);
  if (!ok) {
    // A full disk: the lines stay in memory, and so do all later ones.
    if (::ftruncate(spill_fd_, spilled_) != 0) {
      ::close(spill_fd_);
      spill_fd_ = -1;
    }
    spill_limit_ = 0;
    return;
  }
  spilled_ = ::lseek(spill_fd_, 0, SEEK_CUR);
  buf_.erase(0, nbytes);
  pos_ = pos_ >= nbytes ? pos_ - nbytes : 0;
  cells_.erase(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(ncells));
  line_ends_.clear();
  line_start_ = 0;
}

void TabWriter::replay_spilled(std::string& out) {
  if (spill_fd_ < 0 || spilled_ == 0) return;
  bool ok = ::lseek(spill_fd_, 0, SEEK_SET) == 0;
  int64_t at = 0;
  std::string buf;
  std::vector<Cell> cells;
  std::vector<uint64_t> ends;
  std::vector<size_t> line_ends;
  while (ok && at < spilled_) {
    uint64_t head[3];
    ok = readAll(spill_fd_, head, sizeof head);
    // The file is ours, but a chunk never holds more than the limit allowed.
    ok = ok && head[0] <= head[1] + 1 && head[1] * sizeof(Cell) <= static_cast<uint64_t>(spilled_) &&
         head[2] <= static_cast<uint64_t>(spilled_);
    if (!ok) break;
    ends.resize(head[0]);
    cells.resize(head[1]);
    buf.resize(head[2]);
    ok = readAll(spill_fd_, ends.data(), ends.size() * sizeof(uint64_t)) &&
         readAll(spill_fd_, cells.data(), cells.size() * sizeof(Cell)) && readAll(spill_fd_, buf.data(), buf.size());
    if (!ok) break;
    line_ends.assign(ends.begin(), ends.end());
    emit_lines(buf, cells, line_ends, false, out);
    at += static_cast<int64_t>(sizeof head + ends.size() * sizeof(uint64_t) + cells.size() * sizeof(Cell) + buf.size());
  }
  if (!ok && error_.empty())
    error_ = std::string("aligned table: cannot read back buffered lines: ") + std::strerror(errno);
  spilled_ = 0;
  if (::ftruncate(spill_fd_, 0) != 0) {
    ::close(spill_fd_);
    spill_fd_ = -1;
  }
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
        endEscape();
      }
      ++i;
      continue;
    }
    if (!kControlByte[ch]) {
      ++i;
      continue;
    }
    append(text.substr(n, i - n));
    updateWidth();
    if (ch == kEscape) {
      n = i;  // the escape bytes stay in the output
      in_escape_ = true;
      ++i;
      continue;
    }
    n = i + 1;
    ++i;
    terminateCell();
    if (ch == '\n' || ch == '\f') {
      bool single_cell = cells_.size() - line_start_ == 1;
      endLine();
      // A line without tabs cannot affect later alignment, and '\f' ends all
      // blocks, so everything buffered can go out now.
      if (ch == '\f' || single_cell) {
        emit(false);
      } else {
        maybe_spill();
      }
    }
  }
  append(text.substr(n));
}

void TabWriter::flush() {
  if (cell_.size > 0) {
    if (in_escape_) endEscape();
    terminateCell();
  }
  bool partial = cells_.size() > line_start_;
  if (partial) endLine();
  emit(partial);
}

}  // namespace lib::term
