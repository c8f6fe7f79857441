/*
 * Splits delimited text into records, maps a file into memory, and guesses a column's type from
 * its cells. A CsvReader keeps one position in its buffer, and each call to next resumes where the
 * last one stopped. Fields are views into that buffer or into strings the reader reuses, so mapped
 * text must stay mapped while the reader or its fields are in use. TypeGuess decides with the same
 * parse functions declared beside it, so its guess follows exactly what they accept.
 */
#include "local/runner/csv.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "lib/base/format.h"
#include "lib/fs/fs.h"

namespace keldra::local {

CsvReader::CsvReader(std::string_view data, char delimiter) : data_(data), delim_(delimiter) {
  if (data_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

lib::Result<bool> CsvReader::next(std::vector<std::string_view>& fields) {
  const size_t n = data_.size();
  while (pos_ < n && (data_[pos_] == '\n' || data_[pos_] == '\r')) {
    // Blank lines between records are skipped.
    if (data_[pos_] == '\n') ++nextLine_;
    ++pos_;
  }
  if (pos_ >= n) return false;
  // Fixed before the fields are read, because line breaks inside quotes advance nextLine_ while
  // errors must name the line the record began on.
  line_ = nextLine_;
  fields.clear();
  // Reusing the strings from the start overwrites the previous record's unescaped fields.
  scratchUsed_ = 0;
  auto scratch = [&]() -> std::string& {
    if (scratchUsed_ == scratch_.size()) scratch_.emplace_back();
    std::string& s = scratch_[scratchUsed_++];
    s.clear();
    return s;
  };
  auto atEnd = [&](size_t i) { return i >= n || data_[i] == delim_ || data_[i] == '\n' || data_[i] == '\r'; };
  while (true) {
    if (pos_ < n && data_[pos_] == '"') {
      const size_t start = ++pos_;
      size_t end = start;
      std::string* copy = nullptr;  // only for a field with doubled quotes or text after its closing quote
      while (true) {
        size_t q = data_.find('"', pos_);
        if (q == std::string_view::npos) {
          return lib::fail(lib::errorf("line %d: a quoted field is never closed", line_));
        }
        for (size_t i = pos_; i < q; ++i) {
          if (data_[i] == '\n') ++nextLine_;
        }
        // For "a""b" the first pass copies a, adds one quote and moves pos_ to b; the next pass
        // finds the closing quote and appends b, giving a"b.
        if (q + 1 < n && data_[q + 1] == '"') {
          if (copy == nullptr) {
            copy = &scratch();
            copy->assign(data_.substr(start, q - start));
          } else {
            copy->append(data_.substr(pos_, q - pos_));
          }
          copy->push_back('"');
          pos_ = q + 2;
          continue;
        }
        if (copy != nullptr) copy->append(data_.substr(pos_, q - pos_));
        end = q;
        pos_ = q + 1;
        break;
      }
      // Anything between the closing quote and the delimiter is kept as written.
      const size_t tail = pos_;
      while (!atEnd(pos_)) ++pos_;
      // A field written "ab"c becomes abc.
      if (pos_ > tail) {
        if (copy == nullptr) {
          copy = &scratch();
          copy->assign(data_.substr(start, end - start));
        }
        copy->append(data_.substr(tail, pos_ - tail));
      }
      fields.push_back(copy != nullptr ? std::string_view(*copy) : data_.substr(start, end - start));
    } else {
      const size_t start = pos_;
      while (!atEnd(pos_)) ++pos_;
      fields.push_back(data_.substr(start, pos_ - start));
    }
    // After a delimiter the loop always reads another field, even at the end of the data, so "a,"
    // gives two fields, the second empty.
    if (pos_ < n && data_[pos_] == delim_) {
      ++pos_;
      continue;
    }
    if (pos_ < n && data_[pos_] == '\r') ++pos_;
    if (pos_ < n && data_[pos_] == '\n') {
      ++pos_;
      ++nextLine_;
    }
    return true;
  }
}

lib::Result<MappedFile> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::fail(lib::fs::osError("open", path, errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return lib::fail(lib::errorf("%s is not a regular file", path));
  }
  MappedFile m;
  m.size_ = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file keeps a null pointer and data() is an empty
  // view.
  if (m.size_ > 0) {
    m.p_ = mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m.p_ == MAP_FAILED) {
      // Saved first, since close may change errno.
      int err = errno;
      close(fd);
      // MAP_FAILED is not null, so the destructor would otherwise try to unmap it.
      m.p_ = nullptr;
      return lib::fail(lib::fs::osError("mmap", path, err));
    }
    madvise(m.p_, m.size_, MADV_SEQUENTIAL);
  }
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  return m;
}

// Emptying the source leaves one owner, so the region is unmapped once.
MappedFile::MappedFile(MappedFile&& o) noexcept : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile::~MappedFile() {
  if (p_ != nullptr) munmap(p_, size_);
}

std::optional<int64_t> parseLong(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12a" stops early and an out-of-range number sets ec, and
  // both give no value.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseDouble(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan", which the finite check turns away.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<bool> parseBool(std::string_view s) {
  auto is = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != w[i]) return false;
    }
    return true;
  };
  if (is("true")) return true;
  if (is("false")) return false;
  return std::nullopt;
}

// The state only widens, so the order of cells cannot narrow it again: "1", "2.5", "x" go through
// Long, Double and String. Booleans share no wider type with numbers, so "true" followed by "1"
// ends as String.
void TypeGuess::see(std::string_view v) {
  if (v.empty()) {
    empty_ = true;
    return;
  }
  switch (state_) {
    case State::String:
      return;
    case State::None:
      if (parseBool(v)) {
        state_ = State::Bool;
      } else if (parseLong(v)) {
        state_ = State::Long;
      } else if (parseDouble(v)) {
        state_ = State::Double;
      } else {
        state_ = State::String;
      }
      return;
    case State::Bool:
      if (!parseBool(v)) state_ = State::String;
      return;
    case State::Long:
      if (parseLong(v)) return;
      state_ = parseDouble(v) ? State::Double : State::String;
      return;
    case State::Double:
      if (!parseDouble(v)) state_ = State::String;
      return;
  }
}

std::string TypeGuess::type() const {
  switch (state_) {
    case State::Bool:
      return "boolean";
    case State::Long:
      return "long";
    case State::Double:
      return "double";
    // Also covers a column in which no value was seen.
    default:
      return "string";
  }
}

}  // namespace keldra::local
