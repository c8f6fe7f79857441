/*
 * Turns on debug logging when KLDR_DEBUG or KLDR_VERBOSE is non-empty; only KLDR_DEBUG also adds
 * the source to log records.
 */
#include "cli/telemetry.h"

#include "cli/strutil.h"
#include "lib/log/log.h"

namespace keldra {

void setup_logger() {
  std::string debug, verbose;
  getenv_str("KLDR_DEBUG", &debug);
  getenv_str("KLDR_VERBOSE", &verbose);
  lib::log::Options opts;
  opts.level = (!debug.empty() || !verbose.empty()) ? lib::log::Level::Debug : lib::log::Level::Info;
  opts.add_source = !debug.empty();
  lib::log::setup(std::move(opts));
}

}  // namespace keldra
