// Measures the cost of one host request through the talvane binary: the `wait 0` round trip and calls per second with 1 and 64 in flight, beside a frame echo through `cat`, and the memory of large calls a host does not read the answers to.
//
//   request_bench [--calls N] [--plugin PATH] [--baseline PATH] [--unread-calls N]
//
// The memory row: behind one running `wait` of 1.5 s the host writes N calls (2,000 unless
// given; 0 leaves the row out) of 256 KiB each while reading nothing, then reads again. It shows
// the resident size at idle and its peak (VmHWM) while the host did not read and over the run.
// Each program is started as a child on pipes and driven with raw frames by one writer and one
// reader: talvane gets the handshake, a load, then "tool.execute" of wait with 0 ms; `cat` echoes
// every frame back, which is the floor of a round trip between two processes on this machine.
// --baseline runs an earlier talvane build in the same way, so a change is measured before and
// after in one run. Figures are printed, never judged: no display is needed or used.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/child_process.h"
#include "pluginbus/envelope.h"
#include "pluginbus/frame_reader.h"
#include "pluginbus/frame_writer.h"
#include "support/context.h"
#include "support/json.h"
#include "support/sigpipe_guard.h"
#include "support/stream.h"

namespace {

using namespace std::chrono_literals;
using talvane::support::Json;
using Clock = std::chrono::steady_clock;

struct Options {
  int calls = 4000;
  int unreadCalls = 2000;
  std::string plugin = TALVANE_PLUGIN_BINARY;
  std::string baseline;
};

// What one program did: round trips with one call in flight, and calls per second.
struct Figures {
  std::string name;
  std::vector<double> roundTripUs;
  double perSecondOne = NAN;
  double perSecond64 = NAN;
  int mostThreads = 0;
  std::string error;
};

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or -1.
long long statusKiB(pid_t pid, const char* field) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long long value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atoll(line + n + 1);
  }
  std::fclose(f);
  return value;
}

