/*
 * Passes batches one at a time between two threads through a single slot guarded by mu_, with cv_
 * waking the waiting side. send fills the slot and sleeps until receive empties it, or until a
 * stop or an ended context makes it take the batch back. After close, receive returns nullptr once
 * the slot is empty.
 */
#include "sdk/records.h"

#include <utility>

namespace keldra::sdk::detail {

bool BatchChannel::send(Batch b, const lib::Context& ctx) {
  // Registered before mu_ is taken, because the callback locks mu_ itself; without its notify the
  // wait below would sleep on after the context ends.
  auto wake = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (stopped_ || closed_ || ctx.done()) return false;
  slot_ = std::move(b);
  full_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !full_ || stopped_ || ctx.done(); });
  if (full_) {
    // The receiver stopped (or the context ended) before taking it.
    slot_.reset();
    full_ = false;
    return false;
  }
  return true;
}

void BatchChannel::close(lib::Error err) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

void BatchChannel::onStop(std::function<void()> fn) {
  bool run_now = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      run_now = true;
    } else {
      on_stop_ = fn;
    }
  }
  if (run_now && fn) fn();
}

BatchChannel::Batch BatchChannel::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return full_ || closed_ || stopped_; });
  if (!full_) return nullptr;
  Batch b = std::move(slot_);
  full_ = false;
  cv_.notify_all();
  return b;
}

void BatchChannel::stop() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    fn = std::move(on_stop_);
    cv_.notify_all();
  }
  // Runs with mu_ released, so fn may call back into the channel.
  if (fn) fn();
}

bool BatchChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool BatchChannel::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

lib::Error BatchChannel::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace keldra::sdk::detail
