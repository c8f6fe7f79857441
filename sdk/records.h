// The hand-over of a query's record batches from the library's transfer task
// to the caller: a queue without a buffer, so each batch waits for the
// caller to take it and the caller's pace sets the transfer's. Memory stays
// at the batch in hand plus the one being decoded, whatever the result size.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/arrow/array.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace keldra::sdk {

namespace detail {

// The state both ends share.
class BatchChannel {
 public:
  using Batch = std::shared_ptr<const lib::arrow::RecordBatch>;

  // Sender: waits until the receiver took `b`; false when the receiver
  // stopped or `ctx` ended first (the batch was not delivered).
  bool send(Batch b, const lib::Context& ctx);
  // Sender: no more batches. `err` says why the transfer ended before the
  // whole result was sent (empty when it was all sent). Only the first close counts.
  void close(lib::Error err);
  // Sender: runs when the receiver stops (ends the transfer's calls).
  void onStop(std::function<void()> fn);

  // Receiver: the next batch, nullptr once closed.
  Batch receive();
  // Receiver: takes no more batches; a waiting send returns false.
  void stop();
  bool closed() const;
  bool stopped() const;
  lib::Error err() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Batch slot_;
  bool full_ = false;
  bool closed_ = false;
  bool stopped_ = false;
  lib::Error err_;
  std::function<void()> on_stop_;
};

}  // namespace detail

// The receiving end of a query's results. Reading stops at the end of the
// result or when the caller stops (or drops this end): the transfer then
// ends early and the library still tells the Flight server to shut down.
class RecordQueue {
 public:
  RecordQueue() = default;
  explicit RecordQueue(std::shared_ptr<detail::BatchChannel> ch) : ch_(std::move(ch)) {}
  RecordQueue(RecordQueue&&) noexcept = default;
  RecordQueue& operator=(RecordQueue&& other) noexcept {
    if (this != &other) {
      stop();
      ch_ = std::move(other.ch_);
    }
    return *this;
  }
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;
  ~RecordQueue() { stop(); }

  // Blocks for the next batch; nullptr once the queue is closed. The caller
  // owns the batch it got and releases it by dropping it.
  std::shared_ptr<const lib::arrow::RecordBatch> next() { return ch_ ? ch_->receive() : nullptr; }
  // Takes no more batches (idempotent).
  void stop() {
    if (ch_) ch_->stop();
  }
  // Once next() returned nullptr: why the result ended before all of it
  // arrived (a failed or broken Flight call, the context ending), or empty
  // when every batch was delivered.
  lib::Error err() const { return ch_ ? ch_->err() : lib::Error(); }

 private:
  std::shared_ptr<detail::BatchChannel> ch_;
};

}  // namespace keldra::sdk
