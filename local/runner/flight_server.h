// Arrow Flight servers for query results: one per query job, on a free port
// of the listen address, answering only calls that carry the job's own
// token. A server lists one flight (its row count bounded by the client's
// "max_rows" criteria), streams the batches with our IPC writer, and goes
// away on the "shutdown" action, after ten idle minutes, or when the
// service stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "local/runner/arrow_result.h"

namespace keldra::local {

struct FlightEndpoint {
  std::string endpoint;  // host:port
  std::string token;
};

class FlightServers {
 public:
  FlightServers(std::string host, std::chrono::seconds idle = std::chrono::minutes(10), size_t maxLive = 32);
  ~FlightServers();
  FlightServers(const FlightServers&) = delete;
  FlightServers& operator=(const FlightServers&) = delete;

  lib::Result<FlightEndpoint> serve(ArrowResult result);
  // Serves `stream` while `produce` fills it on a thread of its own;
  // `producing` (a cancellable context) is cancelled when the server goes
  // away. Its error finishes the stream.
  using Producer = std::function<lib::Error(const lib::Context&, ResultStream&)>;
  lib::Result<FlightEndpoint> serve(std::shared_ptr<ResultStream> stream, lib::Context producing, Producer produce);
  size_t live();
  void stopAll();

 private:
  struct One;
  void reap();

  std::string host_;
  std::string announced_;
  std::chrono::seconds idle_;
  size_t maxLive_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<One>> servers_;
  std::thread reaper_;
};

}  // namespace keldra::local
