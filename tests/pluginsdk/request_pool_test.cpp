// The request pool on its own: at most the lane's workers run at once and they end when idle, a request still gets its one answer when no thread can be started, and the reading thread runs a call itself when the lane is idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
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

  // `failStarts` thread starts fail, after the first `startsBefore` have succeeded, before
  // they begin to succeed again. With `pool`, the hooks read for it (StartReading): each read
  // takes the next envelope of Feed and admits it on the call lane.
  RequestPool::Hooks Hooks(int failStarts = 0, int startsBefore = 0, RequestPool* const* pool = nullptr) {
    failStarts_ = failStarts;
    startsBefore_ = startsBefore;
    RequestPool::Hooks hooks{
        [this](std::function<void()> body) {
          std::lock_guard<std::mutex> lock(mu_);
          if (startsBefore_ > 0) {
            --startsBefore_;
          } else if (failStarts_ > 0) {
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
          ranOn_[request.envelope.ID] = std::this_thread::get_id();
          cv_.notify_all();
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
        nullptr,
    };
    if (pool != nullptr) {
      hooks.read = [this, pool] {
        for (;;) {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [&] { return !feed_.empty() || feedEnded_; });
          if (feed_.empty()) return false;
          pluginbus::Envelope next = std::move(feed_.front());
          feed_.erase(feed_.begin());
          readOn_[next.ID] = std::this_thread::get_id();
          lock.unlock();
          if ((*pool)->Admit(std::move(next), support::Context::Background(), RequestLane::kCalls)) return true;
        }
      };
    }
    return hooks;
  }
  // Hands an envelope to the reading hook; EndFeed makes reading end.
  void Feed(pluginbus::Envelope envelope) {
    std::lock_guard<std::mutex> lock(mu_);
    feed_.push_back(std::move(envelope));
    cv_.notify_all();
  }
  void EndFeed() {
    std::lock_guard<std::mutex> lock(mu_);
    feedEnded_ = true;
    cv_.notify_all();
  }
  // Waits until the reading hook has taken the envelope `id` in.
  bool WaitRead(const std::string& id, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return readOn_.count(id) > 0 && feed_.empty(); });
  }
  bool WaitStarted(const std::string& id, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ranOn_.count(id) > 0; });
  }
  // Whether `id` ran on the thread that read it.
  bool RanWhereRead(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return readOn_.count(id) > 0 && ranOn_.count(id) > 0 && readOn_[id] == ranOn_[id];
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
  int startsBefore_ = 0;
  std::vector<std::thread> threads_;
  std::vector<pluginbus::Envelope> feed_;
  bool feedEnded_ = false;
  std::map<std::string, std::thread::id> readOn_;
  std::map<std::string, std::thread::id> ranOn_;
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

pluginbus::Envelope requestWithParams(const std::string& id) {
  pluginbus::Envelope env = request(id);
  env.Params = support::Json(support::Json::Object{{"pad", std::string(1000, 'x')}});
  return env;
}

// The call lane's waiting requests are bounded in frame bytes too: a call that would take them
// past the limit is refused busy, a smaller one behind it still waits, and a call finding the
// queue empty waits whatever its size.
TEST(RequestPoolTest, WaitingCallsAreBoundedInBytes) {
  Recorder recorder;
  RequestLimits limits;
  limits.callWorkers = 1;
  limits.callQueueBytes = 1000;
  RequestPool pool(limits, recorder.Hooks());
  const auto bg = support::Context::Background();
  pool.Admit(request("running"), bg, RequestLane::kCalls, 5000);
  ASSERT_TRUE(recorder.WaitRunning(1));
  pool.Admit(request("first"), bg, RequestLane::kCalls, 1200);   // the queue was empty
  pool.Admit(request("refused"), bg, RequestLane::kCalls, 600);  // 1,800 bytes would wait
  ASSERT_TRUE(recorder.WaitAnswered(1));
  recorder.Open();
  ASSERT_TRUE(recorder.WaitAnswered(3));
  pool.Admit(request("after"), bg, RequestLane::kCalls, 900);  // the bytes left with their calls
  ASSERT_TRUE(recorder.WaitAnswered(4));
  EXPECT_EQ(recorder.Refused(), (std::map<std::string, std::string>{
                                    {"refused", "plugin is busy: too many requests are waiting; retry later"}}));
  EXPECT_EQ(recorder.Ran(), 3u);
  pool.Close();
  recorder.JoinAll();
}

// A read task waiting for room in a full answer line (the host reads none of the answers) stops
// waiting at the end of input, while a shutdown runs, and when the pool closes; it used to wait
// until the host read again. The refusals in the line keep only their ID and subject.
TEST(RequestPoolTest, WaitForAnswerRoomEnds) {
  enum class End { kInputEnded, kThrottlingStopped, kClosed };
  for (End end : {End::kInputEnded, End::kThrottlingStopped, End::kClosed}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::mutex mu;
    std::condition_variable cv;
    bool hostReads = false;
    std::vector<std::thread> threads;
    std::map<std::string, bool> keptParams;  // by ID: whether the refused envelope still had params
    std::atomic<bool> inputEnded{false};
    RequestPool::Hooks hooks{
        [&](std::function<void()> body) {
          std::lock_guard<std::mutex> lock(mu);
          threads.emplace_back(std::move(body));
          return true;
        },
        [](HostRequest&) {},
        [&](const pluginbus::Envelope& request, const support::Error&) {
          std::unique_lock<std::mutex> lock(mu);
          keptParams[request.ID] = !request.Params.IsNull();
          cv.notify_all();
          cv.wait(lock, [&] { return hostReads; });
        },
        nullptr,
        [&] { return inputEnded.load(); },
    };
    RequestLimits limits;
    limits.callQueue = 0;  // every call is refused busy
    limits.answerBacklog = 1;
    RequestPool pool(limits, hooks);
    const auto bg = support::Context::Background();
    pool.Admit(requestWithParams("written"), bg, RequestLane::kCalls);  // its write blocks
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return keptParams.count("written") > 0; }));
    }
    pool.Admit(requestWithParams("in-line"), bg, RequestLane::kCalls);  // fills the line
    std::promise<void> admitted;
    std::thread reader([&] {
      pool.Admit(requestWithParams("waiting"), bg, RequestLane::kCalls);
      admitted.set_value();
    });
    auto done = admitted.get_future();
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout) << "did not wait for room";
    switch (end) {
      case End::kInputEnded:
        inputEnded = true;
        break;
      case End::kThrottlingStopped:
        pool.StopThrottlingReads();
        break;
      case End::kClosed:
        pool.Close();
        break;
    }
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "still waiting for room";
    {
      std::lock_guard<std::mutex> lock(mu);
      hostReads = true;
      cv.notify_all();
    }
    reader.join();
    pool.Close();
    {
      std::unique_lock<std::mutex> lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return keptParams.size() == 3; }));
    }
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> lock(mu);
      all.swap(threads);
    }
    for (auto& t : all) t.join();
    EXPECT_EQ(keptParams, (std::map<std::string, bool>{{"in-line", false}, {"waiting", false}, {"written", false}}));
  }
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

