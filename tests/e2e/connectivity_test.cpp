// Endpoints, the commander connection, telemetry and `info`, through the real
// binary against the fake commander and the fake OTLP collector.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kldr_proto/commander/service/v2/keldra_info.pb.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/fake_otlp.h"

namespace keldra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace pb = kldr_proto::commander::service::v2;
using namespace std::chrono_literals;

const char* kKey = "key-abcdefgh-1234";

pb::GetKeldraInfoResponse fullInfo() {
  pb::GetKeldraInfoResponse r;
  r.set_user("alice");
  r.set_client_version("0.0.3a503");
  r.set_server_version("1.2.3");
  auto* u = r.mutable_user_info();
  u->set_id("u1");
  u->set_username("alice");
  u->set_first_name("Alice");
  u->set_last_name("Liddell");
  auto* o = r.mutable_organization_info();
  o->set_id("o1");
  o->set_name("Wonderland");
  o->set_slug("wonder");
  r.add_runners()->set_hostname("runner-1");
  r.add_runners()->set_hostname("runner-2");
  return r;
}

class Connectivity : public ::testing::Test {
 protected:
  void SetUp() override {
    m.config(std::string("profiles:\n  default:\n    api_key: ") + kKey + "\n    active_branch: alice.dev\n");
    m.env["KELDRA_API_ENDPOINT"] = "http://" + commander.address();
  }
  void TearDown() override { EXPECT_EQ(commander.check(), ""); }

  static std::string pad(const std::string& label) { return label + std::string(35 - label.size(), ' ') + " "; }

  fakes::FakeCommander commander;
  Machine m;
};

