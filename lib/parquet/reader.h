// Reads Parquet files with flat schemas into lib/arrow record batches, one
// row group at a time and only the columns asked for, so memory is bounded
// by a row group (and by ReadLimits), never by the file. Every offset, length
// and count in the file is checked before use: a damaged or hostile file
// ends with an Error of kind kMalformed (or kTooLarge, kUnsupported), never
// a crash or an allocation its bytes do not justify. The Arrow types columns
// read as are listed in schema.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/arrow/array.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/parquet/metadata.h"
#include "lib/parquet/schema.h"

namespace lib::parquet {

// Random access to a file's bytes.
class Source {
 public:
  virtual ~Source() = default;
  virtual int64_t size() const = 0;
  // `out` becomes the n bytes at offset; callers stay inside size().
  virtual Error readAt(int64_t offset, int64_t n, std::string& out) = 0;
};

// A regular file opened read-only (errors are lib::fs OS errors).
Result<std::unique_ptr<Source>> openFile(const std::string& path);
std::unique_ptr<Source> memorySource(std::shared_ptr<const std::string> bytes);

struct ReadLimits {
  // The footer's metadata, at most.
  int64_t max_footer_bytes = int64_t{64} << 20;
  // Rows one row group may claim.
  int64_t max_row_group_rows = int64_t{1} << 28;
  // Bytes held while reading one row group: the compressed column chunk
  // being read plus the decoded columns.
  int64_t max_row_group_bytes = int64_t{2} << 30;
  // The uncompressed size of one page.
  int64_t max_page_bytes = int64_t{1} << 30;
};

class Reader {
 public:
  // Reads and checks the footer and schema.
  static Result<std::unique_ptr<Reader>> open(std::unique_ptr<Source> source, ReadLimits limits = {});

  const FileMetaData& metadata() const { return meta_; }
  // Every column of the file.
  const std::shared_ptr<const lib::arrow::Schema>& schema() const { return schema_; }
  const std::vector<Column>& columns() const { return columns_; }
  int64_t numRows() const { return meta_.num_rows; }
  int numRowGroups() const { return static_cast<int>(meta_.row_groups.size()); }

  // The indices of the named columns, in the order named.
  Result<std::vector<int>> columnIndices(const std::vector<std::string>& names) const;

  // Row group `index` with the columns at `columns` (indices into schema(),
  // all of them when empty), in that order; the batch's schema holds just
  // those fields. Stops early with the context's error when it ends.
  Result<std::shared_ptr<const lib::arrow::RecordBatch>> readRowGroup(int index, const std::vector<int>& columns = {},
                                                                      const lib::Context& ctx = lib::Context());

 private:
  Reader() = default;

  std::unique_ptr<Source> source_;
  ReadLimits limits_;
  FileMetaData meta_;
  std::vector<Column> columns_;
  std::shared_ptr<const lib::arrow::Schema> schema_;
};

// Reads a file's row groups in order, with the same columns from each.
class BatchReader {
 public:
  BatchReader(std::unique_ptr<Reader> reader, std::vector<int> columns)
      : reader_(std::move(reader)), columns_(std::move(columns)) {}
  Reader& reader() { return *reader_; }
  // The next row group's batch; nullptr after the last.
  Result<std::shared_ptr<const lib::arrow::RecordBatch>> next(const lib::Context& ctx = lib::Context());

 private:
  std::unique_ptr<Reader> reader_;
  std::vector<int> columns_;
  int next_ = 0;
};

}  // namespace lib::parquet
