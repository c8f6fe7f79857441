/*
 * Keeps jobs, their events and their code snapshots in three SQLite tables. A job's row is
 * inserted once and then updated when it starts and when it ends, while events are added as
 * separate rows under numbers the caller chooses. After opening, each public method holds mu_ for
 * its whole length, so one thread at a time uses the connection. Database failures come back as
 * errors, and a job or snapshot that isn't there comes back as an empty optional.
 */
#include "local/jobs/job_store.h"

#include <algorithm>

namespace keldra::local {

namespace {

// The jobs' seq is SQLite's row number, assigned on insert, so a higher one means a newer job;
// listing sorts and pages by it. The key (job, seq) refuses a second event with the same number
// and keeps a job's events together in order. An existing table is left as it is, so a column
// added here doesn't reach databases already created.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs(
  seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, kind_type INTEGER NOT NULL,
  user TEXT NOT NULL, status INTEGER NOT NULL, status_text TEXT NOT NULL,
  created_ns INTEGER NOT NULL, started_ns INTEGER NOT NULL, finished_ns INTEGER NOT NULL,
  runner TEXT NOT NULL, request BLOB NOT NULL, error TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS job_events(
  job TEXT NOT NULL, seq INTEGER NOT NULL, event BLOB NOT NULL, PRIMARY KEY(job, seq)) STRICT, WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS snapshots(job TEXT PRIMARY KEY, zip BLOB NOT NULL) STRICT;
)sql";

// readJob takes these by position, 0 to 11, and list() reads seq at 12, so a change of order must
// be made in all three places.
constexpr const char* kColumns =
    "id, kind, kind_type, user, status, status_text, created_ns, started_ns, finished_ns, runner, request, error, seq";

JobRecord readJob(const Stmt& s) {
  JobRecord j;
  j.id = s.text(0);
  j.kind = s.text(1);
  j.kindType = static_cast<int>(s.int64(2));
  j.user = s.text(3);
  j.status = static_cast<int>(s.int64(4));
  j.statusText = s.text(5);
  j.createdNs = s.int64(6);
  j.startedNs = s.int64(7);
  j.finishedNs = s.int64(8);
  j.runner = s.text(9);
  j.request = s.blob(10);
  j.error = s.text(11);
  return j;
}

// "(?,?,?)" for n values.
std::string placeholders(size_t n) {
  // Callers leave the clause out for an empty list, which means no restriction.
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out + ")";
}

}  // namespace

lib::Result<std::unique_ptr<JobStore>> JobStore::open(const std::string& path) {
  auto db = Db::open(path, OpenOptions{});
  if (!db) return lib::fail(db.error());
  if (lib::Error e = (*db)->exec(kSchema)) return lib::fail(e);
  return std::unique_ptr<JobStore>(new JobStore(std::move(*db)));
}

// The row and the zip share one transaction, and the commit is reached only when both are written,
// so a run isn't stored without its code.
lib::Error JobStore::insert(const JobRecord& j, const std::string& snapshotZip) {
  std::lock_guard lock(mu_);
  auto tx = Tx::begin(*db_);
  if (!tx) return tx.error();
  auto s = db_->prepare(
      "INSERT INTO jobs(id, kind, kind_type, user, status, status_text, created_ns, started_ns, finished_ns, runner, "
      "request, error) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!s) return s.error();
  s->bindAll(j.id, j.kind, j.kindType, j.user, j.status, j.statusText, j.createdNs, j.startedNs, j.finishedNs,
             j.runner);
  // Bound as a blob, because a STRICT table refuses text in a BLOB column. bindAll has filled
  // parameters 1 to 10.
  s->bindBlob(11, j.request);
  s->bind(12, j.error);
  if (lib::Error e = s->run()) return e;
  if (!snapshotZip.empty()) {
    auto z = db_->prepare("INSERT INTO snapshots VALUES(?,?)");
    if (!z) return z.error();
    z->bind(1, j.id);
    z->bindBlob(2, snapshotZip);
    if (lib::Error e = z->run()) return e;
  }
  return tx->commit();
}

lib::Error JobStore::markRunning(const std::string& id, int64_t startedNs) {
  std::lock_guard lock(mu_);
  // Status 2 is one of the two that unfinished() selects, so a job killed while running is found
  // at the next start.
  return db_->run("UPDATE jobs SET status=2, status_text='RUNNING', started_ns=? WHERE id=?", startedNs, id);
}

lib::Error JobStore::finish(const std::string& id, int status, const std::string& statusText, int64_t finishedNs,
                            const std::string& error) {
  std::lock_guard lock(mu_);
  return db_->run("UPDATE jobs SET status=?, status_text=?, finished_ns=?, error=? WHERE id=?", status, statusText,
                  finishedNs, error, id);
}

// The number must be new for this job, or the primary key makes the insert fail.
lib::Error JobStore::appendEvent(const std::string& id, int64_t seq, const std::string& event) {
  std::lock_guard lock(mu_);
  auto s = db_->prepare("INSERT INTO job_events VALUES(?,?,?)");
  if (!s) return s.error();
  s->bindAll(id, seq);
  s->bindBlob(3, event);
  return s->run();
}

lib::Result<std::optional<JobRecord>> JobStore::get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto s = db_->prepare(std::string("SELECT ") + kColumns + " FROM jobs WHERE id=?");
  if (!s) return lib::fail(s.error());
  s->bind(1, id);
  auto r = s->step();
  if (!r) return lib::fail(r.error());
  if (!*r) return std::optional<JobRecord>();
  return std::optional<JobRecord>(readJob(*s));
}