TEST_F(Connectivity, InfoShowsAccountAndSendsHeaders) {
  commander.expect("GetKeldraInfo", fakes::Reply::ok(fullInfo()));
  auto r = m.run({"--feature-flag", "a=1,b=2", "--feature-flag", "bad=x=y", "info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, pad("Profile") + "default\n" + pad("Active branch") + "alice.dev\n" + pad("Client Version") +
                       "0.0.3a503\n" + pad("Server Version") + "1.2.3\n\nUser\n" + pad("ID") + "u1\n" +
                       pad("Username") + "alice\n" + pad("Full Name") + "Alice Liddell\n\nOrganization\n" + pad("ID") +
                       "o1\n" + pad("Name") + "Wonderland\n" + pad("Default Secret Key") +
                       "\n\nRunners\n╰ runner-1\n╰ runner-2\n");
  EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + "Invalid feature flag format \x1b[2mflag=\x1b[0m\"bad=x=y\"\n");

  auto calls = commander.calls("GetKeldraInfo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requestAs<pb::GetKeldraInfoRequest>().api_key(), kKey);
  EXPECT_EQ(calls[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(calls[0].header("x-keldra-pypi-version"), "0.0.3a503");
  EXPECT_EQ(calls[0].header("x-keldra-feature-flags"), "{\"a\":\"1\",\"b\":\"2\",\"check-pypi-version\":\"true\"}");
}

TEST_F(Connectivity, InfoVariants) {
  // No user record, no organisation, no runners, a non-prod environment, extended mode.
  pb::GetKeldraInfoResponse bare;
  bare.set_user("bob");
  commander.expect("GetKeldraInfo", fakes::Reply::ok(bare));
  auto r = m.run({"--env", "dev", "--debug", "info"}, {.env = {{"KELDRA_CATALOG_ENDPOINT", "http://cat.example/c/"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string api = "http://" + commander.address();
  EXPECT_EQ(r.out, pad("API Endpoint") + api + "\n" + pad("Catalog Endpoint") + "http://cat.example/c\n" +
                       pad("Iceberg Endpoint") + api + "/iceberg\n" + pad("Environment") + "dev\n" + pad("Profile") +
                       "default\n" + pad("Active branch") + "alice.dev\n" + pad("Client Version") + "unknown\n" +
                       pad("Server Version") + "unknown\n" + pad("Username") + "bob\n\nRunners\n");
  // Debug lines never carry the API key.
  EXPECT_THAT(r.err, Not(HasSubstr(kKey)));

  // Organisation keys: the public key shows when present, the slug only in extended mode.
  pb::GetKeldraInfoResponse org = fullInfo();
  org.mutable_organization_info()->set_default_parameter_secret_key("key-1");
  org.mutable_organization_info()->set_default_parameter_secret_public_key("PEM");
  commander.expect("GetKeldraInfo", fakes::Reply::ok(org));
  r = m.run({"info"});
  EXPECT_THAT(r.out, HasSubstr(pad("Default Secret Key") + "key-1\n" + pad("Default Secret Public Key") + "PEM\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Slug")));

  // JSON output: nothing printed, the call still made.
  commander.expect("GetKeldraInfo", fakes::Reply::ok(fullInfo()));
  r = m.run({"-o", "json", "info"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(Connectivity, InfoColoursLabels) {
  commander.expect("GetKeldraInfo", fakes::Reply::ok(fullInfo()));
  auto r = m.run({"info"}, {.tty = true});
  EXPECT_EQ(r.status, 0);
  // The nine bytes of colour count towards the 35 characters.
  EXPECT_THAT(r.out, StartsWith("\x1b[32mProfile\x1b[0m" + std::string(35 - 16, ' ') + " default\n"));
  EXPECT_THAT(r.out, HasSubstr("\n\x1b[37mUser\x1b[0m\n"));
}

TEST_F(Connectivity, VersionHeaderIsTheBuiltInOne) {
  commander.expect("GetKeldraInfo", fakes::Reply::ok(fullInfo()));
  auto r = m.run({"info"}, {.env = {{"KLDR_VERSION", ""}}});
  EXPECT_EQ(r.status, 0);
  auto calls = commander.calls("GetKeldraInfo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("x-keldra-pypi-version"), "0.0.3a503");
  EXPECT_EQ(calls[0].header("x-keldra-feature-flags"), "{\"check-pypi-version\":\"false\"}");
}

TEST_F(Connectivity, CallFailuresAreReported) {
  commander.expect("GetKeldraInfo", fakes::Reply::error(grpc::StatusCode::PERMISSION_DENIED, "bad key"));
  auto r = m.run({"info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, pad("Profile") + "default\n" + pad("Active branch") + "alice.dev\n");
  EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + "rpc error: code = PermissionDenied desc = bad key\n");
}

TEST(ConnectivityLimits, ResponsesOverTwelveMebibytesFail) {
  fakes::FakeCommander big({.max_receive_message_size = -1, .max_send_message_size = 64 << 20});
  pb::GetKeldraInfoResponse huge;
  huge.set_user(std::string(13 << 20, 'x'));
  big.expect("GetKeldraInfo", fakes::Reply::ok(huge));
  Machine m;
  m.config("profiles:\n  default:\n    api_key: k\n");
  auto r = m.run({"info"}, {.env = {{"KELDRA_API_ENDPOINT", "http://" + big.address()}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(maskLogTimes(r.err), StartsWith(std::string(kErr) + "rpc error: code = ResourceExhausted desc = "));
}

TEST(ConnectivityLimits, EndpointErrors) {
  Machine m;
  m.config("profiles:\n  default:\n    api_key: k\n");
  struct Case {
    std::string endpoint;
    std::string err;
  } cases[] = {
      {"ftp://x:1", "invalid KELDRA_API_ENDPOINT protocol format"},
      {"https:////", "invalid API endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto r = m.run({"info"}, {.env = {{"KELDRA_API_ENDPOINT", c.endpoint}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(maskLogTimes(r.err), std::string(kErr) + c.err + "\n");
  }
}

// A certificate the system does not trust: TLS runs and the connection is
// refused, never used.
TEST(ConnectivityLimits, UntrustedCertificateIsRefused) {
  static const char* kTlsCert = R"(-----BEGIN CERTIFICATE-----
MIIBnDCCAUGgAwIBAgIUDxdmA2+hS5JDE6UPrhQt3+aygpkwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNjExMDAzMFoYDzIxMjYxMTIy
MTEwMDMwWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQe0h1JqFUMKw60BJLWLU7KKPDR9/YqJ4RCgwsiwnFg82PClygK7uwD
jz/TDYmPxP5kvLDEgZ0joF2rtNv9tMUco28wbTAdBgNVHQ4EFgQUcHjZqH0NZ7dF
WNy359FpK9iZ7HgwHwYDVR0jBBgwFoAUcHjZqH0NZ7dFWNy359FpK9iZ7HgwDwYD
VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARgglsb2NhbGhvc3SHBH8AAAEwCgYIKoZI
zj0EAwIDSQAwRgIhAKcgUKMNNQeE9QurP0wVrz47j/yVpVDGSlUrRn751XjpAiEA
7jib57lD4Zzd70LiNR9JgoZOnbZbWWxZhaJdq72UO9w=
-----END CERTIFICATE-----
)";
  static const char* kTlsKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgDO/laN/IQZgplfuP
/a0jZfCvFCZrLuab5AKm9VcPW6ehRANCAAQe0h1JqFUMKw60BJLWLU7KKPDR9/Yq
J4RCgwsiwnFg82PClygK7uwDjz/TDYmPxP5kvLDEgZ0joF2rtNv9tMUc
-----END PRIVATE KEY-----
)";
  fakes::FakeCommander tls({.tls_cert_pem = kTlsCert, .tls_key_pem = kTlsKey});
  Machine m;
  m.config("profiles:\n  default:\n    api_key: k\n");
  auto r =
      m.run({"info", "--debug"}, {.env = {{"KELDRA_API_ENDPOINT", "https://localhost:" + std::to_string(tls.port())}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("certificate verify failed"));
  EXPECT_THAT(r.err, HasSubstr("Could not connect to Keldra."));
  EXPECT_TRUE(tls.calls().empty());
}

TEST(ConnectivityLimits, UnreachableCommanderFailsWithinSeconds) {
  Machine m;
  m.config("profiles:\n  default:\n    api_key: k\n");
  // A listener that accepts and never speaks gRPC, and a closed port.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  listen(s, 8);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (const auto& ep : {silent, std::string("http://127.0.0.1:1")}) {
    SCOPED_TRACE(ep);
    auto r = m.run({"info"}, {.env = {{"KELDRA_API_ENDPOINT", ep}}, .timeout = 30s});
    EXPECT_EQ(r.status, 1) << ep;
    EXPECT_EQ(maskLogTimes(r.err),
              std::string(kErr) +
                  "Could not connect to Keldra. Check your internet connection or contact the support team.\n");
  }
  close(s);
}

TEST_F(Connectivity, VerboseLogsEveryCallWithoutSecrets) {
  commander.expect("GetKeldraInfo", fakes::Reply::ok(fullInfo()));
  auto r = m.run({"--verbose", "info"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("started call"));
  EXPECT_THAT(r.err, HasSubstr("finished call"));
  EXPECT_THAT(r.err, HasSubstr("grpc.method=\x1b[0mGetKeldraInfo"));
  EXPECT_THAT(r.err, Not(HasSubstr(kKey)));
  commander.expect("GetKeldraInfo", fakes::Reply::ok(fullInfo()));
  r = m.run({"info"});
  EXPECT_THAT(r.err, Not(HasSubstr("started call")));
  // KLDR_VERBOSE=0 leaves --verbose off but the variable is non-empty, so calls are logged.
  commander.expect("GetKeldraInfo", fakes::Reply::ok(fullInfo()));
  r = m.run({"info"}, {.env = {{"KLDR_VERBOSE", "0"}}});
  EXPECT_THAT(r.err, HasSubstr("started call"));
  EXPECT_THAT(r.out, Not(HasSubstr("API Endpoint")));
}

class Telemetry : public Connectivity {
 protected:
  std::map<std::string, std::string> otlpEnv(const fakes::FakeOtlp& otlp) {
    return {{"OTEL_EXPORTER_OTLP_ENDPOINT", otlp.httpEndpoint()}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}};
  }
};

TEST_F(Telemetry, CommanderCallsAreTracedAndPropagated) {
  fakes::FakeOtlp otlp;
  commander.expect("GetKeldraInfo", fakes::Reply::ok(fullInfo()));
  auto env = otlpEnv(otlp);
  env["KLDR_ENV"] = "prod";
  auto r = m.run({"info"}, {.env = env});
  EXPECT_EQ(r.status, 0) << r.err;
  auto spans = otlp.waitForSpans(1, 10s);
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.name, "kldr_proto.commander.service.v2.V2CommanderService/GetKeldraInfo");
  EXPECT_EQ(s.kind, 3);  // client
  EXPECT_EQ(s.attributes.at("env.KLDR_ENV"), "prod");
  EXPECT_EQ(s.resource.at("service.name"), "keldra-cli");
  auto calls = commander.calls("GetKeldraInfo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("traceparent"), "00-" + s.trace_id + "-" + s.span_id + "-01");
}

TEST_F(Telemetry, OptOutsAndUntracedCommandsSendNothing) {
  fakes::FakeOtlp otlp;
  for (auto extra :
       std::vector<std::pair<std::string, std::string>>{{"DO_NOT_TRACK", "1"}, {"OTEL_SDK_DISABLED", "true"}}) {
    SCOPED_TRACE(extra.first);
    commander.expect("GetKeldraInfo", fakes::Reply::ok(fullInfo()));
    auto env = otlpEnv(otlp);
    env[extra.first] = extra.second;
    auto r = m.run({"info"}, {.env = env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(commander.calls("GetKeldraInfo").back().header("traceparent"), "") << extra.first;
  }
  auto r = m.run({"version"}, {.env = otlpEnv(otlp)});
  EXPECT_EQ(r.status, 0);
  r = m.run({"config", "get"}, {.env = otlpEnv(otlp)});
  EXPECT_EQ(r.status, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(otlp.requests(), 0u);
}

TEST_F(Telemetry, UnreachableCollectorNeverHoldsTheUserUp) {
  fakes::FakeOtlp hanging(fakes::FakeOtlp::Mode::Hang);
  for (const auto& endpoint : {hanging.httpEndpoint(), std::string("http://127.0.0.1:1")}) {
    SCOPED_TRACE(endpoint);
    commander.expect("GetKeldraInfo", fakes::Reply::ok(fullInfo()));
    auto start = std::chrono::steady_clock::now();
    auto r = m.run(
        {"info"}, {.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", endpoint}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}},
                   .timeout = 20s});
    EXPECT_EQ(r.status, 0) << endpoint;
    EXPECT_EQ(r.err, "") << endpoint;
    // A hang guard, not a timing assertion: the exit flush is bounded.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
  hanging.release();
}

TEST_F(Telemetry, UnknownEnvironmentUsesProdKeyAndSaysSo) {
  commander.expect("GetKeldraInfo", fakes::Reply::ok(fullInfo()));
  auto r = m.run({"--debug", "--env", "staging", "info"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Unrecognized environment, defaulting Honeycomb API key to prod"));
  EXPECT_THAT(r.err, HasSubstr("env=\x1b[0mstaging"));
}

}  // namespace
}  // namespace keldra::e2e
