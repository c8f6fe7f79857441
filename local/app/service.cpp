/*
 * Puts the whole service together in one process. start() opens the data folder and the stores,
 * then brings up the HTTP catalog, the job hub and, last, the commander, handing each what was
 * made before it. All of it lives in one Impl, so a failed step returns its error and the parts
 * made so far are destroyed in reverse order. stop() has an order of its own and also runs from
 * the destructor.
 */
#include "local/app/service.h"

#include <pwd.h>
#include <unistd.h>

#include "lib/log/log.h"
#include "local/catalog/catalog_api.h"
#include "local/catalog/http_server.h"
#include "local/commander/commander_server.h"
#include "local/jobs/job_hub.h"
#include "local/jobs/job_store.h"
#include "local/runner/data_store.h"
#include "local/runner/flight_server.h"
#include "local/runner/runner.h"
#include "local/secrets/org_keys.h"
#include "local/store/catalog_store.h"

#ifndef KELDRA_LOCAL_VERSION
// Used when the build defines no version.
#define KELDRA_LOCAL_VERSION "0.0.0"
#endif

namespace keldra::local {

std::string serviceVersion() { return KELDRA_LOCAL_VERSION; }

namespace {

// The author the catalog is opened with, taken from the password database: a login of ann gives
// ann, ann@localhost and ann. A user id without an entry there becomes "local".
Author localUser() {
  std::string name = "local";
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_name != nullptr && pw->pw_name[0] != '\0') {
    name = pw->pw_name;
  }
  return Author{name, name + "@localhost", name};
}

}  // namespace

struct Service::Impl {
  explicit Impl(Install in) : install(std::move(in)) {}
  // Members go in reverse order, so what a member uses outlives it.
  Install install;
  std::unique_ptr<CatalogStore> catalog;
  std::unique_ptr<CatalogApi> api;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<OrgKeys> keys;
  std::unique_ptr<JobStore> jobs;
  std::unique_ptr<DataStore> data;
  std::unique_ptr<FlightServers> flights;
  std::unique_ptr<JobHub> hub;
  std::unique_ptr<RunnerDeps> deps;
  std::unique_ptr<CommanderServer> commander;
  // Lets stop() be called by hand and then again by the destructor.
  bool stopped = false;
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { stop(); }

const Install& Service::install() const { return impl_->install; }
int Service::commanderPort() const { return impl_->commander ? impl_->commander->port() : 0; }
// Asks the server, not the options, where 0 only means any free port. Here 0 means there is no
// server.
int Service::apiPort() const { return impl_->http ? impl_->http->port() : 0; }

lib::Result<std::unique_ptr<Service>> Service::start(const Options& o) {
  // Comes before any database is opened, because it takes the folder's lock: a second process
  // fails here without touching catalog.db.
  auto install = Install::open(o.dataDir);
  if (!install) return lib::fail(install.error());
  auto impl = std::make_unique<Impl>(std::move(*install));
  auto catalog = CatalogStore::open(impl->install.path("catalog.db"), localUser());
  if (!catalog) return lib::fail(catalog.error());
  impl->catalog = std::move(*catalog);
  impl->api = std::make_unique<CatalogApi>(*impl->catalog);
  auto keys = OrgKeys::loadOrCreate(impl->install.dir());
  if (!keys) return lib::fail(keys.error());
  impl->keys = std::move(*keys);
  auto jobs = JobStore::open(impl->install.path("jobs.db"));
  if (!jobs) return lib::fail(jobs.error());
  impl->jobs = std::move(*jobs);
  auto data = DataStore::open(impl->install.path("data.db"));
  if (!data) return lib::fail(data.error());
  impl->data = std::move(*data);
  // Data a failed job or a crash left behind, which no table version took.
  if (auto left = impl->catalog->abandonedSegments(); left && !left->empty()) {
    // The data goes first and the catalog's record of it second. If the drop fails, the segments
    // are still listed at the next start. This runs before the commander takes requests, so no new
    // job's data can be among them.
    if (lib::Error e = impl->data->drop(*left)) return lib::fail(e);
    impl->catalog->forgetSegments(*left);
  }

  // Only a warning; the start goes on with the address as given.
  if (!isLoopback(o.listen)) {
    lib::log::warn("Listening beyond this machine: other hosts can reach keldra-local (requests still need the key)",
                   {{"listen", o.listen}});
  }
  HttpOptions http;
  http.host = o.listen;
  http.port = o.apiPort;
  // Both servers get the same key, here and in the commander's options below.
  http.apiKey = impl->install.apiKey();
  http.verbose = o.verbose;
  impl->http = std::make_unique<HttpServer>(*impl->api, http);
  if (lib::Error e = impl->http->start()) return lib::fail(e);

  impl->flights = std::make_unique<FlightServers>(o.listen);
  const std::string user = impl->catalog->user().username;
  impl->hub = std::make_unique<JobHub>(*impl->jobs, user, "keldra-local", o.workers);
  // Done before the commander starts, so the first request meets a hub that has already recovered.
  if (lib::Error e = impl->hub->recover()) return lib::fail(e);
  // The s3 folder exists by now, as Install::open() makes it.
  impl->deps = std::unique_ptr<RunnerDeps>(
      new RunnerDeps{*impl->catalog, *impl->data, *impl->keys, *impl->flights, impl->install.path("s3")});
  CommanderOptions c;
  c.host = o.listen;
  c.port = o.commanderPort;
  c.apiKey = impl->install.apiKey();
  c.verbose = o.verbose;
  c.version = serviceVersion();
  impl->commander = std::make_unique<CommanderServer>(*impl->hub, *impl->deps, c);
  // Started last, when all that it is handed is ready.
  if (lib::Error e = impl->commander->start()) return lib::fail(e);
  // Only here does a Service exist; a failure further up therefore never runs stop(), and the
  // members' own destructors do the clearing.
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

void Service::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Jobs first, so their followers still get the cancellation before the
  // commander closes their streams.
  if (impl_->hub) impl_->hub->stop();
  if (impl_->commander) impl_->commander->stop();
  if (impl_->flights) impl_->flights->stopAll();
  // Last of the four, so the catalog can still be reached over HTTP while the jobs and the
  // commander are being stopped.
  if (impl_->http) impl_->http->stop();
}

}  // namespace keldra::local
