// A query's rows turned into Arrow record batches for the Flight server:
// each column's Arrow type follows its values (integers int64, numbers
// float64, texts utf8, bytes binary, declared booleans bool), batches are
// cut to stay well inside one Flight message, and the whole result is
// bounded in memory.
#pragma once

#include <cstdint>
#include <memory>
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

// The first `rows` rows of a batch, as a batch of its own.
lib::Result<std::shared_ptr<const lib::arrow::RecordBatch>> headOf(const lib::arrow::RecordBatch& batch, int64_t rows);

}  // namespace keldra::local
