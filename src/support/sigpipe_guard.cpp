// SIGPIPE blocked around writes, and the signal of a broken pipe discarded; nothing to do once the process ignores it for good.
#include "support/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include <atomic>

namespace talvane::support {

namespace {

// Set once by IgnoreSigpipe; the disposition it promises never changes afterwards.
std::atomic<bool> sigpipeIgnoredForGood{false};

}  // namespace

void IgnoreSigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
  sigpipeIgnoredForGood.store(true, std::memory_order_release);
}

SigpipeGuard::SigpipeGuard() {
  if (sigpipeIgnoredForGood.load(std::memory_order_acquire)) return;
  // A process that ignores SIGPIPE (the plugin does) gets no signal to block: one system call
  // to look instead of three around every write.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
      current.sa_handler == SIG_IGN) {
    return;
  }
  sigemptyset(&pipeSet_);
  sigaddset(&pipeSet_, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0) wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  active_ = ::pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldMask_) == 0;
}

SigpipeGuard::~SigpipeGuard() {
  if (!active_) return;
  if (sawEPIPE_ && !wasPending_) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

}  // namespace talvane::support
