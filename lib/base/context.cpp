/*
 * Implements contexts as a tree of shared states: a child holds its parent strongly for value
 * lookups, while a parent refers to its children weakly, to pass its end on. Cancels, a parent's
 * end and passed deadlines all go through ContextState::end(), which marks the state done, wakes
 * waiters, ends the children and then runs the callbacks. Deadlines still ahead are queued for a
 * single timer thread.
 */
#include "lib/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>

namespace lib {

struct ContextState {
  std::shared_ptr<ContextState> parent;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  // Weak, because a child owns its parent: strong links both ways would form a cycle that is never
  // freed.
  std::vector<std::weak_ptr<ContextState>> children;
  // Ids only rise, so end() runs callbacks in the order they were registered.
  std::map<long, std::function<void()>> callbacks;
  long next_id = 0;
  std::optional<Context::Clock::time_point> deadline;
  std::string key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const Metadata> md;
  bool cancellable = true;  // the background root never ends

  // The callback running right now (id, thread), so unregistering can wait
  // for it: a callback must never outlive the object it was registered for.
  long running_id = -1;
  std::thread::id running_thread;

  // Only the first call has an effect, so the first reason stays: a deadline passing after a
  // cancel leaves "context canceled". Children are ended without holding mu, so a parent's and a
  // child's mutex are never held together.
  void end(const Error& e) {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      kids.swap(children);
    }
    cv.notify_all();
    // Children end first, so whoever a callback wakes sees the whole subtree ended.
    for (auto& w : kids) {
      if (auto k = w.lock()) k->end(e);
    }
    // Callbacks are taken one at a time, so a later one can still be unregistered before it
    // starts. Each runs without mu, since it may call back into this context.
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      {
        std::lock_guard lock(mu);
        running_id = -1;
      }
      cv.notify_all();
    }
  }
};

namespace {

const Error& canceledError() {
  static const Error e("context canceled", "Canceled");
  return e;
}
const Error& deadlineError() {
  static const Error e("context deadline exceeded", "DeadlineExceeded");
  return e;
}

// One timer thread, started by the first context with a deadline, ends
// contexts whose deadline passes so waiters and callbacks see it promptly.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer t;
    return t;
  }
  void add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    heap_.push(Entry{when, std::move(s)});
    // The new entry may be earlier than the one the thread is sleeping towards, so it has to look
    // again.
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    if (thread_.joinable()) {
      // Passing through mu_ between the stop request and the notify closes the gap where run() has
      // checked the flag but is not yet waiting, and would miss the wake-up.
      thread_.request_stop();
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    }
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<ContextState> s;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (heap_.empty()) {
        cv_.wait(lock, [&] { return st.stop_requested() || !heap_.empty(); });
        continue;
      }
      auto when = heap_.top().when;
      if (Context::Clock::now() < when) {
        // Whatever ends this wait, the loop reads the top of the heap again, which may now be an
        // earlier entry.
        cv_.wait_until(lock, when);
        continue;
      }
      auto s = heap_.top().s;
      heap_.pop();
      // Released because end() runs callbacks, and one that creates a context with a deadline
      // would lock mu_ again in add().
      lock.unlock();
      if (auto p = s.lock()) p->end(deadlineError());
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  // Declared last, so it is destroyed and joined first, while the mutex and heap that run() uses
  // still exist.
  std::jthread thread_;
};

// A parent that never ends gets no registration. Otherwise done is checked and the child added
// under one lock, so the parent cannot end unnoticed in between.
std::shared_ptr<ContextState> makeChild(const std::shared_ptr<ContextState>& parent) {
  auto c = std::make_shared<ContextState>();
  c->parent = parent;
  c->deadline = parent->deadline;
  c->md = parent->md;
  if (!parent->cancellable) return c;
  std::unique_lock lock(parent->mu);
  if (parent->done) {
    Error e = parent->err;
    lock.unlock();
    c->done = true;
    c->err = e;
    return c;
  }
  // Drop registrations of children that are gone, so long-lived parents stay small.
  std::erase_if(parent->children, [](auto& w) { return w.expired(); });
  parent->children.push_back(c);
  return c;
}

}  // namespace

Context::Context() : Context(background()) {}

Context Context::background() {
  static const auto root = [] {
    auto s = std::make_shared<ContextState>();
    s->cancellable = false;
    s->md = std::make_shared<const Metadata>();
    return s;
  }();
  return Context(root);
}

Context Context::withCancel() const { return Context(makeChild(s_)); }

Context Context::withDeadline(Clock::time_point deadline) const {
  auto c = makeChild(s_);
  // A later deadline changes nothing: two hours under a one-hour parent stays one hour and needs
  // no timer entry, as the parent's end reaches the child.
  if (!c->deadline || deadline < *c->deadline) {
    c->deadline = deadline;
    if (Clock::now() >= deadline) {
      c->end(deadlineError());
    } else {
      DeadlineTimer::get().add(deadline, c);
    }
  }
  return Context(c);
}

Context Context::withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

Context Context::withValue(std::string key, std::shared_ptr<const void> value) const {
  auto c = makeChild(s_);
  c->key = std::move(key);
  c->value = std::move(value);
  return Context(c);
}

Context Context::withMetadata(Metadata md) const {
  auto c = makeChild(s_);
  c->md = std::make_shared<const Metadata>(std::move(md));
  return Context(c);
}

Context Context::withoutCancel() const {
  auto c = std::make_shared<ContextState>();
  c->parent = s_;  // for the values only: never registered as its child
  c->md = s_->md;
  return Context(c);
}

// The nearest ancestor wins; an entry with a null value is skipped and does not hide one further
// up.
std::shared_ptr<const void> Context::rawValue(const std::string& key) const {
  for (auto p = s_; p; p = p->parent) {
    if (p->value && p->key == key) return p->value;
  }
  return nullptr;
}

const Metadata& Context::metadata() const { return *s_->md; }

void Context::cancel() const {
  if (s_->cancellable) s_->end(canceledError());
}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::sleep_for(Clock::duration d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->done; });
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

// Checking done under the lock that end() takes means fn is either stored for end() or run here on
// the caller's thread, never lost or run twice. On the background root it is dropped.
Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  {
    std::unique_lock lock(s_->mu);
    if (!s_->done) {
      if (!s_->cancellable) return r;
      r.state_ = s_;
      r.id_ = s_->next_id++;
      s_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = -1;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    // Nothing erased means the callback was already taken. A callback resetting its own
    // registration must not wait, since it would wait for itself.
    if (s->callbacks.erase(id_) == 0 && s->running_thread != std::this_thread::get_id()) {
      // Already taken by end(): wait until it has finished running.
      s->cv.wait(lock, [&] { return s->running_id != id_; });
    }
  }
  state_.reset();
  id_ = -1;
}

bool Context::isCanceled(const Error& e) { return e.is("Canceled"); }
bool Context::isDeadlineExceeded(const Error& e) { return e.is("DeadlineExceeded"); }

}  // namespace lib
