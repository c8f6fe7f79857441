#include "local/runner/data_store.h"

#include <chrono>
#include <thread>

#include "lib/base/format.h"
#include "local/runner/sql_scan.h"

namespace keldra::local {

namespace {

// Values of one cell, at most: a cell must fit one Flight message.
constexpr int kMaxValueBytes = 8 << 20;
constexpr int kMaxSqlBytes = 1 << 20;

bool sameText(const char* a, const std::string& b) { return a != nullptr && b == a; }

}  // namespace

std::string storageType(const std::string& t) {
  if (t == kLong) return "INTEGER";
  if (t == kDouble) return "REAL";
  if (t == kBoolean) return "BOOLEAN";
  if (t == kBinary) return "BLOB";
  return "TEXT";
}

JobConnection::~JobConnection() = default;

int JobConnection::authorize(void* self, int action, const char* a1, const char*, const char* db, const char*) {
  auto* c = static_cast<JobConnection*>(self);
  if (c->access_ == SqlAccess::Ours) return SQLITE_OK;
  switch (action) {
    case SQLITE_READ:
      // Data segments, the job's own views and the statement's own common
      // table expressions (which belong to no database); not the schema.
      if (db == nullptr || sameText(db, "temp") || (a1 != nullptr && std::string_view(a1).starts_with("seg_"))) {
        return SQLITE_OK;
      }
      // Creating the output table reads the schema.
      if (c->access_ == SqlAccess::Create && (sameText(a1, "sqlite_master") || sameText(a1, "sqlite_schema"))) {
        return SQLITE_OK;
      }
      return SQLITE_DENY;
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      break;
  }
  if (c->access_ == SqlAccess::Create && sameText(db, "main")) {
    if (action == SQLITE_CREATE_TABLE && sameText(a1, c->output_)) return SQLITE_OK;
    if ((action == SQLITE_INSERT || action == SQLITE_UPDATE) &&
        (sameText(a1, c->output_) || sameText(a1, "sqlite_master") || sameText(a1, "sqlite_schema"))) {
      return SQLITE_OK;
    }
  }
  return SQLITE_DENY;
}

int JobConnection::progress(void* self) { return static_cast<JobConnection*>(self)->ctx_.done() ? 1 : 0; }

// Waits for another job's write to end, as long as this job is wanted.
int JobConnection::busy(void* self, int count) {
  auto* c = static_cast<JobConnection*>(self);
  if (c->ctx_.done() || count > 360000) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 1;
}

void JobConnection::setAccess(SqlAccess access, std::string outputTable) {
  access_ = access;
  output_ = std::move(outputTable);
}

// Whether a segment's columns are declared with the storage types of the
// table's column types. Imports write every value checked against its
// column's type, and a model's column types are read from the values it
// holds, so where the declarations agree every value is of its column's type.
lib::Result<bool> JobConnection::declaredAsTyped(const std::string& table, const Segment& seg, const TableVersion& v) {
  auto info = db_->prepare("SELECT name, type FROM pragma_table_info(?1)");
  if (!info) return lib::fail(info.error());
  info->bind(1, table);
  size_t i = 0;
  while (true) {
    auto r = info->step();
    if (!r) return lib::fail(r.error());
    if (!*r) break;
    if (i >= v.columns.size() || info->text(0) != seg.physical[i] || info->text(1) != storageType(v.columns[i].type)) {
      return false;
    }
    ++i;
  }
  return i == v.columns.size();
}

lib::Error JobConnection::createView(const std::string& viewName, const TableVersion& v, CatalogStore& catalog) {
  setAccess(SqlAccess::Ours);
  std::string body;
  for (int64_t segId : v.segments) {
    auto seg = catalog.segment(segId);
    if (!seg) return lib::Error(seg.error().message);
    if (seg->physical.size() != v.columns.size()) {
      return lib::errorf("data segment %d does not fit the table's columns", segId);
    }
    if (!body.empty()) body += " UNION ALL ";
    body += "SELECT ";
    for (size_t i = 0; i < v.columns.size(); ++i) {
      if (i) body += ", ";
      body += quoteIdent(seg->physical[i]) + " AS " + quoteIdent(v.columns[i].name);
    }
    body += " FROM main." + quoteIdent(segmentTable(segId));
    if (typesHold_) {
      auto held = declaredAsTyped(segmentTable(segId), *seg, v);
      if (!held) return held.error();
      typesHold_ = *held;
    }
  }
  if (body.empty()) {
    body = "SELECT ";
    for (size_t i = 0; i < v.columns.size(); ++i) {
      if (i) body += ", ";
      body += "CAST(NULL AS " + storageType(v.columns[i].type) + ") AS " + quoteIdent(v.columns[i].name);
    }
    if (v.columns.empty()) body += "NULL";
    body += " WHERE 0";
  }
  std::string sql = "CREATE TEMP VIEW " + quoteIdent(viewName) + " AS " + body;
  auto s = db_->prepare(sql);
  if (!s) return s.error();
  return s->run();
}

lib::Result<Stmt> JobConnection::prepareUserSelect(std::string_view sql, std::string* consumed) {
  if (sql.size() > static_cast<size_t>(kMaxSqlBytes)) {
    return lib::fail(lib::errorf("the SQL is too long (at most %d bytes)", kMaxSqlBytes));
  }
  // Only queries: the statement must start as one does.
  auto tokens = tokenize(sql);
  if (tokens.empty()) return lib::fail(lib::Error("the SQL holds no statement"));
  if (!tokens[0].isWord("select") && !tokens[0].isWord("with") && !tokens[0].isWord("values")) {
    return lib::fail(lib::Error("only a SELECT statement can run here"));
  }
  auto refusal = [&]() {
    std::string msg = sqlite3_errmsg(db_->handle());
    if (msg == "not authorized") msg = "only a SELECT statement can run here";
    return lib::Error(msg);
  };
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_->handle(), sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
    return lib::fail(refusal());
  }
  if (raw == nullptr) return lib::fail(lib::Error("the SQL holds no statement"));
  sqlite3_finalize(raw);
  std::string_view first(sql.data(), static_cast<size_t>(tail - sql.data()));
  std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
  // Whatever follows the first statement may only be blanks, semicolons and comments.
  sqlite3_stmt* next = nullptr;
  int rc = sqlite3_prepare_v2(db_->handle(), rest.data(), static_cast<int>(rest.size()), &next, nullptr);
  bool more = rc != SQLITE_OK || next != nullptr;
  sqlite3_finalize(next);
  if (more) return lib::fail(lib::Error("the SQL must hold exactly one statement"));
  auto owned = db_->prepare(first);
  if (!owned) return lib::fail(refusal());
  if (sqlite3_column_count(owned->handle()) == 0 || !sqlite3_stmt_readonly(owned->handle())) {
    return lib::fail(lib::Error("only a SELECT statement can run here"));
  }
  if (consumed != nullptr) *consumed = std::string(first);
  return std::move(*owned);
}

