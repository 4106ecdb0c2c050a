// Cancellation contexts: cancel, deadline and timeout children with parent propagation, and waits that wake on cancellation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/error.h"

namespace talvane::support {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded": the two ways a context ends.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// A handle to a node of a context tree. Copies share the node. A background
// context never ends. Thread-safe.
class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // The error the context ended with, or empty while it is live. A passed
  // deadline is noticed here (deadlines need no timer thread).
  Status Err() const;
  bool Done() const { return Err().has_value(); }
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context is cancelled (by its own cancel function
  // or an ancestor's). Returns a registration ID, or empty when the context has
  // already ended (then `fn` is not called). Deadline expiry is not announced
  // through callbacks: waiters wait with Deadline() as their time limit.
  std::optional<uint64_t> OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(uint64_t id) const;

  struct State;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Ends its context with "context canceled". Idempotent, copyable, thread-safe;
// calling it after the context ended changes nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextAccess;
  explicit CancelFunc(std::weak_ptr<Context::State> state) : state_(std::move(state)) {}
  std::weak_ptr<Context::State> state_;
};

// A child that also ends when `cancel` is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` ("context deadline exceeded").
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// A mutex and condition variable owned by a shared_ptr, so a cancellation
// callback can outlive the waiter that registered it.
struct WaitPoint {
  std::mutex mu;
  std::condition_variable cv;
  // Wakes every waiter; takes `mu` so no wake-up is lost.
  void NotifyAll() {
    { std::lock_guard<std::mutex> lock(mu); }
    cv.notify_all();
  }
};

// Waits, holding `lock` on `point->mu`, until `ready()` is true or `ctx` ends.
// Returns empty when ready (checked first, so a ready condition wins over an
// ended context), else the context's error. `lock` is held on return.
Status WaitUntil(const Context& ctx, const std::shared_ptr<WaitPoint>& point,
                 std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);

// Sleeps for `duration` unless `ctx` ends first (then returns its error).
// A duration of zero or less only reports whether the context has ended.
Status SleepFor(const Context& ctx, Clock::duration duration);

// A one-shot signal that can be awaited with a context.
class Event {
 public:
  Event();
  void Set();
  bool IsSet() const;
  // Empty once set; the context's error if it ends first.
  Status Wait(const Context& ctx) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace talvane::support
