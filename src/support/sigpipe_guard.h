// Writes to a pipe or socket whose reader may be gone: SIGPIPE blocked in the writing thread, and the one a broken pipe raised discarded.
#pragma once

#include <signal.h>

namespace talvane::support {

// Makes the process ignore SIGPIPE for the rest of its life, and tells every SigpipeGuard so,
// which then makes no system call at all (a write is then one system call fewer). Call it early
// in main; the process must not give SIGPIPE another disposition afterwards. Thread-safe.
void IgnoreSigpipe();

// Blocks SIGPIPE in this thread for its lifetime and, when the caller saw EPIPE, discards the
// signal that write raised, so the write reports EPIPE without ending the process whatever its
// signal disposition. A SIGPIPE that was already pending before stays pending.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  // Tells the guard that a write under it failed with EPIPE.
  void SawEPIPE() { sawEPIPE_ = true; }

 private:
  sigset_t pipeSet_;
  sigset_t oldMask_;
  bool wasPending_ = false;
  bool active_ = false;
  bool sawEPIPE_ = false;
};

}  // namespace talvane::support
