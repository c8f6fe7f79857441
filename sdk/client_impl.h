// The client behind sdk::Client, shared by the library's source files: the
// job watchers and transfer tasks it counts for Flush, the helpers every job
// submission uses, and the query operations. Internal to the library.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kldr_proto/commander/service/v2/common.pb.h"
#include "kldr_proto/commander/service/v2/runner_events.pb.h"
#include "sdk/client.h"
#include "sdk/commander.h"

namespace keldra::sdk {

// The one-slot success signal: filled at most once, never blocking the filler.
class SuccessSignal {
 public:
  void put();
  // Waits until the signal is filled (true) or ctx ends first (false); a
  // filled signal wins over an ended context.
  bool wait(const lib::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

// The counter Flush waits on, and the tasks it counts (joined at the end).
class TaskCounter {
 public:
  ~TaskCounter();
  // Counted from this call until fn returns.
  void start(std::function<void()> fn);
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

// The outcome of a job's completion event: no error for success, else the
// outcome's text.
lib::Error handleJobCompletion(const kldr_proto::commander::service::v2::JobCompleteEvent& event);

// The context a submission is sent with: unchanged when it carries feature
// flags under "ctx-feature-flags", else with exactly one outgoing header,
// "x-keldra-feature-flags", holding the default flags as JSON.
lib::Result<lib::Context> ctxWithDefaultFeatures(const lib::Context& ctx);
lib::Result<lib::Context> ctxWithFeatures(const lib::Context& ctx, const std::map<std::string, std::string>& flags);
// The context key under which a caller may put its own flags.
inline constexpr const char* kFeatureFlagsKey = "ctx-feature-flags";
using FeatureFlagMap = std::map<std::string, std::string>;

// The common fields of every job request; fails only when the host name
// cannot be read ("get hostname: ...").
lib::Error fillJobRequestCommon(kldr_proto::commander::service::v2::JobRequestCommon* common,
                                const std::map<std::string, std::string>& args, std::optional<bool> debug,
                                std::optional<int32_t> priority);

// A failed submitting call as the caller sees it: the status message alone,
// or "unknown error: ..." for a failure without a status.
lib::Error submitError(const lib::Error& err);

// The Flight criteria expression: {"max_rows":N} or {"max_rows":null}.
lib::Result<std::string> flightCriteriaExpression(std::optional<int64_t> maxRows);

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(::keldra::sdk::Config cfg) : cfg_(std::move(cfg)) {}

  lib::Error CancelJob(const lib::Context& ctx, const std::string& jobID) override;
  const ::keldra::sdk::Config& Config() const override { return cfg_; }
  void Flush() override;
  lib::Result<QueryHandle> Query(const lib::Context& ctx, const QueryRequest* req) override;
  lib::Result<::keldra::sdk::QueryResult> QueryResult(const lib::Context& ctx, const QueryHandle& handle) override;
  lib::Result<SnapshotHandle> RunSnapshot(const lib::Context& ctx, const SnapshotRequest* req) override;
  lib::Result<SnapshotResponse> WaitForSnapshotJob(const lib::Context& ctx, const SnapshotHandle& handle) override;

  // Starts a task that Flush waits for.
  void startTask(std::function<void()> fn) { flushWG_.start(std::move(fn)); }

 private:
  // Cancels the job when ctx ends before the success signal is filled.
  void cancelJobOnContext(const lib::Context& ctx, const std::string& jobID, std::shared_ptr<SuccessSignal> success);

  ::keldra::sdk::Config cfg_;
  // Destroyed first: its tasks use the members above.
  std::once_flag flushOnce_;
  TaskCounter flushWG_;
};

}  // namespace keldra::sdk
