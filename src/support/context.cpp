// Cancellation contexts: a tree of nodes that end by cancellation or by a lazily noticed deadline.
#include "support/context.h"

#include <map>
#include <vector>

namespace talvane::support {

const Error& ErrCanceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

struct Context::State {
  std::mutex mu;
  bool cancellable = true;
  std::optional<Clock::time_point> deadline;  // set at creation, then fixed
  Status err;                                  // guarded by mu
  uint64_t nextID = 1;                         // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::map<uint64_t, std::weak_ptr<State>> children;     // guarded by mu
  std::weak_ptr<State> parent;                 // set at creation
  uint64_t parentRegistration = 0;             // set at creation

  // Ends this node and its descendants with `cause`; the first end wins.
  void End(const Error& cause) {
    std::map<uint64_t, std::function<void()>> toRun;
    std::map<uint64_t, std::weak_ptr<State>> toEnd;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = cause;
      toRun.swap(callbacks);
      toEnd.swap(children);
    }
    Unregister();
    for (auto& [id, child] : toEnd) {
      if (auto c = child.lock()) c->End(cause);
    }
    for (auto& [id, fn] : toRun) fn();
  }

  // Reports the end, noticing a passed deadline. It runs no callbacks: Err()
  // is called under the callers' own locks, and a waiter's wake-up callback
  // takes the very lock its waiter holds. Waiters wake at Deadline() instead,
  // and descendants share the deadline, so they end by themselves.
  Status CheckErr() {
    std::map<uint64_t, std::function<void()>> dropped;  // destroyed after the lock is released
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err || !deadline || Clock::now() < *deadline) return err;
      err = ErrDeadlineExceeded();
      dropped.swap(callbacks);
    }
    Unregister();
    return ErrDeadlineExceeded();
  }

  // Leaves the parent's table of children.
  void Unregister() {
    if (parentRegistration == 0) return;
    if (auto p = parent.lock()) {
      std::lock_guard<std::mutex> lock(p->mu);
      p->children.erase(parentRegistration);
    }
  }

  // A child dropped without being cancelled leaves no entry in a long-lived parent.
  ~State() { Unregister(); }
};

Context Context::Background() {
  static const std::shared_ptr<State> kBackground = [] {
    auto state = std::make_shared<State>();
    state->cancellable = false;
    return state;
  }();
  return Context(kBackground);
}

Status Context::Err() const { return state_->CheckErr(); }

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<uint64_t> Context::OnCancel(std::function<void()> fn) const {
  if (Done()) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->err) return std::nullopt;
  if (!state_->cancellable) return uint64_t{0};
  uint64_t id = state_->nextID++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnCancel(uint64_t id) const {
  if (id == 0) return;
  std::function<void()> removed;  // destroyed after the lock: it may hold the last reference to a child
  std::lock_guard<std::mutex> lock(state_->mu);
  if (auto it = state_->callbacks.find(id); it != state_->callbacks.end()) {
    removed = std::move(it->second);
    state_->callbacks.erase(it);
  }
}

void CancelFunc::operator()() const {
  if (auto state = state_.lock()) state->End(ErrCanceled());
}

struct ContextAccess {
  static std::pair<Context, CancelFunc> Derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline);
};

std::pair<Context, CancelFunc> ContextAccess::Derive(const Context& parent,
                                                     std::optional<Clock::time_point> deadline) {
  const std::shared_ptr<Context::State>& parentState = parent.state_;
  auto state = std::make_shared<Context::State>();
  state->deadline = parentState->deadline;
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  state->parent = parentState;
  if (parentState->cancellable) {
    std::unique_lock<std::mutex> lock(parentState->mu);
    if (parentState->err) {
      state->err = parentState->err;
    } else {
      state->parentRegistration = parentState->nextID++;
      parentState->children.emplace(state->parentRegistration, state);
    }
  }
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextAccess::Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return ContextAccess::Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

namespace {

Status WaitWithLimit(const Context& ctx, const std::shared_ptr<WaitPoint>& point,
                     std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                     std::optional<Clock::time_point> limit) {
  if (ready()) return {};
  if (auto err = ctx.Err()) return err;
  std::weak_ptr<WaitPoint> weak = point;
  auto id = ctx.OnCancel([weak] {
    if (auto p = weak.lock()) p->NotifyAll();
  });
  if (!id) return ctx.Err();
  auto deadline = ctx.Deadline();
  Status result;
  while (true) {
    if (ready()) break;
    if (auto err = ctx.Err()) {
      result = err;
      break;
    }
    if (limit && Clock::now() >= *limit) break;
    auto until = deadline;
    if (limit && (!until || *limit < *until)) until = limit;
    if (until) {
      point->cv.wait_until(lock, *until);
    } else {
      point->cv.wait(lock);
    }
  }
  ctx.RemoveOnCancel(*id);
  return result;
}

}  // namespace

Status WaitUntil(const Context& ctx, const std::shared_ptr<WaitPoint>& point,
                 std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  return WaitWithLimit(ctx, point, lock, ready, std::nullopt);
}

Status SleepFor(const Context& ctx, Clock::duration duration) {
  if (duration <= Clock::duration::zero()) return ctx.Err();
  auto point = std::make_shared<WaitPoint>();
  std::unique_lock<std::mutex> lock(point->mu);
  return WaitWithLimit(ctx, point, lock, [] { return false; }, Clock::now() + duration);
}

struct Event::State {
  std::shared_ptr<WaitPoint> point = std::make_shared<WaitPoint>();
  bool set = false;  // guarded by point->mu
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(state_->point->mu);
    state_->set = true;
  }
  state_->point->cv.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(state_->point->mu);
  return state_->set;
}

Status Event::Wait(const Context& ctx) const {
  std::unique_lock<std::mutex> lock(state_->point->mu);
  auto state = state_;
  return WaitUntil(ctx, state_->point, lock, [state] { return state->set; });
}

}  // namespace talvane::support
