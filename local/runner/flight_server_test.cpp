// The query result servers: a reader waiting for a slow statement keeps its
// server, and rows reach it once they are made.
#include "local/runner/flight_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/arrow/builder.h"
#include "lib/arrow/flight.h"

namespace keldra::local {
namespace {

using namespace std::chrono_literals;

// Builds a batch with the single value 42; the schema passed in must therefore have exactly one
// int64 column.
std::shared_ptr<const lib::arrow::RecordBatch> oneRow(const std::shared_ptr<const lib::arrow::Schema>& schema) {
  lib::arrow::ArrayBuilder b(lib::arrow::int64());
  b.appendInt(42);
  auto col = b.finish();
  EXPECT_TRUE(col.has_value());
  auto batch = lib::arrow::makeBatch(schema, {*col});
  EXPECT_TRUE(batch.has_value());
  return *batch;
}

// The reader's DoGet call polls the stream every 100 ms and renews the last use each time. Without
// that the reaper would stop the server long before the row at three seconds, and the reader would
// not see it.
TEST(FlightServersTest, AReaderWaitingForSlowRowsIsNotIdle) {
  // Idle after one second; the statement makes its only row after three.
  FlightServers servers("127.0.0.1", 1s);
  auto schema = std::make_shared<lib::arrow::Schema>();
  schema->fields.push_back(lib::arrow::field("n", lib::arrow::int64()));
  auto stream = std::make_shared<ResultStream>(schema);
  auto endpoint = servers.serve(stream, lib::Context::background().withCancel(),
                                [schema](const lib::Context& ctx, ResultStream& out) -> lib::Error {
                                  // Thirty sleeps of 100 ms make the three seconds. Sleeping in
                                  // steps lets a cancelled context end the producer quickly, which
                                  // matters because stopping the server joins this thread.
                                  for (int i = 0; i < 30 && !ctx.done(); ++i) std::this_thread::sleep_for(100ms);
                                  if (ctx.done()) return lib::Error("the server went away");
                                  out.push(oneRow(schema));
                                  return {};
                                });
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text();

  lib::arrow::flight::Client client(grpc::CreateChannel(endpoint->endpoint, grpc::InsecureChannelCredentials()));
  auto ctx = lib::Context::background().withMetadata({{"authorization", "Bearer " + endpoint->token}});
  // The ticket is written by hand, without ListFlights. Its limit of 10 is above the single row,
  // so the loop ends because the stream does, marked by a null batch.
  auto reader = client.doGet(ctx, "rows=10");
  ASSERT_FALSE(reader->open());
  int64_t rows = 0;
  while (true) {
    auto b = reader->next();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    if (*b == nullptr) break;
    rows += (*b)->num_rows;
  }
  EXPECT_EQ(rows, 1);
}

}  // namespace
}  // namespace keldra::local
