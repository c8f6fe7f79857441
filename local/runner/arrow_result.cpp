#include "local/runner/arrow_result.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "lib/arrow/builder.h"
#include "lib/base/float_format.h"
#include "lib/base/format.h"
#include "local/runner/sql_scan.h"

namespace keldra::local {

namespace arrow = lib::arrow;

namespace {

// The rows are kept per chunk of rows and per column already in the shape
// of their most likely Arrow array, so that a column whose values are all
// of one storage class (the usual case) becomes its array without another
// copy: integers and reals bit for bit in `vals`, texts and bytes in `arena`
// with their end offsets. A column's Arrow type depends on all its values,
// so a column that mixes classes is rebuilt once every row has been seen.
struct ColumnChunk {
  std::vector<uint8_t> types;  // storage class per row
  std::vector<int64_t> vals;   // integers; reals bit for bit; 0 for texts and nulls
  std::vector<int32_t> ends;   // end offset in `arena` per row, after a leading 0
  std::string arena;           // texts and bytes, back to back
  int64_t nulls = 0;
};

struct Chunk {
  int64_t rows = 0;
  size_t bytes = 0;
  std::vector<ColumnChunk> cols;
};

struct ColumnInfo {
  std::string name;
  std::string decl;
  bool hasInt = false, hasReal = false, hasText = false, hasBlob = false, only01 = true;
};

// A value of at most 16 MiB, so that a chunk's offsets stay well inside int32.
constexpr size_t kMaxValueBytes = (size_t{1} << 24) - 1;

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

arrow::TypePtr chooseType(const ColumnInfo& c) {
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
  std::string s = lib::formatFloat(d, 'g', 15);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

double asDouble(uint8_t type, int64_t v) {
  if (type == SQLITE_INTEGER) return static_cast<double>(v);
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

// The memory of one array: whichever of the chunk's vectors it took over,
// and buffers made for it.
struct Buffers {
  std::vector<uint8_t> validity, bits;
  std::vector<int64_t> vals;
  std::vector<int32_t> ends;
  std::string data;
};

template <class V>
arrow::Buffer view(const V& v) {
  return arrow::Buffer{v.empty() ? nullptr : reinterpret_cast<const uint8_t*>(v.data()),
                       static_cast<int64_t>(v.size() * sizeof(typename V::value_type))};
}

// One column of one chunk as an Arrow array of type `t`; the chunk's
// vectors are moved into the array where they already have its shape.
arrow::ArrayPtr toArray(const arrow::TypePtr& t, ColumnChunk& c, int64_t rows) {
  auto own = std::make_shared<Buffers>();
  auto a = std::make_shared<arrow::ArrayData>();
  a->type = t;
  a->length = rows;
  a->null_count = c.nulls;
  if (c.nulls > 0) {
    own->validity.assign(static_cast<size_t>((rows + 7) / 8), 0);
    for (int64_t i = 0; i < rows; ++i) {
      if (c.types[static_cast<size_t>(i)] != SQLITE_NULL) own->validity[static_cast<size_t>(i >> 3)] |= 1u << (i & 7);
    }
  }
  switch (t->id) {
    case arrow::TypeId::Int64:
    case arrow::TypeId::Float64: {
      // Nulls are already 0; only integers in a column of reals change.
      if (t->id == arrow::TypeId::Float64) {
        for (int64_t i = 0; i < rows; ++i) {
          if (c.types[static_cast<size_t>(i)] != SQLITE_INTEGER) continue;
          int64_t& v = c.vals[static_cast<size_t>(i)];
          double d = static_cast<double>(v);
          std::memcpy(&v, &d, sizeof v);
        }
      }
      own->vals = std::move(c.vals);
      a->buffers = {view(own->validity), view(own->vals)};
      break;
    }
    case arrow::TypeId::Bool: {
      own->bits.assign(static_cast<size_t>((rows + 7) / 8), 0);
      for (int64_t i = 0; i < rows; ++i) {
        if (c.types[static_cast<size_t>(i)] == SQLITE_INTEGER && c.vals[static_cast<size_t>(i)] != 0) {
          own->bits[static_cast<size_t>(i >> 3)] |= 1u << (i & 7);
        }
      }
      a->buffers = {view(own->validity), view(own->bits)};
      break;
    }
    default: {  // utf8, binary: int32 offsets and the bytes
      bool numbers = false;
      for (uint8_t ty : c.types) numbers |= ty == SQLITE_INTEGER || ty == SQLITE_FLOAT;
      if (!numbers) {
        own->ends = std::move(c.ends);
        own->data = std::move(c.arena);
      } else {
        // Numbers among texts are shown as SQLite writes them.
        own->ends.reserve(static_cast<size_t>(rows) + 1);
        own->ends.push_back(0);
        own->data.reserve(c.arena.size());
        for (int64_t i = 0; i < rows; ++i) {
          const uint8_t ty = c.types[static_cast<size_t>(i)];
          const int64_t v = c.vals[static_cast<size_t>(i)];
          if (ty == SQLITE_TEXT || ty == SQLITE_BLOB) {
            const int32_t from = c.ends[static_cast<size_t>(i)];
            own->data.append(c.arena, static_cast<size_t>(from),
                             static_cast<size_t>(c.ends[static_cast<size_t>(i) + 1] - from));
          } else if (ty == SQLITE_INTEGER) {
            own->data += std::to_string(v);
          } else if (ty == SQLITE_FLOAT) {
            own->data += realText(asDouble(ty, v));
          }
          own->ends.push_back(static_cast<int32_t>(own->data.size()));
        }
      }
      a->buffers = {view(own->validity), view(own->ends), view(own->data)};
      break;
    }
  }
  a->owner = own;
  c = ColumnChunk();
  return a;
}

}  // namespace

namespace {

std::vector<ColumnInfo> columnInfo(sqlite3_stmt* s) {
  const int n = sqlite3_column_count(s);
  std::vector<ColumnInfo> info(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s, i);
    const char* decl = sqlite3_column_decltype(s, i);
    info[static_cast<size_t>(i)].name = name != nullptr ? name : "";
    info[static_cast<size_t>(i)].decl = decl != nullptr ? decl : "";
  }
  return info;
}

// A chunk for the next rows; after a full chunk the result is a large one,
// so room for a whole chunk is reserved at once.
Chunk newChunk(size_t n, const Chunk* last) {
  const size_t room = last != nullptr ? static_cast<size_t>(last->rows) : 0;
  Chunk fresh;
  fresh.cols.resize(n);
  for (size_t i = 0; i < n; ++i) {
    ColumnChunk& c = fresh.cols[i];
    c.types.reserve(room);
    c.vals.reserve(room);
    c.ends.reserve(room + 1);
    c.ends.push_back(0);
    if (last != nullptr) c.arena.reserve(last->cols[i].arena.size() + last->cols[i].arena.size() / 8);
  }
  return fresh;
}

// Reads the current row of `s` into `ch`, noting each value's class in `info`.
lib::Error appendRow(sqlite3_stmt* s, std::vector<ColumnInfo>& info, Chunk& ch, size_t& total) {
  const int n = static_cast<int>(info.size());
  for (int i = 0; i < n; ++i) {
    ColumnInfo& ci = info[static_cast<size_t>(i)];
    ColumnChunk& c = ch.cols[static_cast<size_t>(i)];
    // One look-up of the cell, then its value: the connection belongs to
    // this job's thread alone, so the unprotected value is safe to read.
    sqlite3_value* cell = sqlite3_column_value(s, i);
    const int type = sqlite3_value_type(cell);
    int64_t v = 0;
    switch (type) {
      case SQLITE_INTEGER:
        v = sqlite3_value_int64(cell);
        ci.hasInt = true;
        if (v != 0 && v != 1) ci.only01 = false;
        break;
      case SQLITE_FLOAT: {
        double d = sqlite3_value_double(cell);
        std::memcpy(&v, &d, sizeof v);
        ci.hasReal = true;
        break;
      }
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const void* p =
            type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(cell)) : sqlite3_value_blob(cell);
        const size_t len = static_cast<size_t>(sqlite3_value_bytes(cell));
        if (len > kMaxValueBytes) return lib::Error("a value is larger than keldra-local serves (16 MiB)");
        if (p != nullptr) c.arena.append(static_cast<const char*>(p), len);
        (type == SQLITE_TEXT ? ci.hasText : ci.hasBlob) = true;
        ch.bytes += len;
        total += len;
        break;
      }
      default:
        ++c.nulls;
        break;
    }
    c.types.push_back(static_cast<uint8_t>(type));
    c.vals.push_back(v);
    c.ends.push_back(static_cast<int32_t>(c.arena.size()));
  }
  ch.bytes += static_cast<size_t>(n) * 13;
  total += static_cast<size_t>(n) * 13;
  ++ch.rows;
  return {};
}

lib::Error tooLarge(const ResultLimits& limits) {
  return lib::errorf(
      "the result is larger than keldra-local keeps in memory (%d MiB); add a LIMIT or select fewer columns",
      static_cast<int64_t>(limits.maxTotalBytes >> 20));
}

lib::Error stepError(const lib::Error& e) {
  const std::string& t = e.text();
  return lib::Error(t.starts_with("sqlite: ") ? t.substr(8) : t);
}

lib::Result<std::shared_ptr<const arrow::RecordBatch>> toBatch(const std::shared_ptr<const arrow::Schema>& schema,
                                                               Chunk& ch) {
  std::vector<arrow::ArrayPtr> arrays;
  for (size_t i = 0; i < ch.cols.size(); ++i) {
    auto a = toArray(schema->fields[i].type, ch.cols[i], ch.rows);
    if (lib::Error e = arrow::validate(*a)) return lib::fail(e);
    arrays.push_back(std::move(a));
  }
  return arrow::makeBatch(schema, std::move(arrays));
}

// Whether the values seen in a chunk all are of the Arrow type `t`, so
// that the type chosen after every row would have been `t` as well.
bool conforms(const arrow::DataType& t, const ColumnInfo& c) {
  switch (t.id) {
    case arrow::TypeId::Int64:
      return !c.hasReal && !c.hasText && !c.hasBlob;
    case arrow::TypeId::Float64:
      return !c.hasInt && !c.hasText && !c.hasBlob;
    case arrow::TypeId::Bool:
      return !c.hasReal && !c.hasText && !c.hasBlob && c.only01;
    case arrow::TypeId::Binary:
      return !c.hasInt && !c.hasReal && !c.hasText;
    default:
      return !c.hasInt && !c.hasReal && !c.hasBlob;
  }
}

}  // namespace

