// Cancellation contexts: propagation, deadlines, waits that wake on cancellation and registrations.
#include "support/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>
#include <vector>

// Counts live heap allocations of this test program, so a test can show that
// repeated work leaves nothing behind.
std::atomic<long> gLiveAllocations{0};

void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  gLiveAllocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  gLiveAllocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace talvane::support {
namespace {

using namespace std::chrono_literals;

// Cancelling a parent ends its descendants with "context canceled"; a child's cancel leaves the parent live.
TEST(Context, CancelPropagatesDownOnly) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelSibling();
  EXPECT_FALSE(parent.Err().has_value());
  ASSERT_TRUE(sibling.Err().has_value());
  EXPECT_TRUE(sibling.Err()->Is(ErrCanceled()));

  EXPECT_FALSE(grandchild.Done());
  cancelParent();
  for (const Context& c : {parent, child, grandchild}) {
    ASSERT_TRUE(c.Err().has_value());
    EXPECT_EQ(c.Err()->Message(), "context canceled");
  }
  cancelChild();  // idempotent after the end
  cancelParent();
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  EXPECT_FALSE(Context::Background().Done());
}

// A deadline ends a context and its children with "context deadline exceeded"; the first end wins.
TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithCancel(ctx);
  auto [later, cancelLater] = WithTimeout(ctx, 1h);
  ASSERT_TRUE(later.Deadline().has_value());
  EXPECT_EQ(*later.Deadline(), *ctx.Deadline());  // a child never outlives its parent's deadline
  EXPECT_FALSE(ctx.Done());
  Status err = SleepFor(child, 10s);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(later.Err()->Message(), "context deadline exceeded");
  cancel();  // cancelling afterwards does not change the reason
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));

  auto [past, cancelPast] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Err()->Is(ErrDeadlineExceeded()));
}

// A child of an ended parent is born ended, with the parent's reason.
TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  EXPECT_FALSE(child.OnCancel([] {}).has_value());
}

// WaitUntil wakes at once on cancellation from another thread, and a ready condition wins over an ended context.
TEST(Context, WaitUntilWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto point = std::make_shared<WaitPoint>();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  {
    std::unique_lock<std::mutex> lock(point->mu);
    Status err = WaitUntil(ctx, point, lock, [] { return false; });
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(ErrCanceled()));
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(WaitUntil(ctx, point, lock, [] { return true; }).has_value());
  }
  canceller.join();
}

// WaitUntil returns when the condition becomes true under the point's lock.
TEST(Context, WaitUntilWakesOnNotify) {
  auto point = std::make_shared<WaitPoint>();
  bool ready = false;  // guarded by point->mu
  std::thread setter([&] {
    std::this_thread::sleep_for(5ms);
    {
      std::lock_guard<std::mutex> lock(point->mu);
      ready = true;
    }
    point->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(point->mu);
  EXPECT_FALSE(WaitUntil(Context::Background(), point, lock, [&] { return ready; }).has_value());
  lock.unlock();
  setter.join();
}

// SleepFor sleeps the whole duration on a live context, and returns early when the context is cancelled.
TEST(Context, SleepFor) {
  auto start = Clock::now();
  EXPECT_FALSE(SleepFor(Context::Background(), 15ms).has_value());
  EXPECT_GE(Clock::now() - start, 15ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(SleepFor(ctx, 0s).has_value());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  Status err = SleepFor(ctx, 1h);  // would hang the test if the wake-up were lost
  canceller.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrCanceled()));
  EXPECT_TRUE(SleepFor(ctx, 0s)->Is(ErrCanceled()));
  EXPECT_TRUE(SleepFor(ctx, -1s)->Is(ErrCanceled()));
}

// An Event wakes every waiter once set, and a waiter's context can end the wait first.
TEST(Context, Event) {
  Event event;
  EXPECT_FALSE(event.IsSet());
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (!event.Wait(Context::Background())) ++woken;
    });
  }
  std::this_thread::sleep_for(5ms);
  event.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(event.IsSet());

  Event never;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  Status err = never.Wait(ctx);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrDeadlineExceeded()));
  // A set event wins over an ended context.
  EXPECT_FALSE(event.Wait(ctx).has_value());
}

// Callbacks run once on cancellation and not after removal.
TEST(Context, CallbacksRunOnce) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  int calls = 0;
  auto id = parent.OnCancel([&] { ++calls; });
  auto removed = parent.OnCancel([&] { calls += 100; });
  ASSERT_TRUE(id && removed);
  parent.RemoveOnCancel(*removed);
  auto [child, cancelChild] = WithCancel(parent);
  int childCalls = 0;
  ASSERT_TRUE(child.OnCancel([&] { ++childCalls; }).has_value());
  cancelParent();
  cancelParent();
  cancelChild();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(childCalls, 1);
}

// Removing a callback that holds the last reference to a child of the same context does not deadlock.
TEST(Context, RemovingCallbackThatOwnsAChild) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  std::optional<uint64_t> id;
  {
    auto [child, cancelChild] = WithCancel(parent);
    id = parent.OnCancel([child = child] { (void)child.Done(); });
  }
  ASSERT_TRUE(id.has_value());
  parent.RemoveOnCancel(*id);  // the child's state is destroyed here and leaves the parent
  EXPECT_FALSE(parent.Done());
  cancelParent();
}

// A long-lived parent keeps no registration for children that were cancelled, expired or dropped:
// the live allocation count does not grow with the number of children made.
TEST(Context, NoRegistrationLeakInLongLivedParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  const auto makeChildren = [&parent = parent](int n) {
    for (int i = 0; i < n; ++i) {
      auto [child, cancelChild] = WithCancel(parent);
      auto [timed, cancelTimed] = WithTimeout(child, 1h);
      (void)timed.OnCancel([] {});
      if (i % 2 == 0) cancelChild();  // the other half is dropped without a cancel
    }
  };
  makeChildren(10);  // warm up any lazily made state
  const long before = gLiveAllocations.load();
  makeChildren(1000);
  const long grown = gLiveAllocations.load() - before;
  EXPECT_LT(grown, 10) << "children left entries in their parent";
  cancelParent();
}

// Many threads cancelling, deriving and waiting at once stay consistent (run under TSan).
TEST(Context, ConcurrentCancelDeriveWait) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancelRoot] = WithCancel(Context::Background());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([root = root] {
        auto [ctx, cancel] = WithTimeout(root, 1h);
        auto [inner, cancelInner] = WithCancel(ctx);
        EXPECT_TRUE(SleepFor(inner, 1h)->Is(ErrCanceled()));
      });
    }
    threads.emplace_back([cancelRoot = cancelRoot] {
      std::this_thread::sleep_for(1ms);
      cancelRoot();
    });
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace talvane::support
