/*
 * Checks the error made from a status and the deadline handed to a gRPC client context. No server
 * or channel is needed: statuses are built by hand, and bind() is judged by what the client
 * context then reports.
 */
#include "lib/rpc/rpc.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lib::rpc {
namespace {

using namespace std::chrono_literals;

// The table pairs the same code with different contexts, since CANCELLED and DEADLINE_EXCEEDED are
// worded by whichever side ended the call.
TEST(StatusError, GoTextsAndKind) {
  struct Case {
    std::string name;
    grpc::Status status;
    Context ctx;
    std::string want;
    int code;
  };
  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  // A negative timeout gives a context that has already expired, so the test need not sleep.
  auto expired = Context::background().withTimeout(-1s);
  const Case cases[] = {
      {"ok", grpc::Status::OK, Context::background(), "", 0},
      {"not found", grpc::Status(grpc::StatusCode::NOT_FOUND, "no such job"), Context::background(),
       "rpc error: code = NotFound desc = no such job", 5},
      // 20 is unnamed but still a value the enumeration can hold (its range is 0..31).
      {"unknown code", grpc::Status(static_cast<grpc::StatusCode>(20), "odd"), Context::background(),
       "rpc error: code = Code(20) desc = odd", 20},
      {"cancelled by our context", grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), cancelled,
       "rpc error: code = Canceled desc = context canceled", 1},
      {"cancelled by the server", grpc::Status(grpc::StatusCode::CANCELLED, "stop"), Context::background(),
       "rpc error: code = Canceled desc = stop", 1},
      {"our deadline", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), expired,
       "rpc error: code = DeadlineExceeded desc = context deadline exceeded", 4},
      {"a server's deadline", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow"),
       Context::background().withTimeout(1h), "rpc error: code = DeadlineExceeded desc = too slow", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = statusError(c.status, c.ctx);
    EXPECT_EQ(e ? e.text() : "", c.want);
    // An OK status gives an empty Error, which has no kind or code to compare.
    if (!e) continue;
    EXPECT_TRUE(e.is(kStatusError));
    EXPECT_EQ(e.code(), c.code);
  }
}

TEST(Bind, TheContextDeadlineBecomesTheCalls) {
  grpc::ClientContext cc;
  auto ctx = Context::background().withTimeout(10s).withMetadata({{"Authorization", "Bearer x"}});
  // Declared after cc and so destroyed before it, as the callback's reference to cc requires.
  auto reg = bind(cc, ctx);
  auto left = cc.deadline() - std::chrono::system_clock::now();
  // Time passes between the two clock readings, so at most 10 s can remain; the lower bound allows
  // a slow machine one second.
  EXPECT_GT(left, 9s);
  EXPECT_LE(left, 10s);
}

}  // namespace
}  // namespace lib::rpc
