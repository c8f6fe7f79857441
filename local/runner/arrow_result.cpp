#include "local/runner/arrow_result.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "lib/arrow/builder.h"
#include "lib/base/format.h"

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

lib::Result<ArrowResult> collectArrow(Stmt& stmt, const lib::Context& ctx, ResultLimits limits) {
  sqlite3_stmt* s = stmt.handle();
  const int n = sqlite3_column_count(s);
  std::vector<ColumnInfo> info(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s, i);
    const char* decl = sqlite3_column_decltype(s, i);
    info[static_cast<size_t>(i)].name = name != nullptr ? name : "";
    info[static_cast<size_t>(i)].decl = decl != nullptr ? decl : "";
  }
  std::vector<Chunk> chunks;
  int64_t rows = 0;
  size_t total = 0;
  while (true) {
    if ((rows & 1023) == 0 && ctx.done()) return lib::fail(ctx.err());
    auto more = stmt.step();
    if (!more) {
      const std::string& t = more.error().text();
      return lib::fail(lib::Error(t.starts_with("sqlite: ") ? t.substr(8) : t));
    }
    if (!*more) break;
    if (chunks.empty() || chunks.back().rows >= limits.maxBatchRows || chunks.back().bytes >= limits.maxBatchBytes) {
      // After a full chunk the result is a large one: room for a whole chunk at once.
      const Chunk* last = chunks.empty() ? nullptr : &chunks.back();
      const size_t room = last != nullptr ? static_cast<size_t>(last->rows) : 0;
      Chunk fresh;
      fresh.cols.resize(static_cast<size_t>(n));
      for (size_t i = 0; i < fresh.cols.size(); ++i) {
        ColumnChunk& c = fresh.cols[i];
        c.types.reserve(room);
        c.vals.reserve(room);
        c.ends.reserve(room + 1);
        c.ends.push_back(0);
        if (last != nullptr) c.arena.reserve(last->cols[i].arena.size() + last->cols[i].arena.size() / 8);
      }
      chunks.push_back(std::move(fresh));
    }
    Chunk& ch = chunks.back();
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
          if (len > kMaxValueBytes) {
            return lib::fail(lib::Error("a value is larger than keldra-local serves (16 MiB)"));
          }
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
    ++rows;
    if (total > limits.maxTotalBytes) {
      return lib::fail(
          lib::errorf("the result is larger than keldra-local keeps in memory (%d MiB); add a LIMIT or "
                      "select fewer columns",
                      static_cast<int64_t>(limits.maxTotalBytes >> 20)));
    }
  }

  auto schema = std::make_shared<arrow::Schema>();
  for (auto& c : info) schema->fields.push_back(arrow::field(c.name, chooseType(c)));
  ArrowResult out;
  out.schema = schema;
  out.rows = rows;
  for (auto& ch : chunks) {
    std::vector<arrow::ArrayPtr> arrays;
    for (int i = 0; i < n; ++i) {
      auto a = toArray(schema->fields[static_cast<size_t>(i)].type, ch.cols[static_cast<size_t>(i)], ch.rows);
      if (lib::Error e = arrow::validate(*a)) return lib::fail(e);
      arrays.push_back(std::move(a));
    }
    auto batch = arrow::makeBatch(schema, std::move(arrays));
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
    for (int64_t r = 0; r < rows; ++r) arrow::appendFrom(b, *batch.columns[i], r);
    auto a = b.finish();
    if (!a) return lib::fail(a.error());
    arrays.push_back(*a);
  }
  return arrow::makeBatch(batch.schema, std::move(arrays));
}

}  // namespace keldra::local
