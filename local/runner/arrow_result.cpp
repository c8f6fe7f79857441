#include "local/runner/arrow_result.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "lib/arrow/builder.h"
#include "lib/base/format.h"

namespace keldra::local {

namespace arrow = lib::arrow;

namespace {

struct Cell {
  int type = SQLITE_NULL;
  int64_t i = 0;
  double d = 0;
  size_t off = 0, len = 0;  // into the column's arena (texts and bytes)
};

struct ColumnData {
  std::string name;
  std::string decl;
  std::vector<Cell> cells;
  std::string arena;
  bool hasInt = false, hasReal = false, hasText = false, hasBlob = false, only01 = true;
};

bool declStarts(const std::string& decl, std::string_view prefix) {
  if (decl.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(decl[i])) != prefix[i]) return false;
  }
  return true;
}

bool declHas(const std::string& decl, std::string_view part) {
  std::string up;
  for (char c : decl) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up.find(part) != std::string::npos;
}

arrow::TypePtr chooseType(const ColumnData& c) {
  if (declStarts(c.decl, "BOOL") && !c.hasReal && !c.hasText && !c.hasBlob && c.only01) return arrow::boolean();
  if (c.hasBlob) return arrow::binary();
  if (c.hasText) return arrow::utf8();
  if (c.hasReal) return arrow::float64();
  if (c.hasInt) return arrow::int64();
  // Only nulls: the declared type decides, as SQLite's affinity rules read it.
  if (declHas(c.decl, "INT")) return arrow::int64();
  if (declHas(c.decl, "REAL") || declHas(c.decl, "FLOA") || declHas(c.decl, "DOUB")) return arrow::float64();
  if (declHas(c.decl, "BLOB")) return arrow::binary();
  return arrow::utf8();
}

// A real as SQLite writes it in text ("1.0", "0.1", "1.5e+20").
std::string realText(double d) {
  std::string s = lib::format_float(d, 'g', 15);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

void appendCell(arrow::ArrayBuilder& b, const ColumnData& c, const Cell& cell) {
  if (cell.type == SQLITE_NULL) {
    b.append_null();
    return;
  }
  switch (b.type()->id) {
    case arrow::TypeId::Bool:
      b.append_bool(cell.i != 0);
      return;
    case arrow::TypeId::Int64:
      b.append_int(cell.i);
      return;
    case arrow::TypeId::Float64:
      b.append_float(cell.type == SQLITE_INTEGER ? static_cast<double>(cell.i) : cell.d);
      return;
    default:
      break;
  }
  if (cell.type == SQLITE_INTEGER) {
    b.append_bytes(std::to_string(cell.i));
  } else if (cell.type == SQLITE_FLOAT) {
    b.append_bytes(realText(cell.d));
  } else {
    b.append_bytes(std::string_view(c.arena).substr(cell.off, cell.len));
  }
}

}  // namespace

lib::Result<ArrowResult> collectArrow(Stmt& stmt, const lib::Context& ctx, ResultLimits limits) {
  sqlite3_stmt* s = stmt.handle();
  const int n = sqlite3_column_count(s);
  std::vector<ColumnData> cols(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s, i);
    const char* decl = sqlite3_column_decltype(s, i);
    cols[static_cast<size_t>(i)].name = name != nullptr ? name : "";
    cols[static_cast<size_t>(i)].decl = decl != nullptr ? decl : "";
  }
  int64_t rows = 0;
  size_t total = 0;
  while (true) {
    if ((rows & 1023) == 0 && ctx.done()) return lib::fail(ctx.err());
    auto more = stmt.step();
    if (!more)
      return lib::fail(lib::Error(more.error().text().starts_with("sqlite: ") ? more.error().text().substr(8)
                                                                              : more.error().text()));
    if (!*more) break;
    for (int i = 0; i < n; ++i) {
      ColumnData& c = cols[static_cast<size_t>(i)];
      Cell cell;
      cell.type = sqlite3_column_type(s, i);
      switch (cell.type) {
        case SQLITE_INTEGER:
          cell.i = sqlite3_column_int64(s, i);
          c.hasInt = true;
          if (cell.i != 0 && cell.i != 1) c.only01 = false;
          break;
        case SQLITE_FLOAT:
          cell.d = sqlite3_column_double(s, i);
          c.hasReal = true;
          break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          const void* p = cell.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(s, i))
                                                   : sqlite3_column_blob(s, i);
          cell.len = static_cast<size_t>(sqlite3_column_bytes(s, i));
          cell.off = c.arena.size();
          if (p != nullptr) c.arena.append(static_cast<const char*>(p), cell.len);
          (cell.type == SQLITE_TEXT ? c.hasText : c.hasBlob) = true;
          total += cell.len;
          break;
        }
        default:
          break;
      }
      c.cells.push_back(cell);
      total += sizeof(Cell);
    }
    ++rows;
    if (total > limits.maxTotalBytes) {
      return lib::fail(
          lib::errorf("the result is larger than keldra-local keeps in memory (%d MiB); add a LIMIT or "
                      "select fewer columns",
                      static_cast<int64_t>(limits.maxTotalBytes >> 20)));
    }
  }

  auto schema = std::make_shared<arrow::Schema>();
  for (auto& c : cols) schema->fields.push_back(arrow::field(c.name, chooseType(c)));
  ArrowResult out;
  out.schema = schema;
  out.rows = rows;
  int64_t row = 0;
  while (row < rows) {
    std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders;
    for (auto& f : schema->fields) builders.push_back(std::make_unique<arrow::ArrayBuilder>(f.type));
    size_t bytes = 0;
    int64_t start = row;
    while (row < rows && row - start < limits.maxBatchRows && (bytes < limits.maxBatchBytes || row == start)) {
      for (int i = 0; i < n; ++i) {
        const ColumnData& c = cols[static_cast<size_t>(i)];
        const Cell& cell = c.cells[static_cast<size_t>(row)];
        appendCell(*builders[static_cast<size_t>(i)], c, cell);
        bytes += cell.len + 8;
      }
      ++row;
    }
    std::vector<arrow::ArrayPtr> arrays;
    for (auto& b : builders) {
      auto a = b->finish();
      if (!a) return lib::fail(a.error());
      arrays.push_back(*a);
    }
    auto batch = arrow::make_batch(schema, std::move(arrays));
    if (!batch) return lib::fail(batch.error());
    out.batches.push_back(*batch);
  }
  return out;
}

lib::Result<std::shared_ptr<const arrow::RecordBatch>> headOf(const arrow::RecordBatch& batch, int64_t rows) {
  rows = std::clamp<int64_t>(rows, 0, batch.num_rows);
  std::vector<arrow::ArrayPtr> arrays;
  for (size_t i = 0; i < batch.columns.size(); ++i) {
    arrow::ArrayBuilder b(batch.schema->fields[i].type);
    for (int64_t r = 0; r < rows; ++r) arrow::append_from(b, *batch.columns[i], r);
    auto a = b.finish();
    if (!a) return lib::fail(a.error());
    arrays.push_back(*a);
  }
  return arrow::make_batch(batch.schema, std::move(arrays));
}

}  // namespace keldra::local
