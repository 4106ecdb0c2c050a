// Termination signals as the cancellation of a run: blocked everywhere, awaited by one thread.
#include "talvane_call/signals.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <ctime>

namespace talvane::call {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

SignalCancel::SignalCancel() {
  const sigset_t set = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The eventfd counter becomes non-zero with the first write, which makes it readable for poll.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  waiter_ = std::thread([this] { wait(); });
}

SignalCancel::~SignalCancel() {
  stop_ = true;
  waiter_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SignalCancel::wait() {
  const sigset_t set = terminationSignals();
  // The 100 ms tick bounds how long the destructor's join waits after stop_ is set.
  const timespec tick{0, 100 * 1000 * 1000};
  while (!stop_) {
    const int sig = ::sigtimedwait(&set, nullptr, &tick);
    if (sig <= 0) continue;
    // exchange returns the earlier signal, so a non-zero value means this is the second one: a
    // second SIGTERM (15) exits with 143.
    if (caught_.exchange(sig) != 0) ::_exit(128 + sig);  // asked twice: stop waiting for anything
    cancel_();
    const uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
  }
}

}  // namespace talvane::call
