// Jobs and their events, persisted in SQLite so that a restart keeps the
// job list and every job's log. Events are stored in the commander's wire
// form, one row each, in the order the job produced them. Values are bound
// parameters only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "local/store/sqlite.h"

namespace keldra::local {

struct JobRecord {
  std::string id;
  std::string kind;  // "CodeSnapshotRun", "QueryRun", ...
  int kindType = 0;  // JobKind
  std::string user;
  int status = 1;  // JobStateType
  std::string statusText;
  int64_t createdNs = 0;
  int64_t startedNs = 0;   // 0: not started
  int64_t finishedNs = 0;  // 0: not finished
  std::string runner;
  std::string request;  // the submission, serialised (a run's zip is kept apart)
  std::string error;
};

struct JobQuery {
  std::vector<std::string> ids;
  std::vector<std::string> users;  // empty: everyone's
  std::vector<int> kinds;
  std::vector<int> statuses;
  int64_t createdAfterNs = 0;   // 0: no bound
  int64_t createdBeforeNs = 0;  // 0: no bound
  int64_t limit = 100;
  int64_t beforeSeq = 0;  // paging: jobs older than this submission number
};

struct JobPage {
  std::vector<JobRecord> jobs;
  int64_t lastSeq = 0;  // for the next page; 0 when there is none
};

class JobStore {
 public:
  static lib::Result<std::unique_ptr<JobStore>> open(const std::string& path);

  lib::Error insert(const JobRecord& job, const std::string& snapshotZip);
  lib::Error markRunning(const std::string& id, int64_t startedNs);
  lib::Error finish(const std::string& id, int status, const std::string& statusText, int64_t finishedNs,
                    const std::string& error);
  lib::Error appendEvent(const std::string& id, int64_t seq, const std::string& event);

  lib::Result<std::optional<JobRecord>> get(const std::string& id);
  lib::Result<JobPage> list(const JobQuery& q);
  // Up to `limit` job ids that start with `prefix`.
  lib::Result<std::vector<std::string>> idsWithPrefix(const std::string& prefix, int limit);
  // Events [start, end) in order; end 0 means to the last one; at most
  // `maxBytes` of event data (at least one event).
  lib::Result<std::vector<std::string>> events(const std::string& id, int64_t start, int64_t end, size_t maxBytes);
  lib::Result<int64_t> eventCount(const std::string& id);
  lib::Result<std::optional<std::string>> snapshot(const std::string& id);
  // Jobs that were queued or running when the last process ended.
  lib::Result<std::vector<JobRecord>> unfinished();

 private:
  explicit JobStore(std::unique_ptr<Db> db) : db_(std::move(db)) {}
  std::mutex mu_;
  std::unique_ptr<Db> db_;
};

}  // namespace keldra::local