lib::Result<ArrowResult> collectArrow(Stmt& stmt, const lib::Context& ctx, ResultLimits limits) {
  sqlite3_stmt* s = stmt.handle();
  std::vector<ColumnInfo> info = columnInfo(s);
  const size_t n = info.size();
  std::vector<Chunk> chunks;
  int64_t rows = 0;
  size_t total = 0;
  while (true) {
    if ((rows & 1023) == 0 && ctx.done()) return lib::fail(ctx.err());
    auto more = stmt.step();
    if (!more) return lib::fail(stepError(more.error()));
    if (!*more) break;
    if (chunks.empty() || chunks.back().rows >= limits.maxBatchRows || chunks.back().bytes >= limits.maxBatchBytes) {
      chunks.push_back(newChunk(n, chunks.empty() ? nullptr : &chunks.back()));
    }
    if (lib::Error e = appendRow(s, info, chunks.back(), total)) return lib::fail(e);
    ++rows;
    if (total > limits.maxTotalBytes) return lib::fail(tooLarge(limits));
  }

  auto schema = std::make_shared<arrow::Schema>();
  for (auto& c : info) schema->fields.push_back(arrow::field(c.name, chooseType(c)));
  ArrowResult out;
  out.schema = schema;
  out.rows = rows;
  for (auto& ch : chunks) {
    auto batch = toBatch(schema, ch);
    if (!batch) return lib::fail(batch.error());
    out.batches.push_back(*batch);
  }
  return out;
}

