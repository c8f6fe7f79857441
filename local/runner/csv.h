// CSV as people write it (RFC 4180 with tolerance): a header line, fields
// separated by a delimiter, quoted fields with doubled quotes inside and line
// breaks allowed, CRLF or LF line ends, a UTF-8 byte-order mark skipped, blank
// lines ignored. Reads a file mapped into memory and copies only the fields
// that need unescaping.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace keldra::local {

class CsvReader {
 public:
  CsvReader(std::string_view data, char delimiter);
  // The next record into `fields`; false at the end. A malformed record
  // (an unterminated quote) fails with its line number. The fields view the
  // data, or the reader's own copy of a field that needed unescaping; they
  // last until the next call.
  lib::Result<bool> next(std::vector<std::string_view>& fields);
  // The line the last record started on (1-based).
  int64_t line() const { return line_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  char delim_;
  int64_t line_ = 0;
  int64_t nextLine_ = 1;
  std::deque<std::string> scratch_;  // stable addresses for the fields' views
  size_t scratchUsed_ = 0;
};

// A file mapped read-only into memory.
class MappedFile {
 public:
  static lib::Result<MappedFile> open(const std::string& path);
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();
  std::string_view data() const { return {static_cast<const char*>(p_), size_}; }

 private:
  MappedFile() = default;
  void* p_ = nullptr;
  size_t size_ = 0;
};

// Type inference over text cells: the narrowest column type ("boolean",
// "long", "double", else "string") that holds every non-empty value.
class TypeGuess {
 public:
  void see(std::string_view value);
  std::string type() const;
  bool sawEmpty() const { return empty_; }
  bool sawValue() const { return state_ != State::None; }

 private:
  enum class State { None, Bool, Long, Double, String };
  State state_ = State::None;
  bool empty_ = false;
};

std::optional<int64_t> parseLong(std::string_view s);
std::optional<double> parseDouble(std::string_view s);
std::optional<bool> parseBool(std::string_view s);

}  // namespace keldra::local
