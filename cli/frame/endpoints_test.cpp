/*
 * Checks the endpoint and link builders against tables of environment names and override
 * variables. An EnvVars object sets up the variables for a case and clears them when its scope
 * ends, so cases do not affect one another. Expected hosts come from the deployment constants
 * where a built-in host is used.
 */
#include "cli/frame/endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "keldra/deployment.h"

namespace keldra {
namespace {

// Puts the process environment into a known state for one scope. The object must stay alive during
// the calls under test, because the variables are read when a URL is built.
class EnvVars {
 public:
  explicit EnvVars(std::map<std::string, std::string> vars) {
    // Clears the three variables first, so that settings from the shell running the tests cannot
    // leak into a case.
    for (const char* v : {"KELDRA_API_ENDPOINT", "KELDRA_CATALOG_ENDPOINT", "KELDRA_ICEBERG_ENDPOINT"}) unsetenv(v);
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  // Leaves the variables unset; values they had before the test are not brought back.
  ~EnvVars() {
    for (const char* v : {"KELDRA_API_ENDPOINT", "KELDRA_CATALOG_ENDPOINT", "KELDRA_ICEBERG_ENDPOINT"}) unsetenv(v);
  }
};

// Covers the built-in hosts, the accepted override forms and the two errors of makeAPIUri.
// "staging" stands for an unknown name, and an override of blanks must act like none.
TEST(Endpoints, CommanderEndpoint) {
  const std::string prod = std::string(deployment::kProdAPIHost) + ":443";
  struct Case {
    std::string env;
    std::string var;  // KELDRA_API_ENDPOINT, "-" for unset
    std::string host;
    bool tls;
    // When this is not empty the case expects a failure, and host and tls are not compared.
    std::string err;
  } cases[] = {
      {"prod", "-", prod, true, ""},
      {"staging", "-", prod, true, ""},
      {"dev", "-", std::string(deployment::kDevAPIHost) + ":443", true, ""},
      {"local", "-", "localhost:2758", false, ""},
      {"prod", "  https://h:9/ ", "h:9", true, ""},
      {"prod", "http://h:9//", "h:9", false, ""},
      {"prod", "h:9", "h:9", true, ""},
      {"prod", "   ", prod, true, ""},
      {"prod", "grpc://h:9", "", true, "invalid KELDRA_API_ENDPOINT protocol format"},
      {"prod", "https:///", "", true, "invalid API endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "env=" << c.env << " KELDRA_API_ENDPOINT=" << c.var);
    // A "-" gives an empty map, which leaves the variable unset; that differs from setting it to
    // an empty or blank text.
    EnvVars e(c.var == "-" ? std::map<std::string, std::string>{}
                           : std::map<std::string, std::string>{{"KELDRA_API_ENDPOINT", c.var}});
    auto ep = makeAPIUri(c.env);
    if (!c.err.empty()) {
      ASSERT_FALSE(ep) << c.var;
      EXPECT_EQ(ep.error().text(), c.err);
      // A failed result holds no endpoint, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(ep) << c.var << ": " << ep.error().text();
    EXPECT_EQ(ep->host_port, c.host) << c.var;
    EXPECT_EQ(ep->tls, c.tls) << c.var;
  }
}

// Runs the same variables and segments through both services, which shows where they part. With a
// catalog override and an ftp API endpoint, the catalog URL is built while the Iceberg one falls
// back to the API endpoint and fails.
TEST(Endpoints, CatalogAndIcebergURLs) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string env;
    std::vector<std::string> segments;
    std::string catalog;  // or the error text
    std::string iceberg;
  } cases[] = {
      {{},
       "local",
       {"v0", "refs", "-"},
       "http://0.0.0.0:35432/catalog/v0/refs/-",
       "http://0.0.0.0:35432/iceberg/v0/refs/-"},
      {{{"KELDRA_API_ENDPOINT", "http://127.0.0.1:8080/"}},
       "prod",
       {},
       "http://127.0.0.1:8080/catalog",
       "http://127.0.0.1:8080/iceberg"},
      {{{"KELDRA_API_ENDPOINT", "api.example.com:443"}},
       "prod",
       {},
       "invalid API URL scheme \"api.example.com\": must be http or https",
       "invalid API URL scheme \"api.example.com\": must be http or https"},
      {{{"KELDRA_API_ENDPOINT", "127.0.0.1:8080"}},
       "prod",
       {},
       "invalid API URL: parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon",
       "invalid API URL: parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
      {{{"KELDRA_CATALOG_ENDPOINT", "https://cat/x/"}, {"KELDRA_API_ENDPOINT", "ftp://nope"}},
       "prod",
       {"v0", "a/b c;d,e?f%g!h$&+:=@é"},
       "https://cat/x/v0/a%2Fb%20c%3Bd%2Ce%3Ff%25g%21h$&+:=@%C3%A9",
       "invalid API URL scheme \"ftp\": must be http or https"},
      {{{"KELDRA_CATALOG_ENDPOINT", "https://cat"}, {"KELDRA_ICEBERG_ENDPOINT", "s3://ice"}},
       "prod",
       {"v0", ""},
       "catalog URL error: invalid URL segment: empty string",
       "iceberg URL error: invalid URL scheme \"s3\": must be http or https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "env=" << c.env << " " << ::testing::PrintToString(c.vars));
    EnvVars e(c.vars);
    auto cat = makeCatalogURL(c.env, c.segments);
    // Folds URL and error text into one string, so a single column can state either outcome.
    EXPECT_EQ(cat ? *cat : cat.error().text(), c.catalog);
    auto ice = makeIcebergURL(c.env, c.segments);
    EXPECT_EQ(ice ? *ice : ice.error().text(), c.iceberg);
  }
}

TEST(Endpoints, APIURLAndWebLinks) {
  {
    // The inner block ends the override before the web links are checked.
    EnvVars e(std::map<std::string, std::string>{{"KELDRA_API_ENDPOINT", "http://h:1/"}});
    // No segments gives the bare base, without the trailing slash of the override.
    EXPECT_EQ(*makeAPIURL("prod", {}), "http://h:1");
    // The prefix shows that makeAPIURL wraps the error of validateAndBuildURL.
    EXPECT_EQ(makeAPIURL("prod", {""}).error().text(), "keldra URL error: invalid URL segment: empty string");
  }
  EXPECT_EQ(webUIJobView("local", "j1"), "http://localhost:5173/jobs/j1");
  // An unknown environment links to the development web host, although its API calls go to
  // production.
  EXPECT_EQ(webUIJobView("staging", "j1"), std::string("https://") + deployment::kDevWebHost + "/jobs/j1");
  EXPECT_EQ(webUITablePreviewView("prod", "main", "ns", "t"),
            std::string("https://") + deployment::kProdWebHost + "/catalog/refs/main/tables/ns.t/preview");
  EXPECT_EQ(webUITablePreviewView("prod", "main", "", "t"),
            std::string("https://") + deployment::kProdWebHost + "/catalog/refs/main/tables/t/preview");
}

}  // namespace
}  // namespace keldra
