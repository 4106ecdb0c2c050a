// The request pool on its own: at most the lane's workers run at once and they end when idle, and a request still gets its one answer when no thread can be started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pluginsdk/request_pool.h"
#include "support/context.h"

namespace talvane::pluginsdk {
namespace {

using namespace std::chrono_literals;

// Hooks that record what the pool does: threads it starts (joined at the end), requests run
// (each waits until `open`), and refusals by ID.
class Recorder {
 public:
  ~Recorder() { JoinAll(); }

  // `failStarts` thread starts fail before they begin to succeed.
  RequestPool::Hooks Hooks(int failStarts = 0) {
    failStarts_ = failStarts;
    return RequestPool::Hooks{
        [this](std::function<void()> body) {
          std::lock_guard<std::mutex> lock(mu_);
          if (failStarts_ > 0) {
            --failStarts_;
            return false;
          }
          threads_.emplace_back(std::move(body));
          return true;
        },
        [this](HostRequest& request) {
          std::unique_lock<std::mutex> lock(mu_);
          const int now = ++running_;
          most_ = std::max(most_, now);
          cv_.wait(lock, [&] { return open_; });
          --running_;
          ran_.push_back(request.envelope.ID);
          cv_.notify_all();
        },
        [this](const pluginbus::Envelope& request, const support::Error& refusal) {
          std::lock_guard<std::mutex> lock(mu_);
          refused_[request.ID] = refusal.Message();
          cv_.notify_all();
        },
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` requests have run or been refused in all.
  bool WaitAnswered(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ran_.size() + refused_.size() >= n; });
  }
  bool WaitRunning(int n, std::chrono::milliseconds limit = 5s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (running_ >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void JoinAll() {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }
  int Most() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }
  size_t Ran() {
    std::lock_guard<std::mutex> lock(mu_);
    return ran_.size();
  }
  std::map<std::string, std::string> Refused() {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int failStarts_ = 0;
  std::vector<std::thread> threads_;
  bool open_ = false;
  int running_ = 0;
  int most_ = 0;
  std::vector<std::string> ran_;
  std::map<std::string, std::string> refused_;
};

pluginbus::Envelope request(const std::string& id) {
  pluginbus::Envelope env;
  env.ID = id;
  env.Kind = "REQUEST";
  env.Method = "tool.execute";
  return env;
}

// Fifty requests at once run on no more than the lane's three workers, which end once idle for
// their linger; the lifecycle lane runs beside a full call lane.
TEST(RequestPoolTest, WorkersAreBoundedAndEndWhenIdle) {
  Recorder recorder;
  RequestLimits limits;
  limits.callWorkers = 3;
  limits.callQueue = 100;
  limits.idleLinger = 20ms;
  RequestPool pool(limits, recorder.Hooks());
  for (int i = 0; i < 50; ++i) pool.Admit(request("call-" + std::to_string(i)), support::Context::Background(), RequestLane::kCalls);
  ASSERT_TRUE(recorder.WaitRunning(3));
  EXPECT_EQ(pool.Workers(RequestLane::kCalls), 3u);
  pool.Admit(request("load"), support::Context::Background(), RequestLane::kLifecycle);
  EXPECT_TRUE(recorder.WaitRunning(4));
  recorder.Open();
  ASSERT_TRUE(recorder.WaitAnswered(51));
  EXPECT_EQ(recorder.Most(), 4);
  for (auto until = std::chrono::steady_clock::now() + 5s;
       pool.Workers(RequestLane::kCalls) + pool.Workers(RequestLane::kLifecycle) > 0 &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.Workers(RequestLane::kCalls), 0u);
  EXPECT_EQ(pool.Workers(RequestLane::kLifecycle), 0u);
  pool.Close();
  recorder.JoinAll();
}

// When no worker can be started the request is answered busy by the answer thread, and when that
// cannot start either, on the admitting thread itself: never left without a reply.
TEST(RequestPoolTest, NoThreadStillAnswers) {
  for (int failStarts : {1, 2}) {
    SCOPED_TRACE(failStarts == 1 ? "the answer thread starts" : "no thread starts");
    Recorder recorder;
    RequestPool pool(RequestLimits{}, recorder.Hooks(failStarts));
    auto [parent, cancel] = support::WithCancel(support::Context::Background());
    pool.Admit(request("a"), parent, RequestLane::kCalls);
    ASSERT_TRUE(recorder.WaitAnswered(1));
    EXPECT_EQ(recorder.Refused()["a"], "plugin is busy: too many requests are waiting; retry later");
    EXPECT_EQ(recorder.Ran(), 0u);
    // The next request finds threads again and runs.
    recorder.Open();
    pool.Admit(request("b"), parent, RequestLane::kCalls);
    ASSERT_TRUE(recorder.WaitAnswered(2));
    EXPECT_EQ(recorder.Ran(), 1u);
    pool.Close();
    recorder.JoinAll();
    cancel();
  }
}

}  // namespace
}  // namespace talvane::pluginsdk
