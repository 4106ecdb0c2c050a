// CloseInBackground closes every descriptor handed to it, soon, from any thread.
#include "support/background_close.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace talvane::support {
namespace {

// The write ends of pipes go to the closer from several threads at once; each read end then sees
// the end of its stream, which it can only see once the last write end is closed.
TEST(CloseInBackground, ClosesEveryDescriptorHandedToIt) {
  constexpr int kThreads = 4, kPerThread = 16;
  std::vector<int> readEnds, writeEnds;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    readEnds.push_back(fds[0]);
    writeEnds.push_back(fds[1]);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) CloseInBackground(writeEnds[static_cast<size_t>(t * kPerThread + i)]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int fd : readEnds) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "a write end was not closed";
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
  }
  CloseInBackground(-1);  // nothing to close: ignored
}

}  // namespace
}  // namespace talvane::support
