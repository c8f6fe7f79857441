// Where each environment's services live: the commander endpoint, the HTTP
// API with its catalog and Iceberg paths, and the web UI. The variables
// KELDRA_API_ENDPOINT, KELDRA_CATALOG_ENDPOINT and KELDRA_ICEBERG_ENDPOINT are
// read at the moment of use.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace keldra {

using Environment = std::string;

struct APIEndpoint {
  std::string host_port;
  bool tls = true;
};

lib::Result<APIEndpoint> makeAPIUri(const Environment& env);
lib::Result<std::string> makeAPIURL(const Environment& env, const std::vector<std::string>& segments);
lib::Result<std::string> makeBaseAPIURL(const Environment& env);
lib::Result<std::string> makeCatalogURL(const Environment& env, const std::vector<std::string>& segments);
lib::Result<std::string> makeIcebergURL(const Environment& env, const std::vector<std::string>& segments);
lib::Result<std::string> validateAndBuildURL(const std::string& base, const std::vector<std::string>& segments);
// Escapes one URL path segment (letters, digits and "-_.~$&+:=@" kept).
std::string escapeSegment(std::string_view s);

std::string getBaseWebUIURL(const Environment& env);
std::string webUIJobView(const Environment& env, const std::string& job_id);
std::string webUITablePreviewView(const Environment& env, const std::string& ref, const std::string& ns,
                                  const std::string& table);

}  // namespace keldra
