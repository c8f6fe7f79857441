/*
 * Records a run's events and task bookkeeping and writes them out as one JSON document. Each
 * appended event is encoded at once and gathered in a pending buffer, which moves to a temporary
 * file, or to memory when there is none, each time it reaches the chunk size. The writer encodes
 * the fields before and after the events separately and streams the recorded events between them,
 * so the whole event list need not be in memory at once. The first recording error sticks: later
 * events are still counted but no longer encoded, and the document is refused.
 */
#include "cli/commands/run/run_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "lib/base/format.h"
#include "lib/json/json.h"
#include "lib/pbjson/pbjson.h"

namespace keldra::run {

namespace pb = kldr_proto::commander::service::v2;

namespace {

// Encoded events are written to the spill file in pieces of about this size.
constexpr size_t kSpillChunk = size_t{1} << 20;

// An unlinked file in $TMPDIR (or /tmp): gone with the process whatever happens.
int openSpillFile() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
  if (fd >= 0) return fd;
  // Reached when the nameless file could not be opened, for example on a file system without
  // O_TMPFILE. The named file is unlinked at once and lives on through its descriptor.
  std::string tmpl = dir + "/keldra-events-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(tmpl.c_str());
  return fd;
}

// A write may take only part of the data, so the loop drops what was taken and goes on with the
// rest; an interrupted call is repeated.
lib::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::errorf("recording the run's events: %s", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

RunnerEventLog::RunnerEventLog(bool keepJSON) : keepJSON_(keepJSON) {}

RunnerEventLog::~RunnerEventLog() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor is swapped for -1 so that the destructor of the moved-from log does not close the
// file now owned here.
RunnerEventLog::RunnerEventLog(RunnerEventLog&& other) noexcept
    : keepJSON_(other.keepJSON_),
      count_(std::exchange(other.count_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      inMemory_(std::move(other.inMemory_)),
      err_(std::move(other.err_)),
      starts_(std::move(other.starts_)),
      startNames_(std::move(other.startNames_)),
      keptBytes_(std::exchange(other.keptBytes_, 0)) {}

void RunnerEventLog::append(const pb::RunnerEvent& event, bool keepStart) {
  ++count_;
  if (keepStart && event.has_task_start()) {
    const pb::TaskStartEvent& start = event.task_start();
    if (start.task_metadata().task_type() != "PIP_INSTALL" && !startNames_.contains(start.task_name())) {
      startNames_.insert(start.task_name());
      starts_.push_back(event);
      // The name is counted on top of the event because the set of seen names holds a second copy.
      keptBytes_ += event.ByteSizeLong() + start.task_name().size();
    }
  }
  if (!keepJSON_ || err_) return;
  auto text = lib::json::encode(lib::pbjson::encodeGoJSON(event));
  if (!text) {
    err_ = text.error();
    return;
  }
  spill(*text);
}

void RunnerEventLog::spill(std::string_view text) {
  // The count already includes this event, so the first one (count 1) gets no comma and each later
  // one is preceded by one.
  if (count_ > 1) pending_ += ',';
  pending_ += text;
  if (pending_.size() >= kSpillChunk) flushPending();
}

void RunnerEventLog::flushPending() {
  if (pending_.empty()) return;
  // Once a chunk has gone to memory no file is tried again. Reading back puts the file before
  // memory, so a file opened later would place newer events ahead of older ones.
  if (fd_ < 0 && inMemory_.empty()) fd_ = openSpillFile();
  if (fd_ >= 0) {
    if (lib::Error e = writeAll(fd_, pending_)) {
      err_ = e;  // the JSON document can no longer be complete
      pending_.clear();
      return;
    }
  } else {
    inMemory_ += pending_;  // no temporary file to be had: memory it is
  }
  pending_.clear();
}

lib::Error RunnerEventLog::writeJSONElements(const std::function<void(std::string_view)>& sink) const {
  if (err_) return err_;
  if (fd_ >= 0) {
    std::string buf(kSpillChunk, '\0');
    for (off_t off = 0;;) {
      // Reading at an explicit offset leaves the descriptor's own position at the end, where the
      // next append must write.
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return lib::errorf("reading the run's events back: %s", std::strerror(errno));
      }
      if (n == 0) break;
      sink(std::string_view(buf.data(), static_cast<size_t>(n)));
      off += n;
    }
  }
  // File, memory, pending buffer: this is the order of recording, since the pending text is the
  // newest.
  if (!inMemory_.empty()) sink(inMemory_);
  if (!pending_.empty()) sink(pending_);
  return {};
}

bool RunState::admitTask(const std::string& name) {
  if (admitted_.contains(name)) return true;
  // A total of exactly kMaxTaskBytes still fits. With 10000 names admitted, a new one is refused
  // while the known ones keep passing the check above. A refused name is not stored, so it is
  // tested afresh each time.
  if (admitted_.size() >= kMaxTasks || taskBytes_ + name.size() + RunnerEvents.keptBytes() > kMaxTaskBytes) {
    overflowed = true;
    return false;
  }
  admitted_.insert(name);
  taskBytes_ += name.size();
  return true;
}

RunState NewRunState(const lib::cli::Command& cmd, const ConfigProfile& profile, TimePoint now, bool keepJSON) {
  RunState s(keepJSON);
  // Only the address is kept, so the command must outlive the state.
  s.command = &cmd;
  s.profile = profile;
  s.ProjectDir = profile.ProjectDir;
  s.StartTime = now;
  return s;
}

std::string rfc3339Nano(TimePoint t) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so instants before 1970 need a borrow: -1 ns gives 0 s and -1 ns,
  // which becomes -1 s and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = lib::format("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 1 ns gives "000000001", and 120000000 ns is cut
    // to "12". As the fraction is not zero, the trimming stops at a nonzero digit.
    std::string digits = lib::format("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off before dividing: -18000 s gives "-05:00" and 19800 s gives "+05:30".
  const long a = off < 0 ? -off : off;
  return out + lib::format("%s%02d:%02d", off < 0 ? "-" : "+", a / 3600, (a % 3600) / 60);
}

namespace {

lib::json::Json instants(const std::map<std::string, TimePoint>& m) {
  lib::json::Json o = lib::json::Json::object();
  for (const auto& [k, v] : m) o[k] = rfc3339Nano(v);  // std::map: keys already sorted
  return o;
}

}  // namespace

lib::Error writeRunStateJSON(Terminal& term, const RunState& s) {
  using lib::json::Json;
  Json head = Json::object();
  head["StartTime"] = rfc3339Nano(s.StartTime);
  Json tail = Json::object();
  tail["job_status"] = s.JobStatus;
  tail["tasks_started"] = instants(s.TasksStarted);
  tail["tasks_stopped"] = instants(s.TasksStopped);
  Json skipped = Json::object();
  for (const auto& [k, v] : s.TasksSkipped) skipped[k] = v;
  tail["tasks_skipped"] = skipped;
  tail["job_id"] = s.JobID;
  // Left out when empty, unlike job_id, which is written even as an empty string.
  if (!s.RunID.empty()) tail["run_id"] = s.RunID;
  tail["snapshot_uri"] = s.SnapshotURI;
  tail["failed_task_description"] = s.FailedFatalTaskName;
  Json nonfatal = Json::object();
  for (const auto& [k, v] : s.FailedNonfatalTaskDescriptions) nonfatal[k] = v;
  tail["nonfatal_failed_task_descriptions"] = nonfatal;
  tail["project_dir"] = s.ProjectDir;
  auto headText = lib::json::encode(head);
  if (!headText) return headText.error();
  auto tailText = lib::json::encode(tail);
  if (!tailText) return tailText.error();

  // Checked before anything is written: a failure to record prints nothing.
  if (lib::Error e = s.RunnerEvents.error()) return e;

  // Head and tail are complete objects, joined by dropping the head's "}" here and the tail's "{"
  // below, which leaves one object with the events in the middle.
  headText->pop_back();  // the closing brace; the events follow
  term.write(*headText + ",\"runner_events\":[");
  if (lib::Error e = s.RunnerEvents.writeJSONElements([&](std::string_view part) { term.write(part); })) return e;
  term.write("]," + tailText->substr(1) + "\n");
  term.flush();
  return {};
}

}  // namespace keldra::run
