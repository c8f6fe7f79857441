// A thin SQLite layer for the local service: connections opened in WAL mode,
// statements whose values only ever travel as bound parameters, and RAII
// transactions that roll back unless committed. Errors are values; nothing
// here throws, logs or splices a value into SQL text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace keldra::local {

class Db;

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bindBlob(int i, std::string_view v);
  // Binds without copying: the bytes must stay valid until the statement is
  // reset (bulk loads binding straight from a mapped file).
  Stmt& bindStatic(int i, std::string_view v);
  Stmt& bindBlobStatic(int i, std::string_view v);
  Stmt& bindNull(int i);
  Stmt& bind(int i, const std::optional<int64_t>& v) { return v ? bind(i, *v) : bindNull(i); }
  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... A>
  Stmt& bindAll(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  lib::Result<bool> step();
  // Steps to the end, for statements that return no rows.
  lib::Error run();
  lib::Error reset();

  int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  double real(int col) const { return sqlite3_column_double(s_, col); }
  std::string text(int col) const;
  std::string_view textView(int col) const;
  std::string blob(int col) const;
  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int type(int col) const { return sqlite3_column_type(s_, col); }
  int columns() const { return sqlite3_column_count(s_); }
  sqlite3_stmt* handle() const { return s_; }

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Db* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

struct OpenOptions {
  bool readOnly = false;
  // "NORMAL" survives a crash of the process; "FULL" also a power loss.
  const char* synchronous = "NORMAL";
  int busyTimeoutMs = 30000;
};

// One connection. Not for concurrent use: callers that share a connection
// between threads serialise their transactions themselves.
class Db {
 public:
  static lib::Result<std::unique_ptr<Db>> open(const std::string& path, OpenOptions opts = {});
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs fixed statements of our own (schema, pragmas); never user values.
  lib::Error exec(const char* sql);
  lib::Result<Stmt> prepare(std::string_view sql);
  // Prepares, binds and runs a statement that returns no rows.
  template <class... A>
  lib::Error run(std::string_view sql, const A&... args) {
    auto s = prepare(sql);
    if (!s) return s.error();
    s->bindAll(args...);
    return s->run();
  }

  int64_t lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  sqlite3* handle() const { return db_; }
  // "sqlite: <message>" for the connection's last error.
  lib::Error lastError(std::string_view what = {}) const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A transaction: BEGIN IMMEDIATE for writers (the write lock is taken at once,
// so two writers never deadlock on an upgrade), BEGIN for readers. Rolled back
// when it goes out of scope uncommitted.
class Tx {
 public:
  enum class Mode { Read, Write };
  static lib::Result<Tx> begin(Db& db, Mode mode = Mode::Write);
  Tx(Tx&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  lib::Error commit();

 private:
  explicit Tx(Db* db) : db_(db) {}
  Db* db_;
};

// An identifier for SQL text we generate (table and column names): double
// quotes, inner quotes doubled. Names with NUL bytes never reach here.
std::string quoteIdent(std::string_view name);

}  // namespace keldra::local
