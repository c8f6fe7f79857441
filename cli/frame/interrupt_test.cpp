// Interrupt watchers with real SIGINTs raised in this process (the latch is
// process-wide and stays set, so the cases run in order in one test) against
// the fake commander.
#include "cli/frame/interrupt.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>

#include "tests/fakes/fake_commander.h"
#include "tests/support/log_capture.h"

namespace keldra {
namespace {

namespace pb = kldr_proto::commander::service::v2;
using namespace std::chrono_literals;

TEST(Interrupts, FirstInterruptActsOnceLaterOnesAreAbsorbed) {
  fakes::FakeCommander fake;
  fake.expect("CancelJob", fakes::Reply::ok(pb::CancelJobResponse()));
  fake.expect("CancelJob", fakes::Reply::error(grpc::StatusCode::UNAVAILABLE, "down"));
  CommanderConn conn(grpc::CreateChannel(fake.address(), grpc::InsecureChannelCredentials()));
  testing_support::LogCapture log;
  MemoryTerminal term;
  TTYOutputter out(term);

  // A watcher stopped before any interrupt never acts.
  std::atomic<int> early = 0;
  {
    InterruptWatcher w([&] { ++early; });
  }
  EXPECT_FALSE(interrupted());

  const lib::Context cmd = lib::Context().withCancel();
  std::atomic<int> spinnerStops = 0;
  InterruptWatcher legacy = setupInterruptHandlerLegacy(
      cmd, out, [&] { cmd.cancel(); }, [&] { ++spinnerStops; }, conn, "j-1");
  // The process survives every one of these.
  ::raise(SIGINT);
  ::raise(SIGINT);
  ::raise(SIGINT);
  cmd.wait();
  legacy.stop();
  EXPECT_TRUE(interrupted());
  EXPECT_EQ(early, 0);
  EXPECT_EQ(spinnerStops, 1);
  EXPECT_EQ(term.text(), "\n");
  ASSERT_EQ(fake.calls("CancelJob").size(), 1u);
  EXPECT_EQ(fake.calls("CancelJob")[0].requestAs<pb::CancelJobRequest>().job_id().id(), "j-1");
  EXPECT_EQ(log.text(), "TIME \x1b[92mINF\x1b[0m Received interrupt, cancelling job \x1b[2mjobID=\x1b[0mj-1\n");

  // A watcher armed after the interrupt acts at once. Its cancel request goes
  // out although the command context has ended; its failure is logged.
  log.clear();
  const lib::Context ended = lib::Context().withCancel();
  ended.cancel();
  std::atomic<bool> cancelled = false;
  InterruptWatcher late = setupInterruptHandlerLegacy(
      ended, out, [&] { cancelled = true; }, nullptr, conn, "j-2");
  ASSERT_TRUE(fake.waitForCalls("CancelJob", 2, 10s));
  late.stop();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(fake.calls("CancelJob")[1].requestAs<pb::CancelJobRequest>().job_id().id(), "j-2");
  EXPECT_EQ(log.text(),
            "TIME \x1b[92mINF\x1b[0m Received interrupt, cancelling job \x1b[2mjobID=\x1b[0mj-2\n"
            "TIME \x1b[91mERR\x1b[0m Could not cancel job \x1b[2mmsg=\x1b[0m\"rpc error: code = Unavailable desc = "
            "down\" \x1b[2mjobID=\x1b[0mj-2\n");

  // The query command's watcher: the caller's cancel action, no job id.
  log.clear();
  std::atomic<int> jobCancels = 0;
  const lib::Context acted = lib::Context().withCancel();
  InterruptWatcher query = setupInterruptHandler(
      out,
      [&] {
        ++jobCancels;
        acted.cancel();
      },
      nullptr);
  acted.wait();
  query.stop();
  EXPECT_EQ(jobCancels, 1);
  EXPECT_EQ(log.text(), "TIME \x1b[92mINF\x1b[0m Received interrupt, cancelling job\n");
  EXPECT_EQ(fake.check(), "");
}

}  // namespace
}  // namespace keldra