// Reading in the pool: a call read while the lane is idle runs on the thread that read it, and
// reading goes on elsewhere meanwhile (the next call is read while the first still runs, and
// waits for a worker); when no thread can be started to read on, the reading thread reads on
// and its call is run by a worker instead. Every call runs once, and reading ends when its
// input does.
TEST(RequestPoolTest, ReadingThreadRunsAnIdleLanesCall) {
  struct Case {
    const char* name;
    int failStarts;  // thread starts that fail after the one StartReading makes
    bool firstRunsWhereRead;
  };
  const Case kCases[] = {{"threads start", 0, true}, {"no thread for reading", 1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    RequestPool* pool = nullptr;
    RequestLimits limits;
    limits.callWorkers = 2;
    RequestPool owned(limits, recorder.Hooks(c.failStarts, 1, &pool));
    pool = &owned;
    ASSERT_TRUE(owned.StartReading());
    recorder.Feed(request("first"));
    ASSERT_TRUE(recorder.WaitStarted("first"));
    EXPECT_EQ(recorder.RanWhereRead("first"), c.firstRunsWhereRead);
    recorder.Feed(request("second"));
    ASSERT_TRUE(recorder.WaitRead("second"));  // read while "first" still runs
    EXPECT_FALSE(recorder.RanWhereRead("second"));
    recorder.Open();
    ASSERT_TRUE(recorder.WaitAnswered(2));
    EXPECT_EQ(recorder.Ran(), 2u);
    EXPECT_TRUE(recorder.Refused().empty());
    EXPECT_LE(recorder.Most(), 2);
    recorder.EndFeed();
    owned.Close();
    recorder.JoinAll();
  }
}

}  // namespace
}  // namespace talvane::pluginsdk
