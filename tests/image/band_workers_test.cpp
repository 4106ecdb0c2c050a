// RunOnBandWorkers: every band is done once, and no call of the work outlives the run, with encodes running at once.
#include "talvane/image/band_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace talvane::image {
namespace {

// Several threads run jobs at once through the shared helpers, each job asking for more helpers
// than there are cores. When a run returns, each of its bands was taken exactly once and no
// helper is still inside its work (the work's state lives on the caller's stack).
TEST(BandWorkersTest, EveryBandOnceAndNoWorkOutlivesTheRun) {
  constexpr int kCallers = 4, kJobs = 40;
  constexpr size_t kBands = 64;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int j = 0; j < kJobs; ++j) {
        std::vector<std::atomic<int>> done(kBands);
        std::atomic<size_t> next{0};
        std::atomic<int> inside{0};
        const std::function<void()> work = [&] {
          ++inside;
          for (size_t i = next++; i < kBands; i = next++) {
            if (i % 16 == 0) std::this_thread::yield();
            ++done[i];
          }
          --inside;
        };
        RunOnBandWorkers(static_cast<size_t>(1 + (c + j) % 7), work);
        if (inside.load() != 0) ++failures;
        for (const auto& d : done) {
          if (d.load() != 1) ++failures;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);

  int alone = 0;
  RunOnBandWorkers(0, [&] { ++alone; });  // no helpers asked: only this thread
  EXPECT_EQ(alone, 1);
}

}  // namespace
}  // namespace talvane::image
