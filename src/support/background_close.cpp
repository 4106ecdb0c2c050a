// One lazily started thread that closes the descriptors handed to it, in order.
#include "support/background_close.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace talvane::support {
namespace {

struct Closer {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<int> pending;  // guarded by mu
  bool started = false;     // guarded by mu

  // The thread lives as long as the process: it only waits for work and closes descriptors, so
  // nothing needs it to end, and one waiting at exit holds nothing the exit needs.
  void run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [this] { return !pending.empty(); });
      const int fd = pending.front();
      pending.pop_front();
      lock.unlock();
      ::close(fd);
      lock.lock();
    }
  }
};

Closer& closer() {
  static Closer* c = new Closer;  // never destroyed: its thread may still wait at exit
  return *c;
}

}  // namespace

void CloseInBackground(int fd) {
  if (fd < 0) return;
  Closer& c = closer();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (!c.started) {
      try {
        std::thread([&c] { c.run(); }).detach();
        c.started = true;
      } catch (const std::system_error&) {
        // No thread to be had now: close here, and try again next time.
      }
    }
    if (c.started) {
      c.pending.push_back(fd);
      c.wake.notify_one();
      return;
    }
  }
  ::close(fd);
}

}  // namespace talvane::support
