// The assembled local service: the data folder, the stores, the HTTP
// catalog, the gRPC commander and its job workers, started together and
// stopped in the order that lets running jobs end as cancelled.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "local/app/install.h"
#include "local/app/options.h"

namespace keldra::local {

std::string serviceVersion();

class Service {
 public:
  static lib::Result<std::unique_ptr<Service>> start(const Options& options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Install& install() const;
  int commanderPort() const;
  int apiPort() const;
  // Stops taking requests, cancels running jobs and waits for them; idempotent.
  void stop();

 private:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace keldra::local