lib::Result<JobPage> JobStore::list(const JobQuery& q) {
  std::lock_guard lock(mu_);
  // The always-true condition lets each filter simply add its own AND: two ids and one status give
  // "WHERE 1=1 AND id IN (?,?) AND status IN (?)".
  std::string sql = std::string("SELECT ") + kColumns + " FROM jobs WHERE 1=1";
  if (!q.ids.empty()) sql += " AND id IN " + placeholders(q.ids.size());
  if (!q.users.empty()) sql += " AND user IN " + placeholders(q.users.size());
  if (!q.kinds.empty()) sql += " AND kind_type IN " + placeholders(q.kinds.size());
  if (!q.statuses.empty()) sql += " AND status IN " + placeholders(q.statuses.size());
  if (q.createdAfterNs != 0) sql += " AND created_ns > ?";
  if (q.createdBeforeNs != 0) sql += " AND created_ns < ?";
  if (q.beforeSeq != 0) sql += " AND seq < ?";
  sql += " ORDER BY seq DESC LIMIT ?";
  auto s = db_->prepare(sql);
  if (!s) return lib::fail(s.error());
  // The values must be bound in the same order as the clauses were added above, under the same
  // conditions.
  int i = 0;
  for (const auto& v : q.ids) s->bind(++i, v);
  for (const auto& v : q.users) s->bind(++i, v);
  for (int v : q.kinds) s->bind(++i, v);
  for (int v : q.statuses) s->bind(++i, v);
  if (q.createdAfterNs != 0) s->bind(++i, q.createdAfterNs);
  if (q.createdBeforeNs != 0) s->bind(++i, q.createdBeforeNs);
  if (q.beforeSeq != 0) s->bind(++i, q.beforeSeq);
  // One row more than asked for shows whether another page follows.
  s->bind(++i, q.limit + 1);
  JobPage page;
  int64_t last = 0;
  while (true) {
    auto r = s->step();
    if (!r) return lib::fail(r.error());
    if (!*r) break;
    // With limit 2 and rows 9, 7 and 4, the page holds 9 and 7, and reaching 4 sets lastSeq to 7;
    // asking again with beforeSeq 7 starts at 4. With only two rows lastSeq is left unset.
    if (static_cast<int64_t>(page.jobs.size()) == q.limit) {
      page.lastSeq = last;
      break;
    }
    page.jobs.push_back(readJob(*s));
    last = s->int64(12);
  }
  return page;
}

lib::Result<std::vector<std::string>> JobStore::idsWithPrefix(const std::string& prefix, int limit) {
  std::lock_guard lock(mu_);
  // substr rather than LIKE, so "%" and "_" in the prefix are plain characters.
  auto s = db_->prepare("SELECT id FROM jobs WHERE substr(id, 1, length(?1)) = ?1 ORDER BY seq DESC LIMIT ?2");
  if (!s) return lib::fail(s.error());
  s->bindAll(prefix, limit);
  std::vector<std::string> out;
  while (true) {
    auto r = s->step();
    if (!r) return lib::fail(r.error());
    if (!*r) break;
    out.push_back(s->text(0));
  }
  return out;
}

lib::Result<std::vector<std::string>> JobStore::events(const std::string& id, int64_t start, int64_t end,
                                                       size_t maxBytes) {
  std::lock_guard lock(mu_);
  // The range includes start and excludes end, and an end of 0 means no upper bound, which is why
  // end is bound twice.
  auto s = db_->prepare("SELECT event FROM job_events WHERE job=? AND seq >= ? AND (? = 0 OR seq < ?) ORDER BY seq");
  if (!s) return lib::fail(s.error());
  s->bindAll(id, std::max<int64_t>(start, 0), end, end);
  std::vector<std::string> out;
  size_t bytes = 0;
  while (true) {
    auto r = s->step();
    if (!r) return lib::fail(r.error());
    if (!*r) break;
    std::string ev = s->blob(0);
    bytes += ev.size();
    // The first event is returned whatever its size, so a caller that pages always moves on. With
    // maxBytes 10 and events of 6, 3 and 4 bytes, the total reaches 9 and then 13, so two are
    // returned.
    if (!out.empty() && bytes > maxBytes) break;
    out.push_back(std::move(ev));
  }
  return out;
}

lib::Result<int64_t> JobStore::eventCount(const std::string& id) {
  std::lock_guard lock(mu_);
  auto s = db_->prepare("SELECT count(*) FROM job_events WHERE job=?");
  if (!s) return lib::fail(s.error());
  s->bind(1, id);
  auto r = s->step();
  if (!r) return lib::fail(r.error());
  // count(*) yields a row even for a job without events, so there is no empty case to handle.
  return s->int64(0);
}

lib::Result<std::optional<std::string>> JobStore::snapshot(const std::string& id) {
  std::lock_guard lock(mu_);
  auto s = db_->prepare("SELECT zip FROM snapshots WHERE job=?");
  if (!s) return lib::fail(s.error());
  s->bind(1, id);
  auto r = s->step();
  if (!r) return lib::fail(r.error());
  // Also the answer for a job that was inserted with an empty zip, since no snapshot row is
  // written then.
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>(s->blob(0));
}

lib::Result<std::vector<JobRecord>> JobStore::unfinished() {
  std::lock_guard lock(mu_);
  // 1 is queued and 2 is running. The rows are collected before returning, so recovery can update
  // them through methods that take mu_ again.
  auto s = db_->prepare(std::string("SELECT ") + kColumns + " FROM jobs WHERE status IN (1, 2) ORDER BY seq");
  if (!s) return lib::fail(s.error());
  std::vector<JobRecord> out;
  while (true) {
    auto r = s->step();
    if (!r) return lib::fail(r.error());
    if (!*r) break;
    out.push_back(readJob(*s));
  }
  return out;
}

}  // namespace keldra::local
