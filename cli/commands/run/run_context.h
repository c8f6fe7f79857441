// What a run or rerun asks for, read once from the command line and the
// profile before anything is sent: ref, namespace, run options, job
// arguments (also recorded on the command span when traced), host name and
// priority. Nothing here talks to a service or prints.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/frame/config.h"
#include "kldr_proto/commander/service/v2/common.pb.h"
#include "lib/base/error.h"
#include "lib/cliparse/cliparse.h"
#include "lib/trace/trace.h"

namespace keldra::run {

struct CodeSnapshotReRunContext {
  std::optional<std::string> ref;
  std::optional<std::string> namespace_;
  kldr_proto::commander::service::v2::JobRequestOptionalBool dryRun{};
  std::string strict;
  bool debug = false;
  kldr_proto::commander::service::v2::JobRequestOptionalBool debugFlag{};
  bool verbose = false;
  std::string outputFormat;
  std::string transaction;
  std::string cacheMode;
  std::string preview;
  std::map<std::string, std::string> args;
  std::string hostname;
  std::string reRunJobID;  // rerun only
};

struct CodeSnapshotRunContext : CodeSnapshotReRunContext {
  std::optional<int32_t> priority;
};

// The machine's host name, sent with every job ("hostname: <reason>" when it
// cannot be read).
lib::Result<std::string> hostName();

// The job arguments: each "key=value" item split at every "=" into exactly
// two parts (else "invalid argument format. expected 'key=value'"), a later
// key replacing an earlier one; traced keys are recorded on `span` as
// "app.cli.job_args.<key>".
lib::Result<std::map<std::string, std::string>> processFeatureArgs(const std::vector<std::string>& items,
                                                                   lib::trace::Span* span);

// The run context; `span` may be null.
lib::Result<CodeSnapshotRunContext> NewCodeSnapshotRunFromCliContext(const lib::cli::Command& cmd,
                                                                     const ConfigProfile& profile,
                                                                     lib::trace::Span* span);
// The rerun context (no priority; the trimmed --job-id).
lib::Result<CodeSnapshotReRunContext> NewCodeSnapshotFromCliContext(const lib::cli::Command& cmd,
                                                                    const ConfigProfile& profile,
                                                                    lib::trace::Span* span);

}  // namespace keldra::run
