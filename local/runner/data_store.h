// Table data of the local service: each data segment is one table in its
// own SQLite database (apart from the catalog, so bulk writes never hold up
// catalog requests). A job gets its own connection on which user SQL runs
// under an authorizer: reads and the job's own output table, nothing else
// (no ATTACH, no PRAGMA, no writes to other tables). Long statements stop
// when the job's context ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "local/store/catalog_store.h"
#include "local/store/sqlite.h"

namespace keldra::local {

// What user SQL may do on a job connection.
enum class SqlAccess {
  Ours,      // our own statements (views, output tables): anything
  ReadOnly,  // a user's query: SELECT only
  Create,    // a user's model: SELECT, and create and fill the one output table
};

class JobConnection {
 public:
  ~JobConnection();
  JobConnection(const JobConnection&) = delete;
  JobConnection& operator=(const JobConnection&) = delete;

  Db& db() { return *db_; }
  void setAccess(SqlAccess access, std::string outputTable = {});
  // The context that interrupts this connection's statements from now on.
  void setContext(lib::Context ctx) { ctx_ = std::move(ctx); }
  // Creates a temporary view named `viewName` over a table version's
  // segments, its columns named as the table's.
  lib::Error createView(const std::string& viewName, const TableVersion& v, CatalogStore& catalog);
  // Whether every view made so far reads segments whose columns are
  // declared with the storage types of their table's column types, so
  // that their values are known to be of those types.
  bool storedTypesHold() const { return typesHold_; }
  // A user statement prepared under `access`: exactly one statement that
  // returns rows; a second statement, a write or a denied operation is refused.
  lib::Result<Stmt> prepareUserSelect(std::string_view sql, std::string* consumed);

 private:
  friend class DataStore;
  JobConnection() = default;
  lib::Result<bool> declaredAsTyped(const std::string& table, const Segment& seg, const TableVersion& v);
  static int authorize(void* self, int action, const char* a1, const char* a2, const char* db, const char* inner);
  static int progress(void* self);
  static int busy(void* self, int count);

  std::unique_ptr<Db> db_;
  lib::Context ctx_;
  SqlAccess access_ = SqlAccess::Ours;
  std::string output_;
  bool typesHold_ = true;
};

class DataStore {
 public:
  static lib::Result<std::unique_ptr<DataStore>> open(const std::string& path);
  const std::string& path() const { return path_; }

  // A connection for one job, its statements interrupted when `ctx` ends.
  lib::Result<std::unique_ptr<JobConnection>> connect(const lib::Context& ctx, bool readOnly);
  // Drops segment tables (of failed jobs, or left by a crash).
  lib::Error drop(const std::vector<int64_t>& segments);

 private:
  DataStore(std::string path, std::unique_ptr<Db> db) : path_(std::move(path)), db_(std::move(db)) {}
  std::string path_;
  std::mutex mu_;
  std::unique_ptr<Db> db_;
};

// The SQLite storage type of a column type ("long" is INTEGER, ...).
std::string storageType(const std::string& columnType);

}  // namespace keldra::local
