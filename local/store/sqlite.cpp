/*
 * Wraps SQLite's C handles so that their lifetime follows C++ scope and failures come back as
 * values. A Db opens and configures the connection, a Stmt goes through bind, step and reset, and
 * a Tx pairs BEGIN with COMMIT or ROLLBACK. Stmt and Tx hold a plain pointer to their Db, which
 * must outlive their use of it.
 */
#include "local/store/sqlite.h"

#include <climits>

#include "lib/base/format.h"

namespace keldra::local {

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  // Without this check a self-assignment would finalize the statement and then keep the dead
  // handle.
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Stmt& Stmt::bind(int i, double v) {
  sqlite3_bind_double(s_, i, v);
  return *this;
}

// Texts longer than SQLite takes are refused by step() with SQLITE_TOOBIG.
Stmt& Stmt::bind(int i, std::string_view v) {
  // The plain call takes an int length, which a longer text would overflow.
  if (v.size() > static_cast<size_t>(INT_MAX)) {
    sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

Stmt& Stmt::bindBlob(int i, std::string_view v) {
  sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::bindStatic(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::bindBlobStatic(int i, std::string_view v) {
  sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_STATIC);
  return *this;
}

Stmt& Stmt::bindNull(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

lib::Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return lib::fail(db_->lastError());
}

lib::Error Stmt::run() {
  // Rows that come anyway are stepped over. The closing reset clears the bindings, so a reused
  // statement has to bind its values again.
  while (true) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) break;
  }
  return reset();
}

lib::Error Stmt::reset() {
  sqlite3_reset(s_);
  // sqlite3_reset keeps the bound values; without this they would carry over into the next run.
  sqlite3_clear_bindings(s_);
  return {};
}

std::string Stmt::text(int col) const { return std::string(textView(col)); }

std::string_view Stmt::textView(int col) const {
  // Fetch the text before its length, since the fetch may convert the value. The view points into
  // SQLite's memory and ends with the next step or reset.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  // SQLite gives a null pointer for an empty blob as well as for NULL; isNull() tells them apart.
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

lib::Result<std::unique_ptr<Db>> Db::open(const std::string& path, OpenOptions opts) {
  sqlite3* raw = nullptr;
  int flags = opts.readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before rc is checked, because a failed open usually still yields a handle that has to be
  // closed.
  std::unique_ptr<Db> db(new Db(raw));
  if (rc != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return lib::fail(lib::errorf("open %s: %s", path, msg));
  }
  sqlite3_busy_timeout(raw, opts.busyTimeoutMs);
  // Extensions stay off; our own statements never need them and user SQL
  // must not load code.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // Setting WAL mode writes to the database file, so a read-only connection takes the mode it
  // finds.
  if (!opts.readOnly) {
    if (lib::Error e = db->exec("PRAGMA journal_mode=WAL")) return lib::fail(e);
    std::string sync = std::string("PRAGMA synchronous=") + opts.synchronous;
    if (lib::Error e = db->exec(sync.c_str())) return lib::fail(e);
  }
  if (lib::Error e = db->exec("PRAGMA foreign_keys=ON")) return lib::fail(e);
  return db;
}

Db::~Db() { sqlite3_close_v2(db_); }

lib::Error Db::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return lib::Error("sqlite: " + msg);
  }
  return {};
}

lib::Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sql.size() > static_cast<size_t>(INT_MAX)) return lib::fail(lib::Error("sqlite: statement too long"));
  // Compiles the first statement only; text after it is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return lib::fail(lastError());
  return Stmt(this, s);
}

lib::Error Db::lastError(std::string_view what) const {
  std::string text = "sqlite: ";
  if (!what.empty()) text += std::string(what) + ": ";
  text += sqlite3_errmsg(db_);
  return lib::Error(std::move(text), "SQLite").withKind("SQLite", sqlite3_extended_errcode(db_));
}

lib::Result<Tx> Tx::begin(Db& db, Mode mode) {
  if (lib::Error e = db.exec(mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN")) return lib::fail(e);
  return Tx(&db);
}

Tx::~Tx() {
  // SQLite may have rolled back by itself after an error; this then fails and the result is
  // dropped.
  if (db_) db_->exec("ROLLBACK");
}

lib::Error Tx::commit() {
  if (!db_) return lib::Error("sqlite: transaction already ended");
  lib::Error e = db_->exec("COMMIT");
  // A failed COMMIT keeps db_ set, so the caller can try again or leave the rollback to the
  // destructor.
  if (!e) db_ = nullptr;
  return e;
}

// For example, a"b becomes "a""b".
std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace keldra::local
