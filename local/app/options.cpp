/*
 * Reads the arguments in one pass from left to right into an Options that starts out with the
 * defaults. Each argument is first split into name and value, then matched; need() and flagOnly()
 * enforce whether a value belongs to it. The first bad argument ends the parse with an error, and
 * a repeated option keeps its last value. Rules between options are checked after the loop.
 */
#include "local/app/options.h"

#include <charconv>

#include "lib/base/format.h"

namespace keldra::local {

namespace {

lib::Result<int> parsePort(const std::string& name, const std::string& v) {
  int out = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be used up: "80x" stops early at x, an empty string sets ec, and "70000"
  // parses but is out of range.
  if (ec != std::errc() || p != v.data() + v.size() || out < 0 || out > 65535) {
    return lib::fail(lib::errorf("--%s: %q is not a port number (0 to 65535; 0 picks a free port)", name, v));
  }
  return out;
}

}  // namespace

// The defaults and the limit on workers are written out as text here, so a change to either must
// be made in both places.
std::string usageText() {
  return "Usage: keldra-local [options]\n"
         "\n"
         "Runs the Keldra services on this machine (catalog, commander and the jobs of runs,\n"
         "queries and table imports) so that keldra works with --env local, offline.\n"
         "\n"
         "Options:\n"
         "  --data-dir DIR         where the catalog, jobs, data and API key live (default ~/.keldra/local)\n"
         "  --listen HOST          address to listen on (default 127.0.0.1, this machine only)\n"
         "  --commander-port N     gRPC commander port (default 2758; 0 picks a free port)\n"
         "  --api-port N           HTTP catalog and Iceberg port (default 35432; 0 picks a free port)\n"
         "  --workers N            jobs that run at once (default 2, at most 16)\n"
         "  --ready-file PATH      once listening, write the ports there as JSON\n"
         "  --verbose              log every request\n"
         "  --version              print the version and exit\n"
         "  -h, --help             show this help\n"
         "\n"
         "Object storage for table imports is the folder <data-dir>/s3: s3://bucket/path reads\n"
         "<data-dir>/s3/bucket/path.\n";
}

lib::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool hasValue = false;
    // Splits at the first '=', so the value may hold more of them: --data-dir=/a=b gives /a=b.
    // Short options are not split.
    if (a.starts_with("--") && a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
      hasValue = true;
    }
    auto need = [&](const std::string& name) -> lib::Result<std::string> {
      if (hasValue) return value;
      if (i + 1 >= args.size()) return lib::fail(lib::errorf("%s needs a value", name));
      // Moves the loop's own index, so the value is not read again as an option. It is taken as it
      // stands, even if it begins with dashes.
      return args[++i];
    };
    auto flagOnly = [&]() -> lib::Error {
      if (hasValue) return lib::errorf("%s takes no value", a);
      return {};
    };
    if (a == "-h" || a == "--help") {
      if (auto e = flagOnly()) return lib::fail(e);
      // Only noted: parsing goes on, so a bad option further along is still an error.
      o.help = true;
    } else if (a == "--version") {
      if (auto e = flagOnly()) return lib::fail(e);
      o.version = true;
    } else if (a == "--verbose" || a == "-v") {
      if (auto e = flagOnly()) return lib::fail(e);
      o.verbose = true;
    } else if (a == "--data-dir") {
      auto v = need(a);
      if (!v) return lib::fail(v.error());
      // Refused here because an empty dataDir stands for the default folder.
      if (v->empty()) return lib::fail(lib::Error("--data-dir: the folder name is empty"));
      o.dataDir = *v;
    } else if (a == "--listen") {
      auto v = need(a);
      if (!v) return lib::fail(v.error());
      if (v->empty()) return lib::fail(lib::Error("--listen: the address is empty"));
      o.listen = *v;
    } else if (a == "--commander-port" || a == "--api-port") {
      auto v = need(a);
      if (!v) return lib::fail(v.error());
      // parsePort() puts the dashes back in its message.
      auto p = parsePort(a.substr(2), *v);
      if (!p) return lib::fail(p.error());
      (a == "--api-port" ? o.apiPort : o.commanderPort) = *p;
    } else if (a == "--workers") {
      auto v = need(a);
      if (!v) return lib::fail(v.error());
      int n = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || p != v->data() + v->size() || n < 1 || n > 16) {
        return lib::fail(lib::errorf("--workers: %q is not a number from 1 to 16", *v));
      }
      o.workers = n;
    } else if (a == "--ready-file") {
      auto v = need(a);
      if (!v) return lib::fail(v.error());
      o.readyFile = *v;
    } else {
      // Quotes the argument as typed, with any =value, which a has already lost.
      return lib::fail(lib::errorf("unknown option %q (see keldra-local --help)", args[i]));
    }
  }
  // Two zeros are fine, as each asks for a free port of its own. Defaults count as well:
  // --api-port 2758 alone clashes with the commander's default.
  if (o.commanderPort != 0 && o.commanderPort == o.apiPort) {
    return lib::fail(lib::Error("--commander-port and --api-port must differ"));
  }
  return o;
}

// Compares text and resolves nothing, so another name for loopback counts as reachable from
// outside.
bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace keldra::local
