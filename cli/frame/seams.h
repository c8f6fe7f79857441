// What an action is given instead of reaching for globals: the terminal, a
// clock, the factory of service clients and the settings decided at start.
// The entry makes the process's set once; tests make their own, so an action
// can run in-process against fakes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cli/frame/terminal.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace keldra {

struct ConfigProfile;
class CatalogClient;
class CommanderConn;

// Decided by the before-hook from the global options (and their variables).
struct Settings {
  bool debug = false;
  bool verbose = false;
  std::string env;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// Makes the clients of the services for a profile. Nothing connects before
// an action asks.
class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual std::shared_ptr<const CatalogClient> catalog(const ConfigProfile& profile) const = 0;
  // Connects to the commander, blocking until ready (bounded; ends with ctx).
  virtual lib::Result<std::unique_ptr<CommanderConn>> commander(const lib::Context& ctx,
                                                                const ConfigProfile& profile) const = 0;
};

// The real services: the HTTP catalog client and the gRPC commander
// connection, with call logging when the settings say verbose.
class ServiceClients final : public ClientFactory {
 public:
  explicit ServiceClients(const Settings& settings) : settings_(settings) {}
  std::shared_ptr<const CatalogClient> catalog(const ConfigProfile& profile) const override;
  lib::Result<std::unique_ptr<CommanderConn>> commander(const lib::Context& ctx,
                                                        const ConfigProfile& profile) const override;

 private:
  const Settings& settings_;
};

struct Seams {
  Terminal& terminal;
  const Clock& clock;
  const ClientFactory& clients;
  Settings& settings;
};

}  // namespace keldra