lib::Result<std::unique_ptr<DataStore>> DataStore::open(const std::string& path) {
  // Data must be on disk before the catalog refers to it.
  auto db = Db::open(path, OpenOptions{.synchronous = "FULL"});
  if (!db) return lib::fail(db.error());
  return std::unique_ptr<DataStore>(new DataStore(path, std::move(*db)));
}

lib::Result<std::unique_ptr<JobConnection>> DataStore::connect(const lib::Context& ctx, bool readOnly) {
  auto db = Db::open(path_, OpenOptions{.readOnly = readOnly, .synchronous = "FULL"});
  if (!db) return lib::fail(db.error());
  std::unique_ptr<JobConnection> c(new JobConnection());
  c->db_ = std::move(*db);
  c->ctx_ = ctx;
  sqlite3* h = c->db_->handle();
  // Bulk loads and large queries go faster with more pages in memory.
  if (lib::Error e = c->db_->exec("PRAGMA cache_size=-65536")) return lib::fail(e);
  sqlite3_set_authorizer(h, &JobConnection::authorize, c.get());
  sqlite3_progress_handler(h, 10000, &JobConnection::progress, c.get());
  sqlite3_busy_handler(h, &JobConnection::busy, c.get());
  sqlite3_limit(h, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(h, SQLITE_LIMIT_SQL_LENGTH, kMaxSqlBytes * 2);
  sqlite3_limit(h, SQLITE_LIMIT_ATTACHED, 0);
  return c;
}

lib::Error DataStore::drop(const std::vector<int64_t>& segments) {
  std::lock_guard lock(mu_);
  for (int64_t id : segments) {
    std::string sql = "DROP TABLE IF EXISTS main." + quoteIdent(segmentTable(id));
    if (lib::Error e = db_->exec(sql.c_str())) return e;
  }
  return {};
}

}  // namespace keldra::local