int threadsOf(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// One child on pipes with a writer on this thread and a reader thread that answers the child's
// own requests (handshake, registrations) and counts the replies to ours.
class Driven {
 public:
  static std::unique_ptr<Driven> Start(const std::vector<std::string>& argv, const std::string& home, bool echo) {
    talvane::host::ChildOptions options;
    options.argv = argv;
    options.in = talvane::host::ChildStream::kPipe;
    options.out = talvane::host::ChildStream::kPipe;
    options.err = talvane::host::ChildStream::kNull;
    options.env = {{"HOME", home}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    auto child = talvane::host::ChildProcess::Start(options);
    if (!child.ok()) {
      std::fprintf(stderr, "request_bench: %s\n", child.error().Message().c_str());
      return nullptr;
    }
    auto d = std::unique_ptr<Driven>(new Driven);
    d->echo_ = echo;
    d->child_ = std::move(*child);
    auto out = std::make_shared<talvane::support::FdStream>(-1, d->child_->TakeStdinFd(), talvane::support::CloseFds::kYes);
    auto in = std::make_shared<talvane::support::FdStream>(d->child_->TakeStdoutFd(), -1, talvane::support::CloseFds::kYes);
    d->out_ = out;
    d->writer_ = std::make_unique<talvane::pluginbus::FrameWriter>(out);
    d->reader_ = std::make_unique<talvane::pluginbus::FrameReader>(in);
    d->thread_ = std::thread([raw = d.get()] { raw->readLoop(); });
    return d;
  }

  ~Driven() {
    (void)out_->Close();  // the end of input ends the plugin, and cat
    (void)child_->Wait(talvane::support::WithTimeout(talvane::support::Context::Background(), 10s).first);
    child_->Stop(SIGKILL, 1s);
    if (thread_.joinable()) thread_.join();
  }

  pid_t Pid() const { return child_->Pid(); }

  // Sends a request and returns at once; the reply is counted by the reader.
  bool Send(const std::string& id, const std::string& method, Json params) {
    talvane::pluginbus::Envelope env;
    env.JSONRPC = "2.0";
    env.ID = id;
    env.Kind = "REQUEST";
    env.Method = method;
    env.Params = std::move(params);
    {
      std::lock_guard<std::mutex> lock(mu_);
      sentAt_[id] = Clock::now();
    }
    return !writer_->WriteEnvelope(env).has_value();
  }

  // Stops taking frames from the child (after the one being read, if any) until ResumeReading.
  void PauseReading() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
  }
  void ResumeReading() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
    cv_.notify_all();
  }
  const talvane::host::ChildProcess& Child() const { return *child_; }

  // Waits until `n` replies in all have come, or `limit` passes; false then.
  bool WaitReplies(size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return replies_ >= n || ended_; }) && replies_ >= n;
  }
  size_t Replies() {
    std::lock_guard<std::mutex> lock(mu_);
    return replies_;
  }
  // Round-trip times of the replies so far, in microseconds; clears them.
  std::vector<double> TakeRoundTrips() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(roundTripUs_, {});
  }
  std::string Failure() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

 private:
  Driven() = default;

  void readLoop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !paused_; });
      }
      auto env = reader_->ReadEnvelope();
      if (!env.ok()) break;
      const auto now = Clock::now();
      if (env->Kind == "REQUEST" && !echo_) {
        // The plugin's own calls (system.hello, tool.register): accepted with an empty result.
        talvane::pluginbus::Envelope reply;
        reply.JSONRPC = "2.0";
        reply.ID = env->ID;
        reply.Kind = "RESPONSE";
        reply.Result = Json(Json::Object{});
        (void)writer_->WriteEnvelope(reply);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sentAt_.find(env->ID);
      if (it != sentAt_.end()) {
        roundTripUs_.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
        sentAt_.erase(it);
      }
      if (env->Kind == "ERROR" && failure_.empty()) failure_ = env->Error ? env->Error->Message : "ERROR";
      if (env->Kind == "RESPONSE" && env->Result.IsObject()) {
        const Json* success = env->Result.Find("success");
        if (success != nullptr && success->IsBool() && !success->AsBool() && failure_.empty()) {
          const Json* error = env->Result.Find("error");
          failure_ = error != nullptr && error->IsString() ? error->AsString() : "a call failed";
        }
      }
      ++replies_;
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  bool echo_ = false;
  std::unique_ptr<talvane::host::ChildProcess> child_;
  std::shared_ptr<talvane::support::FdStream> out_;
  std::unique_ptr<talvane::pluginbus::FrameWriter> writer_;
  std::unique_ptr<talvane::pluginbus::FrameReader> reader_;
  std::thread thread_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> sentAt_;
  std::vector<double> roundTripUs_;
  size_t replies_ = 0;
  bool ended_ = false;
  bool paused_ = false;
  std::string failure_;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// `calls` requests with at most `inFlight` outstanding; calls per second, or NAN.
double pump(Driven& d, int calls, int inFlight, const std::string& prefix, Figures& f) {
  const Json args(Json::Object{{"name", "wait"}, {"args", Json::Object{{"milliseconds", 0}}}});
  const size_t base = d.Replies();
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (i >= inFlight && !d.WaitReplies(base + static_cast<size_t>(i - inFlight + 1))) return NAN;
    if (!d.Send(prefix + std::to_string(i), "tool.execute", args)) return NAN;
    if (i % 256 == 0) f.mostThreads = std::max(f.mostThreads, threadsOf(d.Pid()));
  }
  if (!d.WaitReplies(base + static_cast<size_t>(calls))) return NAN;
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

Figures measure(const std::string& name, const std::vector<std::string>& argv, bool echo, const Options& o,
                const std::string& home) {
  Figures f;
  f.name = name;
  auto d = Driven::Start(argv, home, echo);
  if (!d) {
    f.error = "cannot start";
    return f;
  }
  if (!echo) {
    // The handshake is answered by the reader; the load registers the tools the same way.
    if (!d->Send("load", "lifecycle.load", Json(Json::Object{{"config", Json::Object{{"output_dir", home}}}})) ||
        !d->WaitReplies(1, 30s)) {
      f.error = "no answer to the load";
      return f;
    }
    (void)d->TakeRoundTrips();
  }
  const int warmup = std::max(50, o.calls / 20);
  (void)pump(*d, warmup, 1, "warm-", f);
  (void)d->TakeRoundTrips();
  f.perSecondOne = pump(*d, o.calls, 1, "one-", f);
  f.roundTripUs = d->TakeRoundTrips();
  f.perSecond64 = pump(*d, o.calls, 64, "many-", f);
  if (!d->Failure().empty()) f.error = d->Failure();
  return f;
}

// Peak memory of large calls while the host reads none of the answers.
struct MemoryFigures {
  std::string name;
  long long idleKiB = -1;
  long long peakUnreadKiB = -1;  // VmHWM when the plugin had stopped taking input, or had it all
  long long peakKiB = -1;        // VmHWM once every call was answered
  size_t answered = 0;
  std::string error;
};

MemoryFigures measureUnread(const std::string& name, const std::string& binary, int calls, const std::string& home) {
  MemoryFigures m;
  m.name = name;
  auto d = Driven::Start({binary}, home, false);
  if (!d) {
    m.error = "cannot start";
    return m;
  }
  if (!d->Send("load", "lifecycle.load", Json(Json::Object{{"config", Json::Object{{"output_dir", home}}}})) ||
      !d->WaitReplies(1, 30s)) {
    m.error = "no answer to the load";
    return m;
  }
  const pid_t pid = d->Pid();
  m.idleKiB = statusKiB(pid, "VmRSS");
  d->PauseReading();
  (void)d->Send("hold", "tool.execute", Json(Json::Object{{"name", "wait"}, {"args", Json::Object{{"milliseconds", 1500}}}}));
  const Json args(Json::Object{
      {"name", "wait"}, {"args", Json::Object{{"milliseconds", 0}, {"pad", std::string(256 * 1024, 'x')}}}});
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < calls; ++i) {
      if (!d->Send("big-" + std::to_string(i), "tool.execute", args)) break;
      written.fetch_add(1);
    }
  });
  // The plugin has taken in what it will while the host does not read once the writer has
  // finished or made no progress for a second.
  for (int last = -1; written.load() < calls;) {
    std::this_thread::sleep_for(1s);
    if (written.load() == last) break;
    last = written.load();
  }
  m.peakUnreadKiB = statusKiB(pid, "VmHWM");
  d->ResumeReading();
  writer.join();
  (void)d->WaitReplies(static_cast<size_t>(calls) + 2, 120s);
  m.answered = d->Replies() - 1;  // the load's reply is not one of them
  m.peakKiB = statusKiB(pid, "VmHWM");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  talvane::support::IgnoreSigpipe();
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "request_bench: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--calls") {
      o.calls = std::max(64, std::atoi(value().c_str()));
    } else if (arg == "--plugin") {
      o.plugin = value();
    } else if (arg == "--baseline") {
      o.baseline = value();
    } else if (arg == "--unread-calls") {
      o.unreadCalls = std::max(0, std::atoi(value().c_str()));
    } else {
      std::fprintf(stderr, "usage: request_bench [--calls N] [--plugin PATH] [--baseline PATH] [--unread-calls N]\n");
      return 2;
    }
  }
  char tmpl[] = "/tmp/talvane-request-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("request_bench: mkdtemp");
    return 1;
  }
  const std::string home = tmpl;

  std::vector<Figures> all;
  all.push_back(measure("cat (frame echo)", {"cat"}, true, o, home));
  if (!o.baseline.empty()) all.push_back(measure("talvane baseline", {o.baseline}, false, o, home));
  all.push_back(measure("talvane", {o.plugin}, false, o, home));
  std::vector<MemoryFigures> memory;
  if (o.unreadCalls > 0) {
    if (!o.baseline.empty()) memory.push_back(measureUnread("talvane baseline", o.baseline, o.unreadCalls, home));
    memory.push_back(measureUnread("talvane", o.plugin, o.unreadCalls, home));
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);

  std::printf("request_bench: %d calls of wait 0 ms per figure, %u cores\n", o.calls, std::thread::hardware_concurrency());
  std::printf("%-20s %12s %10s %10s %14s %14s %12s\n", "", "median (us)", "p90 (us)", "p99 (us)", "calls/s x1",
              "calls/s x64", "threads max");
  for (const Figures& f : all) {
    std::printf("%-20s %12.1f %10.1f %10.1f %14.0f %14.0f %12d%s%s\n", f.name.c_str(), quantile(f.roundTripUs, 0.5),
                quantile(f.roundTripUs, 0.9), quantile(f.roundTripUs, 0.99), f.perSecondOne, f.perSecond64,
                f.mostThreads, f.error.empty() ? "" : "  error: ", f.error.c_str());
  }
  const Figures& ours = all.back();
  const Figures& echo = all.front();
  std::printf("talvane / cat: round trip x%.1f, calls/s x1 %.2f, calls/s x64 %.2f\n",
              quantile(ours.roundTripUs, 0.5) / quantile(echo.roundTripUs, 0.5), ours.perSecondOne / echo.perSecondOne,
              ours.perSecond64 / echo.perSecond64);
  if (!o.baseline.empty()) {
    const Figures& before = all[1];
    std::printf("talvane / baseline: round trip %.2f, calls/s x1 %.2f, calls/s x64 %.2f\n",
                quantile(ours.roundTripUs, 0.5) / quantile(before.roundTripUs, 0.5),
                ours.perSecondOne / before.perSecondOne, ours.perSecond64 / before.perSecond64);
  }
  if (!memory.empty()) {
    std::printf("\n%d calls of 256 KiB behind a 1.5 s wait, the host reading nothing until the plugin stops taking them:\n",
                o.unreadCalls);
    std::printf("%-20s %12s %18s %14s %14s %10s\n", "", "idle (KiB)", "peak unread (KiB)", "peak (KiB)",
                "above idle", "answered");
    for (const MemoryFigures& m : memory) {
      std::printf("%-20s %12lld %18lld %14lld %11.1f MiB %10zu%s%s\n", m.name.c_str(), m.idleKiB, m.peakUnreadKiB,
                  m.peakKiB, static_cast<double>(m.peakKiB - m.idleKiB) / 1024.0, m.answered,
                  m.error.empty() ? "" : "  error: ", m.error.c_str());
    }
  }
  for (const Figures& f : all) {
    if (!f.error.empty()) return 1;
  }
  for (const MemoryFigures& m : memory) {
    if (!m.error.empty()) return 1;
  }
  return 0;
}
