// `query`: one SQL statement run as a job through the client library, its
// result's schema and rows printed as they arrive (or one JSON document).
#include "cli/commands/query.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/commands/run/run_context.h"
#include "cli/commands/run/run_state.h"
#include "cli/frame/frame.h"
#include "cli/frame/interrupt.h"
#include "cli/frame/planner_log.h"
#include "cli/frame/telemetry.h"
#include "cli/frame/version.h"
#include "lib/arrow/text.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/fs/fs.h"
#include "lib/fs/path.h"
#include "lib/json/json.h"
#include "lib/term/visible.h"
#include "sdk/client.h"

namespace keldra {

namespace arrow = lib::arrow;
using lib::Context;
using lib::Error;
using lib::cli::Command;

// ---------------------------------------------------------------- the statement

lib::Result<std::string> getQueryString(std::string_view argument, std::string_view fileOption) {
  // Both sources are trimmed first, so a blank argument or a blank --file counts as not given.
  const std::string query = lib::trim(argument);
  const std::string file = lib::trim(fileOption);
  if (!query.empty() && !file.empty()) return lib::fail(Error("cannot set both \"--file\" and the query string"));
  if (!file.empty()) {
    auto abs = lib::fs::absPath(file);
    if (!abs) return lib::fail(abs.error());
    // The extension of the last path element; either slash separates elements.
    const size_t sep = abs->find_last_of("/\\");
    // Searching the last element alone keeps a dot in a directory name from counting: "/v1.2/q"
    // has the base "q" and no extension, while "/v1.2/Q.SQL" gives ".sql" after lowering.
    const std::string_view base = std::string_view(*abs).substr(sep == std::string::npos ? 0 : sep + 1);
    const size_t dot = base.rfind('.');
    const std::string ext = dot == std::string_view::npos ? "" : lib::toLower(base.substr(dot));
    if (ext != ".sql") return lib::fail(lib::errorf("file %q is not a .sql file", *abs));
    // The size limit and the demand for a regular file keep a device or an endless stream from
    // being read as a statement.
    auto content = lib::fs::readFile(*abs, {.maxBytes = kMaxQueryFileBytes, .regularOnly = true});
    if (!content) {
      // A missing file gets its own short message; other read failures keep their cause through
      // %w.
      if (lib::fs::isNotExist(content.error())) return lib::fail(lib::errorf("file %q does not exist", *abs));
      return lib::fail(lib::errorf("failed to read file %q: %w", *abs, content.error()));
    }
    std::string sql = lib::trim(*content);
    if (sql.empty()) return lib::fail(lib::errorf("file %q is empty", *abs));
    return sql;
  }
  if (!query.empty()) return query;
  return lib::fail(Error("no query provided"));
}

// Turns the command's options into a request, stopping at the first error: a negative row limit,
// then the statement, then the feature arguments.
lib::Result<sdk::QueryRequest> NewQueryFromCliContext(const Command& cmd, const ConfigProfile& profile,
                                                      lib::trace::Span* span) {
  if (cmd.isSet("max-rows") && cmd.int64("max-rows") < 0) {
    return lib::fail(lib::errorf("max rows cannot be negative: %d", cmd.int64("max-rows")));
  }
  auto sql = getQueryString(cmd.arg("SQL"), cmd.str("file"));
  if (!sql) return lib::fail(sql.error());
  sdk::QueryRequest req;
  req.SQL = std::move(*sql);
  req.Ref = getOptionalRef(cmd, "ref", profile);
  req.Namespace = getOptionalNamespace(cmd, "namespace", profile);
  auto args = run::processFeatureArgs(profile.args(), span);
  if (!args) return lib::fail(args.error());
  req.Args = std::move(*args);
  // With --all-rows the member is left unset, so the request carries no limit of its own.
  if (!cmd.flag("all-rows")) req.MaxRows = cmd.int64("max-rows");
  req.Cache = cmd.str("cache");
  // Set on every successful path; cmdQueryV2 dereferences it for its debug message.
  req.DebugFlag = cmd.flag("debug");
  // Copied over just when given, so the request can tell an absent priority from one of zero.
  if (cmd.isSet("priority")) req.Priority = static_cast<int32_t>(cmd.int64("priority"));
  return req;
}

// ---------------------------------------------------------------- the document

QueryDocument::QueryDocument(Terminal& term, const QueryState& state) : term_(term), state_(state) {}

// Writes the part of the document before the rows, once, however often it is called. It takes the
// schema, job id and endpoint from the state at that moment, so they must be filled in before the
// first row or end().
void QueryDocument::begin() {
  if (begun_) return;
  begun_ = true;
  buf_ += "{\"project_dir\":";
  lib::json::appendQuoted(buf_, state_.ProjectDir);
  buf_ += ",\"StartTime\":";
  lib::json::appendQuoted(buf_, run::rfc3339Nano(state_.StartTime));
  buf_ += ",\"query\":";
  lib::json::appendQuoted(buf_, state_.Query);
  buf_ += ",\"schema\":{";
  bool first = true;
  for (const auto& [name, col] : state_.Schema) {  // std::map: keys in byte order
    if (!first) buf_ += ',';
    first = false;
    lib::json::appendQuoted(buf_, name);
    buf_ += ":{\"type\":";
    lib::json::appendQuoted(buf_, col.type);
    buf_ += col.nullable ? ",\"nullable\":true}" : ",\"nullable\":false}";
  }
  buf_ += "},\"job_id\":";
  lib::json::appendQuoted(buf_, state_.JobID);
  buf_ += ",\"flight_endpoint\":";
  lib::json::appendQuoted(buf_, state_.FlightEndpoint);
  buf_ += ",\"results\":";
}

// Opens the next row and hands out the buffer for the caller to append one JSON object to,
// followed by rowDone(). The first row gets "[" in front and later ones ",", so two rows read
// [{...},{...} until end() closes the list.
std::string& QueryDocument::row() {
  begin();
  buf_ += rows_ == 0 ? '[' : ',';
  ++rows_;
  return buf_;
}

void QueryDocument::rowDone() {
  // Writing happens between rows once enough text has gathered, which keeps a long result from
  // building up in memory.
  if (buf_.size() >= kWriteChunk) {
    term_.write(buf_);
    buf_.clear();
  }
}

// Must be called even when no row came: it then writes the head itself and ends it with
// "results":null, so the output is a complete document either way.
void QueryDocument::end() {
  begin();
  buf_ += rows_ == 0 ? "null}\n" : "]}\n";
  term_.write(buf_);
  buf_.clear();
}

// ---------------------------------------------------------------- printing

void printSchema(Outputter& out, Terminal& term, QueryState& state, const lib::arrow::Schema& schema) {
  // Prints the columns and also records them in `state`, where QueryDocument later finds them; the
  // JSON output therefore depends on this running first.
  AlignedStdout w(term, 4);
  out.Fprintln(w, "COLUMN\tTYPE\tNULLABLE");
  for (const auto& f : schema.fields) {
    const std::string type = f.type->to_string();
    out.Fprintf(w, "%s\t%v\t%v\n", f.name, type, f.nullable);
    // Keyed by name, so of two columns with the same name the later one stays in the document,
    // although the table lists both.
    state.Schema[f.name] = QueryState::Column{type, f.nullable};
  }
  w.flush();
  // The separating blank line goes to the error stream, leaving standard output to the tables.
  StderrWriter errors;
  out.Fprintln(errors, "");
}

namespace {

// What every row of one batch needs: the header names and, for the JSON
// rows, the columns in the order of their names (a repeated name keeps its
// last column, as a map would).
struct BatchLayout {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, size_t>> keys;  // quoted name and ':', column

