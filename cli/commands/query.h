// The query command's parts: choosing the statement, building the request,
// the query state with its JSON document (written as rows arrive), and the
// schema and row tables. Rows are printed batch by batch and never collected,
// so memory stays at a few batches whatever the result's size.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "cli/frame/event_stream.h"
#include "cli/frame/output.h"
#include "cli/frame/terminal.h"
#include "lib/arrow/type.h"
#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"
#include "lib/trace/trace.h"
#include "sdk/client.h"

namespace keldra {

// The largest statement file read.
inline constexpr size_t kMaxQueryFileBytes = 12u << 20;
// Memory the row table may take before it waits in a temporary file.
inline constexpr size_t kTableMemory = 8u << 20;

// What one run of the command collected; its JSON form is the document of
// JSON output mode. Rows are not kept: the document writes them as they come.
struct QueryState : CommonCmdState {
  struct Column {
    std::string type;
    bool nullable = false;
  };
  // The statement run.
  std::string Query;
  std::map<std::string, Column> Schema;
  std::string JobID;
  // The Flight server the rows came from.
  std::string FlightEndpoint;
  bool TruncationOccurred = false;
  Outputter* out = nullptr;
};

// The statement from the argument or a ".sql" file (exactly one of them).
lib::Result<std::string> getQueryString(std::string_view argument, std::string_view fileOption);

// The library request from the options and the profile; `span` (may be
// null) records the traced job arguments.
lib::Result<sdk::QueryRequest> NewQueryFromCliContext(const lib::cli::Command& cmd, const ConfigProfile& profile,
                                                      lib::trace::Span* span);

// The query state as one compact JSON document on standard output, written
// in pieces: the members before "results" at the first row (or at the end),
// each row as it is printed, the rest at the end.
class QueryDocument {
 public:
  QueryDocument(Terminal& term, const QueryState& state);
  // The buffer to append one row object to (the separator is in place).
  std::string& row();
  // Writes the buffered text out once it is large enough.
  void rowDone();
  // Closes the document ("results": null without rows) and writes it out.
  void end();

 private:
  static constexpr size_t kWriteChunk = 64 * 1024;
  void begin();

  Terminal& term_;
  const QueryState& state_;
  std::string buf_;
  bool begun_ = false;
  int64_t rows_ = 0;
};

// The schema table on standard output, recorded in the state.
void printSchema(Outputter& out, Terminal& term, QueryState& state, const lib::arrow::Schema& schema);

struct RowOptions {
  int64_t limit = 0;  // 0: every row
  bool noTrunc = false;
  bool json = false;
  std::function<void()> stopSpinner{};
};

struct RowsPrinted {
  int64_t rows = 0;
  // The queue closed by itself (rather than the limit stopping the reading).
  bool closed = false;
  // The table lost lines it held for alignment.
  lib::Error lost{};
};

// Receives the batches and prints their rows, up to the limit: the aligned
// table, or the rows of the JSON document. Stops the queue once the limit is
// reached.
RowsPrinted printRows(Outputter& out, Terminal& term, QueryState& state, sdk::RecordQueue& records,
                      const RowOptions& opts);

}  // namespace keldra
