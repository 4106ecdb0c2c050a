// Termination signals (SIGINT, SIGTERM, SIGHUP) as the cancellation of a run, so everything it started is stopped in order.
#pragma once

#include <atomic>
#include <thread>

#include "support/context.h"

namespace talvane::call {

// Blocks the termination signals in the constructing thread, so every thread started after it
// inherits the block, and waits for them on a thread of its own. The first one cancels Context()
// and makes WakeFd() readable; a second one ends the process at once with status 128+signal
// (children started with dieWithParentThread go with it, the plugin sees its input close).
// Construct it in main before any other thread starts.
class SignalCancel {
 public:
  SignalCancel();
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

  const support::Context& Context() const { return ctx_; }
  // The signal that arrived, or 0.
  int Caught() const { return caught_.load(); }
  // A descriptor that becomes readable when a signal has arrived (for poll).
  int WakeFd() const { return wakeFd_; }

 private:
  void wait();

  support::Context ctx_ = support::Context::Background();
  support::CancelFunc cancel_;
  std::atomic<int> caught_{0};
  std::atomic<bool> stop_{false};
  int wakeFd_ = -1;
  std::thread waiter_;
};

}  // namespace talvane::call
