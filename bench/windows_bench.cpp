// Times Windows, ActiveWindow and Processes on a private desktop of ~50 windows and ~500 processes beside `wmctrl -lp`.
//
// Starts Xvfb and openbox, enough idle children to bring the process table to about 500
// entries, and 50 window clients with one window each; then times each operation and the
// wmctrl command (a fresh process per run, as a caller would use it) and prints medians and
// the ratio of each to Windows. Usage: windows_bench [runs]   (default 200)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/context.h"
#include "talvane/linux/proc_table.h"
#include "talvane/platform/robot_backend.h"
#include "x11/xserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvane::testing::ChildProcess;

// One row of the printed table: the operation's name, its median run and its fastest run, both in
// microseconds.
struct Timing {
  std::string name;
  double medianUs = 0;
  double minUs = 0;
};

// Times `once` `runs` times on the steady clock. Any false return prints the name and ends the
// whole program with status 1, so no timing is ever reported for a failing operation. After
// sorting, the median is element size/2: with 200 runs it is element 100, the upper of the two
// middle values. The minimum is the first element. `runs` is at least 1, so the vector is never
// empty.
Timing measure(const std::string& name, int runs, const std::function<bool()>& once) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!once()) {
      std::fprintf(stderr, "%s failed\n", name.c_str());
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {name, us[us.size() / 2], us.front()};
}

}  // namespace

int main(int argc, char** argv) {
  // A missing, zero or non-numeric argument gives 200 or 1, never fewer than 1 run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  constexpr int kWindows = 50;
  constexpr int kProcesses = 500;

  auto server = talvane::testing::XServer::Start();
  if (!server || !server->StartWindowManager()) {
    std::fprintf(stderr, "no X server or window manager\n");
    return 1;
  }
  ::setenv("DISPLAY", server->display().c_str(), 1);

  std::vector<ChildProcess> idle;
  auto pids = talvane::linuxos::processIDs();
  const int existing = pids.ok() ? static_cast<int>(pids->size()) : 0;
  // Tops the process table up to 500 with sleepers, counting the 50 window clients still to come.
  // With 120 existing entries, it spawns 330 (i from 170 to 499). If the process list cannot be
  // read, `existing` is 0 and it spawns 450. The `idle` vector keeps the children for the whole
  // run.
  for (int i = existing + kWindows; i < kProcesses; ++i) idle.push_back(talvane::testing::Spawn({"sleep", "600"}));
  for (int i = 0; i < kWindows; ++i) {
    server->StartClient({TALVANE_WINDOW_CLIENT, "Window " + std::to_string(i)});
  }

  auto backend = talvane::platform::NewRobotBackend();
  const auto ctx = talvane::support::Context::Background();
  size_t listed = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Polls every 50 ms, for up to 30 s, until the window list holds all 50 windows. A failed call
  // counts as zero windows.
  while (Clock::now() < deadline) {
    auto windows = backend->Windows(ctx, "", 200);
    listed = windows.ok() ? windows->size() : 0;
    if (listed >= kWindows) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pids = talvane::linuxos::processIDs();
  std::printf("desktop: %zu windows listed, %zu processes in /proc, %d runs each\n", listed,
              pids.ok() ? pids->size() : 0, runs);
  // The counts are printed first, so a short desktop still shows how far it got.
  if (listed < kWindows) {
    std::fprintf(stderr, "the window manager did not take all windows in time\n");
    return 1;
  }

  std::vector<Timing> timings;
  // This first entry is the base of the ratio column: every ratio divides by its median.
  timings.push_back(measure("Windows(\"\", 200)", runs, [&] { return backend->Windows(ctx, "", 200).ok(); }));
  timings.push_back(measure("Windows(\"window 4\", 200)", runs,
                            [&] { return backend->Windows(ctx, "window 4", 200).ok(); }));
  timings.push_back(measure("ActiveWindow()", runs, [&] { return backend->ActiveWindow(ctx).ok(); }));
  timings.push_back(measure("Processes(\"\", 500)", runs, [&] { return backend->Processes(ctx, "", 500, false).ok(); }));
  timings.push_back(measure("Processes(\"\", 500, paths)", runs,
                            [&] { return backend->Processes(ctx, "", 500, true).ok(); }));
  // Each wmctrl run starts a process, so it runs a quarter as many times, at least once: 200 runs
  // give 50.
  const int wmctrlRuns = std::max(1, runs / 4);
  timings.push_back(measure("wmctrl -lp", wmctrlRuns, [&] {
    auto out = server->Run({"wmctrl", "-lp"});
    // A run succeeds only on exit status 0 and at least one output line per window client.
    return out.status == 0 && std::count(out.out.begin(), out.out.end(), '\n') >= kWindows;
  }));

  const double base = timings[0].medianUs;
  std::printf("%-28s %12s %12s %14s\n", "operation", "median us", "min us", "vs Windows");
  for (const auto& t : timings) {
    std::printf("%-28s %12.1f %12.1f %13.2fx\n", t.name.c_str(), t.medianUs, t.minUs, t.medianUs / base);
  }
  // The last timing pushed is wmctrl's.
  std::printf("wmctrl -lp takes %.1f times as long as Windows\n", timings.back().medianUs / base);
  return 0;
}
