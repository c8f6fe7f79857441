#include "local/app/service.h"

#include <pwd.h>
#include <unistd.h>

#include "lib/log/log.h"
#include "local/catalog/catalog_api.h"
#include "local/catalog/http_server.h"
#include "local/store/catalog_store.h"

#ifndef KELDRA_LOCAL_VERSION
#define KELDRA_LOCAL_VERSION "0.0.0"
#endif

namespace keldra::local {

std::string serviceVersion() { return KELDRA_LOCAL_VERSION; }

namespace {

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
  Install install;
  std::unique_ptr<CatalogStore> catalog;
  std::unique_ptr<CatalogApi> api;
  std::unique_ptr<HttpServer> http;
  int commanderPort = 0;
  bool stopped = false;
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { stop(); }

const Install& Service::install() const { return impl_->install; }
int Service::commanderPort() const { return impl_->commanderPort; }
int Service::apiPort() const { return impl_->http ? impl_->http->port() : 0; }

lib::Result<std::unique_ptr<Service>> Service::start(const Options& o) {
  auto install = Install::open(o.dataDir);
  if (!install) return lib::fail(install.error());
  auto impl = std::make_unique<Impl>(std::move(*install));
  auto catalog = CatalogStore::open(impl->install.path("catalog.db"), localUser());
  if (!catalog) return lib::fail(catalog.error());
  impl->catalog = std::move(*catalog);
  impl->api = std::make_unique<CatalogApi>(*impl->catalog);

  if (!isLoopback(o.listen)) {
    lib::log::warn("Listening beyond this machine: other hosts can reach keldra-local (requests still need the key)",
                   {{"listen", o.listen}});
  }
  HttpOptions http;
  http.host = o.listen;
  http.port = o.apiPort;
  http.apiKey = impl->install.apiKey();
  http.verbose = o.verbose;
  impl->http = std::make_unique<HttpServer>(*impl->api, http);
  if (lib::Error e = impl->http->start()) return lib::fail(e);
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

void Service::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->http) impl_->http->stop();
}

}  // namespace keldra::local
