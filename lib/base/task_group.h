// A few tasks on their own threads sharing one cancellable context: the first
// task to fail cancels the others, a waiter wakes on the next finished result
// or on the context's end, and the group cancels and joins whatever still runs
// when it goes away. A task must return once the context ends and must not
// throw; the group never detaches a thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace lib {

template <class T>
class TaskGroup {
 public:
  // A task's result and the task's index (0 for the first spawn call, ...).
  struct Finished {
    size_t task;
    T value;
  };
  using Task = std::function<Result<T>(const Context&)>;

  // The group's context is a child of `parent`: it ends with the parent, on
  // cancel(), on the first task failure and when the group goes away.
  explicit TaskGroup(const Context& parent) : ctx_(parent.withCancel()) {
    wake_ = ctx_.onDone([this] {
      {
        std::lock_guard lock(mu_);
        ended_ = true;
      }
      cv_.notify_all();
    });
  }
  // Cancels the context, then joins every task.
  ~TaskGroup() {
    ctx_.cancel();
    for (auto& t : threads_) t.join();
    wake_.reset();
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& ctx() const { return ctx_; }
  void cancel() const { ctx_.cancel(); }

  // Runs `task(ctx())` on a new thread and returns the task's index; fails,
  // running nothing, when no thread can be started.
  Result<size_t> spawn(Task task) {
    const size_t index = threads_.size();
    try {
      threads_.emplace_back([this, index, task = std::move(task)] { finish(index, task(ctx_)); });
    } catch (const std::system_error& e) {
      return fail(Error(e.what()));
    }
    return index;
  }

  // The next result not taken yet, in the order the tasks finished. Blocks
  // until there is one or the context has ended; results that came in before
  // the end are still handed out. After the end it fails with the error of the
  // task that ended the group, or the context's own error when the group was
  // ended from outside (cancel, parent, deadline).
  Result<Finished> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (!ready_.empty()) {
      Finished f = std::move(ready_.front());
      ready_.pop_front();
      return f;
    }
    if (failure_) return fail(failure_);
    lock.unlock();
    return fail(ctx_.err());
  }

 private:
  void finish(size_t index, Result<T> r) {
    if (!r) {
      {
        std::lock_guard lock(mu_);
        // A task that fails because the group already ended is a consequence,
        // not the cause: only the first failure of a live group is kept.
        if (!failure_ && !ctx_.done()) failure_ = r.error();
      }
      ctx_.cancel();
      return;
    }
    {
      std::lock_guard lock(mu_);
      ready_.push_back(Finished{index, std::move(*r)});
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Finished> ready_;
  Error failure_;
  bool ended_ = false;
  // After the fields above: ending an already ended parent runs the wake-up at once.
  Context ctx_;
  Context::Registration wake_;
  std::vector<std::jthread> threads_;
};

}  // namespace lib
