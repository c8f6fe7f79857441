// Writes lib/arrow record batches as a Parquet file with a flat schema, batch
// by batch: pages are encoded (RLE_DICTIONARY, falling back to PLAIN when a
// dictionary grows past its bound or does not pay) and compressed as rows
// arrive, and each row group goes to the sink once it reaches its row or
// byte bound, so memory is bounded by one row group, never by the file.
// Data pages are version 1; every column chunk carries min, max and null
// count. How Arrow types are written is listed in schema.h. Nothing here
// knows what writes the file: the application names itself in created_by.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/array.h"
#include "lib/base/error.h"
#include "lib/parquet/metadata.h"
#include "lib/parquet/schema.h"

namespace lib::parquet {

namespace detail {
class ColumnWriter;
struct PageScratch;
}  // namespace detail

// Where the file's bytes go, in order.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error write(std::string_view bytes) = 0;
};

class StringSink : public Sink {
 public:
  Error write(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  std::string data;
};

// A file descriptor the caller owns (and closes); short writes are retried,
// and a failed one is an error naming `name`.
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error write(std::string_view bytes) override;

 private:
  int fd_;
  std::string name_;
};

enum class Compression { None, Snappy, Zstd };

struct WriteOptions {
  Compression compression = Compression::Snappy;
  int zstd_level = 3;
  // A row group ends at this many rows, or once its encoded pages reach
  // row_group_bytes, whichever comes first.
  int64_t row_group_rows = int64_t{1} << 20;
  int64_t row_group_bytes = int64_t{16} << 20;
  // Encoded bytes of a data page before compression.
  int64_t page_bytes = int64_t{1} << 20;
  // A column chunk's dictionary (its values, PLAIN encoded), at most.
  int64_t dictionary_bytes = int64_t{1} << 20;
  bool dictionary = true;
  // The file's created_by: "<application> version <version>".
  std::string created_by;
};

class Writer {
 public:
  // Checks that every column can be written and writes the file's leading mark.
  static Result<std::unique_ptr<Writer>> open(std::shared_ptr<const lib::arrow::Schema> schema, Sink& sink,
                                              WriteOptions options = {});
  ~Writer();

  // Appends the batch's rows; its columns must have the writer's types. After
  // an error the writer refuses everything with that error.
  Error write(const lib::arrow::RecordBatch& batch);
  // Writes the last row group and the footer; the file is complete after it.
  Error close();

  int64_t rowsWritten() const { return rows_; }
  int64_t bytesWritten() const { return offset_; }

 private:
  Writer(std::shared_ptr<const lib::arrow::Schema> schema, Sink& sink, WriteOptions options);
  Error emit(std::string_view bytes);
  Error flushRowGroup();
  int64_t bufferedBytes() const;

  std::shared_ptr<const lib::arrow::Schema> schema_;
  Sink& sink_;
  WriteOptions options_;
  std::vector<Column> columns_;
  std::unique_ptr<detail::PageScratch> scratch_;
  std::vector<std::unique_ptr<detail::ColumnWriter>> writers_;
  std::vector<RowGroup> row_groups_;
  int64_t group_rows_ = 0;
  int64_t rows_ = 0;
  int64_t offset_ = 0;
  bool closed_ = false;
  Error error_;
};

}  // namespace lib::parquet