std::shared_ptr<const arrow::Schema> declaredSchema(Stmt& stmt, std::string_view sql) {
  // A compound statement's columns carry the declared types of its first
  // part only, so any part may hold values of other types.
  for (const SqlToken& t : tokenize(sql)) {
    if (t.isWord("union") || t.isWord("intersect") || t.isWord("except") || t.isWord("values")) return nullptr;
  }
  auto schema = std::make_shared<arrow::Schema>();
  for (const ColumnInfo& c : columnInfo(stmt.handle())) {
    // Only the storage types the service writes for its tables' columns;
    // an expression has no declared type at all.
    arrow::TypePtr t;
    if (c.decl == "INTEGER") {
      t = arrow::int64();
    } else if (c.decl == "REAL") {
      t = arrow::float64();
    } else if (c.decl == "TEXT") {
      t = arrow::utf8();
    } else if (c.decl == "BLOB") {
      t = arrow::binary();
    } else if (c.decl == "BOOLEAN") {
      t = arrow::boolean();
    } else {
      return nullptr;
    }
    schema->fields.push_back(arrow::field(c.name, t));
  }
  return schema;
}

lib::Error streamArrow(Stmt& stmt, const lib::Context& ctx, ResultStream& out, ResultLimits limits) {
  sqlite3_stmt* s = stmt.handle();
  const std::vector<ColumnInfo> names = columnInfo(s);
  const auto& schema = out.schema();
  if (names.size() != schema->fields.size()) return lib::Error("the result's columns changed");
  const size_t n = names.size();
  std::vector<ColumnInfo> info(n);
  std::optional<Chunk> ch;
  int64_t rows = 0;
  size_t total = 0;
  auto flush = [&]() -> lib::Error {
    for (size_t i = 0; i < n; ++i) {
      if (!conforms(*schema->fields[i].type, info[i])) {
        // Never changed silently: the reader learns which column to cast.
        return lib::Error(
            lib::format("the column %q holds a value that is not of its declared type %s; select it through an "
                        "expression such as CAST to read it",
                        names[i].name, names[i].decl));
      }
      info[i] = ColumnInfo();
    }
    auto batch = toBatch(schema, *ch);
    if (!batch) return batch.error();
    out.push(*batch);
    return {};
  };
  while (true) {
    if ((rows & 1023) == 0 && ctx.done()) return ctx.err();
    auto more = stmt.step();
    if (!more) return stepError(more.error());
    if (!*more) break;
    if (ch && (ch->rows >= limits.maxBatchRows || ch->bytes >= limits.maxBatchBytes)) {
      if (lib::Error e = flush()) return e;
      ch = newChunk(n, &*ch);
    } else if (!ch) {
      ch = newChunk(n, nullptr);
    }
    if (lib::Error e = appendRow(s, info, *ch, total)) return e;
    ++rows;
    if (total > limits.maxTotalBytes) return tooLarge(limits);
  }
  if (ch) {
    if (lib::Error e = flush()) return e;
  }
  return {};
}

