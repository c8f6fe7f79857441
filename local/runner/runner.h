// What the local job kinds share: the stores they read and write, the
// organisation's keys for secret parameters, the Flight servers of query
// results and the folder that stands in for object storage; and the
// refusals a submission gets before any job exists.
#pragma once

#include <string>

#include "local/jobs/job_hub.h"
#include "local/runner/data_store.h"
#include "local/runner/flight_server.h"
#include "local/secrets/org_keys.h"
#include "local/store/catalog_store.h"

namespace keldra::local {

struct RunnerDeps {
  CatalogStore& catalog;
  DataStore& data;
  const OrgKeys& keys;
  FlightServers& flights;
  std::string s3Root;  // <data-dir>/s3
};

// Why a submission was refused at planning time.
struct PlanError {
  enum class Kind { Invalid, NotFound, Precondition, Internal };
  Kind kind = Kind::Invalid;
  std::string message;
};

}  // namespace keldra::local
