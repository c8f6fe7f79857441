// A query's rows turned into Arrow record batches for the Flight server:
// each column's Arrow type follows its values (integers int64, numbers
// float64, texts utf8, bytes binary, declared booleans bool), batches are
// cut to stay well inside one Flight message, and the whole result is
// bounded in memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/arrow/array.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "local/store/sqlite.h"

namespace keldra::local {

struct ArrowResult {
  std::shared_ptr<const lib::arrow::Schema> schema;
  std::vector<std::shared_ptr<const lib::arrow::RecordBatch>> batches;
  int64_t rows = 0;
};

struct ResultLimits {
  int64_t maxBatchRows = 65536;
  size_t maxBatchBytes = size_t{4} << 20;
  size_t maxTotalBytes = size_t{1} << 30;
};

// Steps `stmt` to its end (checking `ctx` between rows) and builds the batches.
lib::Result<ArrowResult> collectArrow(Stmt& stmt, const lib::Context& ctx, ResultLimits limits = {});

// The Arrow schema of a statement fixed before its first row: when every
// result column is a plain column of a stored table (its declared type one
// of those the service writes), and `sql` is no compound statement.
// Otherwise null, and the types must wait for every value (collectArrow).
std::shared_ptr<const lib::arrow::Schema> declaredSchema(Stmt& stmt, std::string_view sql);

// A result whose batches become readable as they are made, so that a
// reader can start before the statement has reached its end.
class ResultStream {
 public:
  explicit ResultStream(std::shared_ptr<const lib::arrow::Schema> schema);
  // A finished stream of a collected result.
  static std::shared_ptr<ResultStream> of(ArrowResult result);

  const std::shared_ptr<const lib::arrow::Schema>& schema() const { return schema_; }
  void push(std::shared_ptr<const lib::arrow::RecordBatch> batch);
  // No more batches; `error` says why the rows stopped early, if they did.
  void finish(lib::Error error);

  struct Next {
    std::shared_ptr<const lib::arrow::RecordBatch> batch;  // null when none yet or at the end
    bool end = false;
    lib::Error error;  // with `end`: the stream failed
  };
  // Batch `i`, waiting up to `wait` for it to be made.
  Next next(size_t i, std::chrono::milliseconds wait);
  // The row count once the stream has finished well.
  std::optional<int64_t> rows();

 private:
  std::shared_ptr<const lib::arrow::Schema> schema_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const lib::arrow::RecordBatch>> batches_;
  int64_t rows_ = 0;
  bool done_ = false;
  lib::Error error_;
};

// Steps `stmt` to its end, pushing each batch into `out` as soon as it is
// full. A value not of its column's type in `out`'s schema ends the rows
// with an error rather than being changed. The caller finishes `out`.
lib::Error streamArrow(Stmt& stmt, const lib::Context& ctx, ResultStream& out, ResultLimits limits = {});

// The first `rows` rows of a batch, as a batch of its own.
lib::Result<std::shared_ptr<const lib::arrow::RecordBatch>> headOf(const lib::arrow::RecordBatch& batch, int64_t rows);

}  // namespace keldra::local
