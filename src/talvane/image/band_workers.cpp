// Kept helper threads that join an encode's work: a line of jobs, each joined by at most the helpers it asks for.
#include "talvane/image/band_workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace talvane::image {
namespace {

// One encode's call for helpers. The pool's lock guards `started` and `finished`.
struct Job {
  const std::function<void()>* work = nullptr;
  size_t wanted = 0;
  size_t started = 0;   // helpers that took the job
  size_t finished = 0;  // helpers whose call of work has returned
};

struct Pool {
  std::mutex mu;
  std::condition_variable jobWaiting;  // helpers wait here for a job
  std::condition_variable jobDone;     // encodes wait here for their helpers
  std::deque<Job*> line;               // guarded by mu: jobs that want more helpers
  size_t threads = 0;                  // guarded by mu: helpers started

  // A helper lives as long as the process: between encodes it only waits, and holding nothing
  // at exit it needs no ending.
  void serve() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      jobWaiting.wait(lock, [this] { return !line.empty(); });
      Job* job = line.front();
      if (++job->started == job->wanted) line.pop_front();
      lock.unlock();
      (*job->work)();
      lock.lock();
      ++job->finished;
      jobDone.notify_all();
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: helpers may still wait at exit
  return *p;
}

}  // namespace

unsigned BandThreads() {
  // Asked once: every encode plans with it, and asking the system costs a system call each time.
  static const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxBandThreads);
  return threads;
}

void RunOnBandWorkers(size_t helpers, const std::function<void()>& work) {
  helpers = std::min<size_t>(helpers, kMaxBandThreads - 1);
  Pool& p = pool();
  Job job{&work, helpers};
  if (helpers > 0) {
    std::lock_guard<std::mutex> lock(p.mu);
    while (p.threads < helpers) {
      try {
        std::thread([&p] { p.serve(); }).detach();
        ++p.threads;
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones there are, and this one, do the work
      }
    }
    if (p.threads > 0) {
      p.line.push_back(&job);
      p.jobWaiting.notify_all();
    }
  }
  work();
  if (helpers == 0) return;
  std::unique_lock<std::mutex> lock(p.mu);
  // No helper takes the job from here on; the ones that did are still reading `work` and the
  // encode's bands, so this waits for them.
  if (auto at = std::find(p.line.begin(), p.line.end(), &job); at != p.line.end()) p.line.erase(at);
  p.jobDone.wait(lock, [&job] { return job.finished == job.started; });
}

}  // namespace talvane::image
