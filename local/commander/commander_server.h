// The commander over gRPC: account information with the organisation's
// public key, job listing, logs (stored and live), cancellation, and the job
// kinds of runs, queries and table imports, planned when submitted and run
// by the job hub. Every call must carry the install's API key
// (Unauthenticated otherwise); with verbose logging each call is logged by
// method and status, never by its metadata.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "local/jobs/job_hub.h"
#include "local/runner/runner.h"

namespace keldra::local {

struct CommanderOptions {
  std::string host = "127.0.0.1";
  int port = 2758;  // 0: any free port
  std::string apiKey;
  bool verbose = false;
  std::string version;
};

class CommanderServer {
 public:
  CommanderServer(JobHub& hub, RunnerDeps& deps, CommanderOptions options);
  ~CommanderServer();
  CommanderServer(const CommanderServer&) = delete;
  CommanderServer& operator=(const CommanderServer&) = delete;

  lib::Error start();
  int port() const;
  // Ends open streams and stops taking calls; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keldra::local