  // For the fields id, a, id the names stay in that order for the table header, while the keys
  // become "a": with column 1 and "id": with column 2.
  explicit BatchLayout(const lib::arrow::Schema& schema) {
    std::map<std::string, size_t> last;
    for (size_t i = 0; i < schema.fields.size(); ++i) {
      names.push_back(schema.fields[i].name);
      last[schema.fields[i].name] = i;
    }
    for (const auto& [name, col] : last) {
      std::string key;
      lib::json::appendQuoted(key, name);
      key += ':';
      keys.emplace_back(std::move(key), col);
    }
  }
};

// How a column's cells go into a JSON string: texts are escaped straight
// from their bytes; numbers, times, Base64 and the like never need escaping;
// nested values (JSON text themselves) are made first, then escaped.
enum class JsonCell { Safe, Text, Escaped };

// Chooses the form from the column's type, once per batch and column, so that the row loop need
// not look at the type again.
JsonCell jsonCellOf(const arrow::DataType& t) {
  switch (t.id) {
    case arrow::TypeId::Utf8:
    case arrow::TypeId::LargeUtf8:
      return JsonCell::Text;
    case arrow::TypeId::List:
    case arrow::TypeId::LargeList:
    case arrow::TypeId::FixedSizeList:
    case arrow::TypeId::Struct:
    case arrow::TypeId::Map:
    case arrow::TypeId::Dictionary:
    case arrow::TypeId::IntervalDayTime:
    case arrow::TypeId::IntervalMonthDayNano:
      return JsonCell::Escaped;
    // A type that falls through to here is copied between quotes unescaped. One whose text can
    // hold a quote, a backslash or a control character must be listed above, or it would break the
    // document.
    default:
      return JsonCell::Safe;
  }
}

// The longest cell the terminal table shows whole.
constexpr size_t kMaxCellBytes = 32;

}  // namespace

// Takes batches from the queue until it ends or the limit is reached, writing each row to the
// table or to the JSON document. The result tells the caller how many rows were taken, whether the
// queue ended by itself (`closed`), and whether table output was lost. The state's schema, job id
// and endpoint must be set beforehand.
RowsPrinted printRows(Outputter& out, Terminal& term, QueryState& state, sdk::RecordQueue& records,
                      const RowOptions& opts) {
  RowsPrinted result;
  AlignedStdout table(term, 4);
  // A long result waits for its alignment in a temporary file, not in memory.
  table.spillBeyond(kTableMemory);
  std::optional<QueryDocument> doc;
  if (opts.json) doc.emplace(term, state);
  // Shortening is for the terminal table; JSON rows carry whole values.
  const bool cut = !opts.json && !opts.noTrunc;

  std::string cell;
  std::string line;
  for (int64_t batchNo = 0;; ++batchNo) {
    auto batch = records.next();
    // An empty answer means the queue has ended, which may be a finished transfer or a broken one.
    // This function does not tell them apart; the caller asks the queue for its error.
    if (!batch) {
      result.closed = true;
      break;
    }
    // Has to come before anything is printed for the batch, so that rows do not mix with the
    // spinner's line.
    if (opts.stopSpinner) opts.stopSpinner();
    const BatchLayout layout(*batch->schema);
    // The header comes with the first batch, so a result without batches prints none.
    if (batchNo == 0 && !out.silent()) {
      line.clear();
      for (const auto& n : layout.names) line += lib::toUpper(n) + "\t";
      out.Fprintln(table, line);
    }
    int64_t rows = batch->num_rows;
    // A limit of 0 means no limit. With a limit of 10, 8 rows printed and a batch of 5, this takes
    // the first 2.
    if (opts.limit > 0 && opts.limit - result.rows < rows) rows = opts.limit - result.rows;
    // The smaller count guards against a batch that has fewer columns than its schema has fields.
    const size_t ncols = std::min(batch->columns.size(), layout.names.size());

    if (doc) {
      // Per member, what precedes its value: the separator and the quoted key.
      std::vector<std::pair<std::string, const arrow::ArrayData*>> keyed;
      std::vector<JsonCell> forms;
      for (const auto& [key, col] : layout.keys) {
        if (col >= ncols) continue;
        // The prefix is built once for the batch: the first key becomes {"a": and the next ,"id":
        // so each row just copies them. The pointers refer to the batch's columns and must not
        // outlive it.
        keyed.emplace_back((keyed.empty() ? "{" : ",") + key, batch->columns[col].get());
        forms.push_back(jsonCellOf(*batch->columns[col]->type));
      }
      for (int64_t r = 0; r < rows; ++r) {
        std::string& o = doc->row();
        // The opening brace normally comes with the first key; without columns it is added here,
        // so the row is still a valid {}.
        if (keyed.empty()) o += '{';
        for (size_t k = 0; k < keyed.size(); ++k) {
          o += keyed[k].first;
          const arrow::ArrayData& a = *keyed[k].second;
          // A null is written as the string "(null)", not as a JSON null, in keeping with the
          // other cells, which are strings too: the number 7 becomes "7".
          if (a.is_null(r)) {
            o += "\"(null)\"";
          } else if (forms[k] == JsonCell::Text) {
            lib::json::appendQuoted(o, a.bytes_value(r));
          } else if (forms[k] == JsonCell::Safe) {
            o += '"';
            lib::arrow::appendCell(o, a, r);
            o += '"';
          } else {
            // A nested value is JSON text itself, so it is built in a scratch buffer and then
            // quoted as a string.
            cell.clear();
            lib::arrow::appendCell(cell, a, r);
            lib::json::appendQuoted(o, cell);
          }
        }
        o += '}';
        doc->rowDone();
      }
    } else if (!out.silent()) {
      for (int64_t r = 0; r < rows; ++r) {
        line.clear();
        for (size_t c = 0; c < ncols; ++c) {
          cell.clear();
          lib::arrow::appendCell(cell, *batch->columns[c], r);
          // A cell of 40 bytes becomes its first 32 and "...", 35 in all; one of exactly 32 stays
          // whole.
          if (cut && cell.size() > kMaxCellBytes) {
            cell.resize(kMaxCellBytes);
            cell += "...";
            state.TruncationOccurred = true;
          }
          line += cell;
          line += '\t';
        }
        // Cells come from the service: control characters are shown, never obeyed.
        if (lib::term::hasControls(line)) line = lib::term::caretNotation(line);
        // Added after the check for control characters, so the row's own line end is not part of
        // what is inspected.
        line += '\n';
        out.Fprint(table, line);
      }
    }
    result.rows += rows;
    // Released before waiting for the next one, so that two batches need not be in memory
    // together.
    batch.reset();
    // Leaving here keeps `closed` false, which is what makes the code below stop the transfer.
    if (opts.limit > 0 && result.rows >= opts.limit) break;
  }
  // Enough rows: the rest of the transfer is not needed.
  if (!result.closed) records.stop();
  table.flush();
  // A failed table, for instance when its temporary file cannot be written, is handed to the
  // caller instead of ending the function, so the steps below still run.
  if (!table.error().empty()) result.lost = Error(table.error());
  if (doc) doc->end();
  // The note goes out after the table and on the error stream, where it cannot be taken for a row.
  if (state.TruncationOccurred) {
    StderrWriter errors;
    out.Fprintln(errors, "");
    out.Warn("Some column values were truncated. Use \"keldra query --no-trunc\" to see full values.");
  }
  return result;
}

// ---------------------------------------------------------------- the command

Error cmdQueryV2(const Seams& s, const Context& ctx, Command& cmd) {
  Frame f(s, ctx, cmd, {.span = "cmdQueryV2", .limit = {}, .local = false});
  if (Error e = f.open()) return e;
  TraceLinkOnExit traceLink(f);
  Outputter& out = f.out();

  lib::log::Attrs planning = {{"traceID", f.traceId()}};
  if (f.profile().KeldraEnv != "prod") planning.push_back({"env", f.profile().KeldraEnv});
  out.Info("Planning query", planning);

  QueryState state;
  state.command = &cmd;
  state.profile = f.profile();
  state.StartTime = f.clock().now();
  state.out = &out;

  // Declared before `flushOnExit`, so that the guard's destructor runs while the client still
  // exists.
  std::unique_ptr<sdk::Client> client = sdk::NewClient(
      {.APIKey = f.profile().APIKey, .SessionToken = "", .Environment = f.profile().KeldraEnv, .Debug = false});
  // On every path: the command's context ends first (so that a job not seen
  // through is cancelled by the library), then the library's tasks finish.
  struct FlushOnExit {
    Frame& f;
    sdk::Client& client;
    ~FlushOnExit() {
      f.cancel();
      client.Flush();
    }
  } flushOnExit{f, *client};

  // Errors from here on return with the guard in place, so the cancel and flush happen for them
  // too.
  auto req = NewQueryFromCliContext(cmd, f.profile(), f.span());
  if (!req) return req.error();
  state.Query = req->SQL;
  out.Debug("QueryRunRequest details", {{"traceID", f.traceId()},
                                        {"moduleVersion", versionText()},
                                        {"args", req->Args},
                                        {"debug", *req->DebugFlag},
                                        {"cacheMode", req->Cache},
                                        {"ref", req->Ref},
                                        {"namespace", req->Namespace}});

  // A child of the command's context: ending it stops the spinner alone, while cancelling the
  // command ends both.
  const Context querying = f.ctx().withCancel();
  out.Spinner(querying, "querying");
  InterruptWatcher watcher = setupInterruptHandler(
      out, [&f] { f.cancel(); }, [querying] { querying.cancel(); });

  auto handle = client->Query(f.ctx(), &*req);
  // Called before the error check, so the spinner's line is gone whether the query started or
  // failed.
  stopSpinner(f, querying);
  if (!handle) return handle.error();

  out.Info("Running query", {{"jobId", handle->JobID}});
  printPlannerLogs(out, handle->PlannerLogs, "");
  out.Debug("QueryRunResponse details", {{"traceID", f.traceId()}, {"jobID", handle->JobID}});

  auto result = client->QueryResult(f.ctx(), *handle);
  if (!result) return result.error();

  // The order matters: this fills in the schema and the next two lines the job id and endpoint,
  // all of which the JSON document writes ahead of its first row.
  printSchema(out, f.terminal(), state, *result->Schema);
  state.JobID = result->JobID;
  state.FlightEndpoint = result->FlightEndpoint;

  const Context collecting = f.ctx().withCancel();
  out.Spinner(collecting, "collecting results");
  // The value 0 is how printRows is told to take every row.
  const int64_t limit = cmd.flag("all-rows") ? 0 : cmd.int64("max-rows");
  bool collectingStopped = false;
  auto stopCollecting = [&] {
    // Once: every batch asks, but the line is erased only once.
    if (!collectingStopped) stopSpinner(f, collecting);
    collectingStopped = true;
  };
  RowsPrinted printed = printRows(
      out, f.terminal(), state, result->Records,
      {.limit = limit, .noTrunc = cmd.flag("no-trunc"), .json = f.jsonOutput(), .stopSpinner = stopCollecting});
  // Needed when no batch arrived and printRows never stopped the spinner; otherwise the flag turns
  // this call into a no-op.
  stopCollecting();
  // Lost output is reported ahead of any transfer error.
  if (printed.lost) return printed.lost;
  // Rows that never arrived are a failure, not a shorter result; an
  // interrupt during the transfer is the user's choice.
  if (printed.closed) {
    // Asked just when the queue ended by itself. After a stop at the limit `closed` is false, and
    // a transfer broken off on purpose is not treated as a failure.
    Error missing = result->Records.err();
    if (missing && !Context::isCanceled(missing)) return lib::errorf("query results incomplete: %w", missing);
  }
  return {};
}

// ---------------------------------------------------------------- definition

CommandPtr queryCommand(const Seams& s) {
  // Without options a query shows at most 10 rows, the default of --max-rows. That value limits
  // both the request and the printing, and --all-rows lifts it in both places.
  return command(
      "query", {}, "Run an SQL query", {{"SQL", "[SQL]"}},
      {
          switchFlag("no-trunc", {}, "Do not truncate output"),
          textFlag("cache", {}, "Set the cache mode. [on, off]"),
          textFlag("file", {"f"}, "read query from file"),
          jobArgsFlag(),
          textFlag("ref", {"r"}, "Ref or branch name to run query against."),
          intFlag(lib::cli::FlagKind::Int, "max-rows", {},
                  "Limit number of returned rows. (use --all-rows to disable this)", "10"),
          textFlag("namespace", {"n"},
                   "Namespace to run the query in. If not set, the query will be run in the default namespace "
                   "for your account."),
          switchFlag("all-rows", {}, "Do not limit returned rows. Supercedes --max-rows"),
          priorityFlag(),
      },
      bind(s, cmdQueryV2));
}

}  // namespace keldra
