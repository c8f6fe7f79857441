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

// The rows are kept compactly until every value has been seen (a column's
// Arrow type depends on all of them): per chunk of rows and per column, a
// storage class byte and eight bytes of value each, texts in an arena.
struct ColumnChunk {
  std::vector<uint8_t> types;
  std::vector<int64_t> vals;  // integers; doubles bit for bit; texts as offset << 24 | length
  std::string arena;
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

constexpr int kTextLengthBits = 24;  // values are at most 8 MiB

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

struct Buffers {
  std::vector<uint8_t> validity, values, data;
};

// One column of one chunk as an Arrow array of type `t`, built in place.
arrow::ArrayPtr toArray(const arrow::TypePtr& t, const ColumnChunk& c, int64_t rows) {
  auto own = std::make_shared<Buffers>();
  auto a = std::make_shared<arrow::ArrayData>();
  a->type = t;
  a->length = rows;
  int64_t nulls = 0;
  for (uint8_t ty : c.types) nulls += ty == SQLITE_NULL;
  a->null_count = nulls;
  if (nulls > 0) {
    own->validity.assign(static_cast<size_t>((rows + 7) / 8), 0);
    for (int64_t i = 0; i < rows; ++i) {
      if (c.types[static_cast<size_t>(i)] != SQLITE_NULL) own->validity[static_cast<size_t>(i >> 3)] |= 1u << (i & 7);
    }
  }
  auto view = [](const std::vector<uint8_t>& v) {
    return arrow::Buffer{v.empty() ? nullptr : v.data(), static_cast<int64_t>(v.size())};
  };
  switch (t->id) {
    case arrow::TypeId::Int64:
    case arrow::TypeId::Float64: {
      own->values.resize(static_cast<size_t>(rows) * 8);
      auto* out = own->values.data();
      for (int64_t i = 0; i < rows; ++i) {
        uint8_t ty = c.types[static_cast<size_t>(i)];
        int64_t v = c.vals[static_cast<size_t>(i)];
        if (t->id == arrow::TypeId::Float64 && ty == SQLITE_INTEGER) {
          double d = static_cast<double>(v);
          std::memcpy(&v, &d, sizeof v);
        }
        if (ty == SQLITE_NULL) v = 0;
        std::memcpy(out + i * 8, &v, 8);
      }
      break;
    }
    case arrow::TypeId::Bool: {
      own->values.assign(static_cast<size_t>((rows + 7) / 8), 0);
      for (int64_t i = 0; i < rows; ++i) {
        if (c.types[static_cast<size_t>(i)] == SQLITE_INTEGER && c.vals[static_cast<size_t>(i)] != 0) {
          own->values[static_cast<size_t>(i >> 3)] |= 1u << (i & 7);
        }
      }
      break;
    }
    default: {  // utf8, binary: int32 offsets and the bytes
      own->values.resize(static_cast<size_t>(rows + 1) * 4);
      int32_t off = 0;
      std::memcpy(own->values.data(), &off, 4);
      std::string num;
      for (int64_t i = 0; i < rows; ++i) {
        uint8_t ty = c.types[static_cast<size_t>(i)];
        int64_t v = c.vals[static_cast<size_t>(i)];
        if (ty == SQLITE_TEXT || ty == SQLITE_BLOB) {
          size_t at = static_cast<size_t>(static_cast<uint64_t>(v) >> kTextLengthBits);
          size_t len = static_cast<size_t>(v & ((int64_t{1} << kTextLengthBits) - 1));
          own->data.insert(own->data.end(), c.arena.begin() + static_cast<std::ptrdiff_t>(at),
                           c.arena.begin() + static_cast<std::ptrdiff_t>(at + len));
        } else if (ty == SQLITE_INTEGER || ty == SQLITE_FLOAT) {
          num = ty == SQLITE_INTEGER ? std::to_string(v) : realText(asDouble(ty, v));
          own->data.insert(own->data.end(), num.begin(), num.end());
        }
        off = static_cast<int32_t>(own->data.size());
        std::memcpy(own->values.data() + (i + 1) * 4, &off, 4);
      }
      a->buffers = {view(own->validity), view(own->values), view(own->data)};
      a->owner = own;
      return a;
    }
  }
  a->buffers = {view(own->validity), view(own->values)};
  a->owner = own;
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
      chunks.emplace_back().cols.resize(static_cast<size_t>(n));
    }
    Chunk& ch = chunks.back();
    for (int i = 0; i < n; ++i) {
      ColumnInfo& ci = info[static_cast<size_t>(i)];
      ColumnChunk& c = ch.cols[static_cast<size_t>(i)];
      const int type = sqlite3_column_type(s, i);
      int64_t v = 0;
      switch (type) {
        case SQLITE_INTEGER:
          v = sqlite3_column_int64(s, i);
          ci.hasInt = true;
          if (v != 0 && v != 1) ci.only01 = false;
          break;
        case SQLITE_FLOAT: {
          double d = sqlite3_column_double(s, i);
          std::memcpy(&v, &d, sizeof v);
          ci.hasReal = true;
          break;
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          const void* p =
              type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(s, i)) : sqlite3_column_blob(s, i);
          size_t len = static_cast<size_t>(sqlite3_column_bytes(s, i));
          if (len >= (size_t{1} << kTextLengthBits)) {
            return lib::fail(lib::Error("a value is larger than keldra-local serves (16 MiB)"));
          }
          v = static_cast<int64_t>(c.arena.size() << kTextLengthBits | len);
          if (p != nullptr) c.arena.append(static_cast<const char*>(p), len);
          (type == SQLITE_TEXT ? ci.hasText : ci.hasBlob) = true;
          ch.bytes += len;
          total += len;
          break;
        }
        default:
          break;
      }
      c.types.push_back(static_cast<uint8_t>(type));
      c.vals.push_back(v);
    }
    ch.bytes += static_cast<size_t>(n) * 9;
    total += static_cast<size_t>(n) * 9;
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
    ch = Chunk();  // the compact rows are no longer needed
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
