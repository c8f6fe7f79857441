// A cancellable context: cancellation from any thread, an optional deadline,
// request-scoped values and outgoing call metadata. Every blocking operation of
// the program waits on one of these, so Ctrl-C, time limits and a failing
// sibling task all end work promptly. Contexts are cheap handles to shared state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace lib {

using Metadata = std::vector<std::pair<std::string, std::string>>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context.
  Context();

  // The root context: never cancelled, no deadline, no values.
  static Context background();

  // Children. Cancelling a parent cancels every child; never the reverse.
  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;
  Context withValue(std::string key, std::shared_ptr<const void> value) const;
  // Replaces the outgoing call metadata seen by this context and its children.
  Context withMetadata(Metadata md) const;
  // Keeps the values and metadata but neither the cancellation nor the
  // deadline (Go's context.WithoutCancel): for a clean-up call that must go
  // out after the work it belongs to has ended.
  Context withoutCancel() const;

  template <class T>
  std::shared_ptr<const T> value(const std::string& key) const {
    return std::static_pointer_cast<const T>(rawValue(key));
  }
  const Metadata& metadata() const;

  // Cancels this context and its children with "context canceled".
  void cancel() const;
  bool done() const;
  // Empty while not done; "context canceled" or "context deadline exceeded" after.
  Error err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Sleeps up to `d`; returns true when it woke because the context ended.
  bool sleep_for(Clock::duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs `fn` once when the context ends (cancel, parent cancel or deadline),
  // at once if it already has. Destroying the registration unregisters it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class Context;
    std::weak_ptr<struct ContextState> state_;
    long id_ = -1;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  static bool isCanceled(const Error& e);
  static bool isDeadlineExceeded(const Error& e);

  explicit Context(std::shared_ptr<struct ContextState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<const void> rawValue(const std::string& key) const;
  std::shared_ptr<struct ContextState> s_;
};

}  // namespace lib
