// How soon wait_for_change answers a change made by another client, beside an agent polling screenshots ten times a second, and what waiting costs in processor time.
//
// Starts Xvfb (1920x1080) and openbox and the talvane binary as a host does. Another client (a
// connection of this program) paints a 200x200 window a new colour, each time between 150 and
// 350 ms after the call began, so the change always lands while the call runs. Measured from
// just before the paint request to the reply:
//   wait_for_change  one call on the window's region per change;
//   polling          screenshot calls of the same region every 100 ms, each file compared with
//                    the one before, until one differs (what an agent does without the tool).
// Then the plugin's processor time (/proc/<pid>/stat) over a 10 s wait on a still screen,
// and over 10 s of the polling. Usage: waits_bench [changes]   (default 50)
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/hosted_plugin.h"
#include "support/context.h"
#include "support/json.h"
#include "x11/xserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvane::support::Context;
using talvane::support::Json;
namespace fs = std::filesystem;

constexpr int kX = 400, kY = 300, kSide = 200;

// The other client: one window whose colour it changes on demand.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const uint32_t values[] = {0x000000, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, kX, kY, kSide, kSide, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    xcb_map_window(c_, window_);
    sync();
  }
  ~Painter() { xcb_disconnect(c_); }

  // Fills the window with a new colour; returns the time just before the request was sent.
  Clock::time_point Paint() {
    const uint32_t colour = (++count_ * 0x3a7f1d) & 0xffffff;
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t all{0, 0, kSide, kSide};
    const auto at = Clock::now();
    xcb_poly_fill_rectangle(c_, window_, gc_, 1, &all);
    xcb_flush(c_);
    sync();
    return at;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_window_t window_;
  xcb_gcontext_t gc_;
  uint32_t count_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Processor time (user and system) of `pid` in nanoseconds, from /proc/<pid>/stat: it counts the
// threads that have ended too (an idle request worker ends after 2 s), at the clock tick's grain.
double processorNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Json::Object region() { return {{"x", kX}, {"y", kY}, {"width", kSide}, {"height", kSide}}; }

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  auto server = talvane::testing::XServer::Start({.screens = {{1920, 1080}}});
  if (!server || !server->StartWindowManager()) {
    std::fprintf(stderr, "waits_bench: no X server or window manager\n");
    return 1;
  }
  const fs::path out = fs::temp_directory_path() / ("talvane-waits-bench-" + std::to_string(::getpid()));
  fs::create_directories(out);
  talvane::host::PluginOptions options;
  options.binary = TALVANE_PLUGIN_BINARY;
  options.env = {{"DISPLAY", server->display()}, {"HOME", out.string()}};
  auto plugin = talvane::host::HostedPlugin::Start(Context::Background(), options);
  if (!plugin.ok() || !(*plugin)->Load(Context::Background(), {{"output_dir", out.string()}}).ok()) {
    std::fprintf(stderr, "waits_bench: cannot start the plugin\n");
    return 1;
  }
  auto& p = **plugin;
  Painter painter(server->display());
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pause(150, 350);
  const auto execute = [&](const std::string& tool, const Json::Object& args) {
    auto r = p.Execute(Context::Background(), tool, args, std::chrono::seconds(120));
    if (!r.ok() || !r->Success) {
      std::fprintf(stderr, "waits_bench: %s failed: %s\n", tool.c_str(), r.ok() ? r->Error.c_str() : r.error().Message().c_str());
      std::exit(1);
    }
    return *r;
  };
  // Until 500 ms pass without a change on the screen.
  const auto settle = [&] {
    while (execute("wait_for_change", {{"timeout_ms", 500}}).Data.at("changed") == Json(true)) {
    }
  };
  settle();

  // wait_for_change: the call, and the paint while it runs.
  std::vector<double> waitMs;
  for (int i = 0; i < changes; ++i) {
    Clock::time_point paintedAt;
    const auto began = Clock::now();
    std::thread other([&] {
      std::this_thread::sleep_until(began + std::chrono::milliseconds(pause(random)));
      paintedAt = painter.Paint();
    });
    auto args = region();
    args["timeout_ms"] = 30000;
    auto r = execute("wait_for_change", args);
    const auto replied = Clock::now();
    other.join();
    if (r.Data.at("changed") != Json(true)) {
      std::fprintf(stderr, "waits_bench: a change was not seen\n");
      return 1;
    }
    waitMs.push_back(std::chrono::duration<double, std::milli>(replied - paintedAt).count());
  }

  // Polling: screenshots of the region every 100 ms until the file differs from the last one.
  std::vector<double> pollMs;
  int shots = 0;
  for (int i = 0; i < changes; ++i) {
    auto args = region();
    args["mode"] = "region";
    args["path"] = (out / "poll.png").string();
    execute("screenshot", args);
    std::string last = readFile((out / "poll.png").string());
    std::atomic<bool> painted{false};
    Clock::time_point paintedAt;
    const auto began = Clock::now();
    std::thread other([&] {
      std::this_thread::sleep_until(began + std::chrono::milliseconds(pause(random)));
      paintedAt = painter.Paint();
      painted = true;
    });
    for (auto next = Clock::now();; ) {
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
      execute("screenshot", args);
      ++shots;
      std::string now = readFile((out / "poll.png").string());
      if (now != last) break;
    }
    const auto seen = Clock::now();
    other.join();
    pollMs.push_back(std::chrono::duration<double, std::milli>(seen - paintedAt).count());
  }

  // Processor time per second: a still 10 s wait, then 10 s of polling a still region.
  settle();
  double before = processorNs(p.Pid());
  auto still = execute("wait_for_change", {{"timeout_ms", 10000}});
  const double waitCpuMsPerS = (processorNs(p.Pid()) - before) / 1e6 / 10.0;
  const bool stillChanged = still.Data.at("changed") == Json(true);
  before = processorNs(p.Pid());
  auto args = region();
  args["mode"] = "region";
  args["path"] = (out / "poll.png").string();
  const auto pollStart = Clock::now();
  for (auto next = pollStart; Clock::now() - pollStart < std::chrono::seconds(10);) {
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
    execute("screenshot", args);
  }
  const double pollCpuMsPerS = (processorNs(p.Pid()) - before) / 1e6 / 10.0;

  const double waitMedian = median(waitMs), pollMedian = median(pollMs);
  std::printf("changes: %d (each 150-350 ms into the call, by another client, a 200x200 window repainted)\n", changes);
  std::printf("%-40s %10s %10s %10s\n", "from the change to the answer", "median ms", "min ms", "max ms");
  std::printf("%-40s %10.2f %10.2f %10.2f\n", "wait_for_change (region)", waitMedian,
              *std::min_element(waitMs.begin(), waitMs.end()), *std::max_element(waitMs.begin(), waitMs.end()));
  std::printf("%-40s %10.2f %10.2f %10.2f\n", "polling region screenshots at 10/s", pollMedian,
              *std::min_element(pollMs.begin(), pollMs.end()), *std::max_element(pollMs.begin(), pollMs.end()));
  std::printf("wait_for_change answers %.0fx sooner (target: 20x); polling took %d screenshots\n", pollMedian / waitMedian,
              shots);
  std::printf("plugin processor time per second: %.3f ms waiting on a still screen%s, %.1f ms polling at 10/s\n",
              waitCpuMsPerS, stillChanged ? " (the screen changed meanwhile)" : "", pollCpuMsPerS);
  (void)p.Close(Context::Background());
  fs::remove_all(out);
  return 0;
}
