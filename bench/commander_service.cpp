// A local commander for benchmarks: answers GetKeldraInfo, and optionally
// runs an OTLP collector that accepts requests and never answers. Prints
// "commander <address>" and "otlp-hang <endpoint>" lines, then serves until
// its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "kldr_proto/commander/service/v2/keldra_info.pb.h"
#include "tests/fakes/fake_commander.h"
#include "tests/fakes/fake_otlp.h"

int main() {
  fakes::FakeCommander commander;
  kldr_proto::commander::service::v2::GetKeldraInfoResponse info;
  info.set_user("bench");
  info.set_client_version("0.0.3a503");
  info.set_server_version("bench");
  for (int i = 0; i < 8; ++i) info.add_runners()->set_hostname("runner-" + std::to_string(i));
  commander.on("GetKeldraInfo", [&](const fakes::CommanderCall&) { return fakes::Reply::ok(info); });
  fakes::FakeOtlp hanging(fakes::FakeOtlp::Mode::Hang);
  std::printf("commander %s\notlp-hang %s\n", commander.address().c_str(), hanging.httpEndpoint().c_str());
  std::fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  hanging.release();
  return 0;
}