ResultStream::ResultStream(std::shared_ptr<const arrow::Schema> schema) : schema_(std::move(schema)) {}

std::shared_ptr<ResultStream> ResultStream::of(ArrowResult result) {
  auto s = std::make_shared<ResultStream>(result.schema);
  s->batches_ = std::move(result.batches);
  s->rows_ = result.rows;
  s->done_ = true;
  return s;
}

void ResultStream::push(std::shared_ptr<const arrow::RecordBatch> batch) {
  {
    std::lock_guard lock(mu_);
    rows_ += batch->num_rows;
    batches_.push_back(std::move(batch));
  }
  cv_.notify_all();
}

void ResultStream::finish(lib::Error error) {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    error_ = std::move(error);
  }
  cv_.notify_all();
}

ResultStream::Next ResultStream::next(size_t i, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return i < batches_.size() || done_; });
  Next out;
  if (i < batches_.size()) {
    out.batch = batches_[i];
  } else if (done_) {
    out.end = true;
    out.error = error_;
  }
  return out;
}

std::optional<int64_t> ResultStream::rows() {
  std::lock_guard lock(mu_);
  if (!done_ || error_) return std::nullopt;
  return rows_;
}

lib::Result<std::shared_ptr<const arrow::RecordBatch>> headOf(const arrow::RecordBatch& batch, int64_t rows) {
  rows = std::clamp<int64_t>(rows, 0, batch.num_rows);
  std::vector<arrow::ArrayPtr> arrays;
  for (size_t i = 0; i < batch.columns.size(); ++i) {
    arrow::ArrayBuilder b(batch.schema->fields[i].type);
    for (int64_t r = 0; r < rows; ++r) arrow::appendFrom(b, *batch.columns[i], r);
    auto a = b.finish();
    if (!a) return lib::fail(a.error());
    arrays.push_back(*a);
  }
  return arrow::makeBatch(batch.schema, std::move(arrays));
}

}  // namespace keldra::local
