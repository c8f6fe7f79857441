/*
 * Turns the addresses and paths of a running service into the text shown at start, built from top
 * to bottom in one string. The advice has two forms, one for the default addresses and one that
 * spells out each endpoint, and both end with the same export of the key. shellQuote() keeps the
 * key file's path a single word in those lines.
 */
#include "local/app/banner.h"

#include <algorithm>

#include "lib/base/format.h"
#include "local/app/options.h"

namespace keldra::local {

std::string shellQuote(const std::string& s) {
  // An empty string is quoted too, or the word would vanish from the command line.
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:,@%").find(c) != std::string_view::npos;
  });
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string bannerText(const BannerInfo& b) {
  // Clients on this machine reach an any-address listener through loopback.
  std::string host = b.listen == "0.0.0.0" || b.listen == "::" || b.listen == "[::]" ? "127.0.0.1" : b.listen;
  // An IPv6 address needs brackets to set it apart from the port: ::1 becomes [::1].
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string api = "http://" + host + ":" + std::to_string(b.apiPort);
  // The outer double quotes keep the key one word; quoting starts afresh inside $( ), so the
  // path's single quotes still work there.
  const std::string keyCat = "\"$(cat " + shellQuote(b.keyFile) + ")\"";
  const bool defaults =
      b.commanderPort == kDefaultCommanderPort && b.apiPort == kDefaultApiPort && isLoopback(b.listen);

  std::string out;
  out += lib::format("keldra-local %s is running\n", b.version);
  out += lib::format("  commander (gRPC)   %s:%d\n", host, b.commanderPort);
  out += lib::format("  catalog (HTTP)     %s/catalog\n", api);
  out += lib::format("  Iceberg (HTTP)     %s/iceberg\n", api);
  out += lib::format("  data folder        %s\n", b.dataDir);
  out += lib::format("  API key            in %s (not shown)\n", b.keyFile);
  out += "\nPoint keldra at it";
  if (defaults) {
    out += ", once for your profile:\n";
    out += "  keldra config set env local\n";
    out += "  keldra config set api_key " + keyCat + "\n";
    out += "or for this shell only:\n";
    out += "  export KLDR_ENV=local\n";
  } else {
    out += " (in each shell, as these addresses are not the defaults):\n";
    out += "  export KLDR_ENV=local\n";
    out += lib::format("  export KELDRA_API_ENDPOINT=http://%s:%d\n", host, b.commanderPort);
    out += "  export KELDRA_CATALOG_ENDPOINT=" + api + "/catalog\n";
    out += "  export KELDRA_ICEBERG_ENDPOINT=" + api + "/iceberg\n";
  }
  out += "  export KELDRA_API_KEY=" + keyCat + "\n";
  out += "\nPress Ctrl-C to stop.\n";
  return out;
}

}  // namespace keldra::local
