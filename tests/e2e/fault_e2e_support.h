// Shared pieces of the fault and resource tests: a plugin on a private Xvfb, and looks at the server and at /proc from outside.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/host_harness.h"
#include "support/json.h"
#include "x11/xserver.h"

namespace talvane::e2e {

inline const std::vector<std::string> kFaultCaps = {"tool.register", "tool.unregister"};

// What the X server reports from a connection of its own: keys down (XQueryKeymap bits) and
// pointer buttons down (the pointer's button mask).
struct PressedState {
  int keys = 0;
  int buttons = 0;
  bool reachable = false;
};
PressedState pressedOn(const std::string& display);

// Polls `pressedOn` until nothing is down or `timeout` passes; returns the last state seen.
PressedState waitUntilReleased(const std::string& display, std::chrono::milliseconds timeout = 5s);

// Counts of what a process holds, read from /proc/<pid>.
struct ProcessResources {
  int fds = 0;
  int threads = 0;
  int children = 0;      // processes whose parent is `pid`
  int64_t rssKiB = 0;
  int64_t peakRssKiB = 0;  // VmHWM: the most resident since start or since resetPeakRss
  int sockets = 0;  // its X connections: the plugin opens no other socket
};
ProcessResources resourcesOf(pid_t pid);
// Starts the peak resident size of `pid` (VmHWM) again from its current resident size.
bool resetPeakRss(pid_t pid);
// Whether `pid` has ended (a zombie not yet reaped), looked up without reaping it or reading its output.
bool hasEnded(pid_t pid);

// Whether resident memory says anything about the plugin's own use. Under ASan and TSan it does
// not: freed blocks sit in a quarantine and every allocation carries shadow memory, so memory
// bounds are checked only in plain builds (the tests and the plugin share one build's flags).
#if defined(__has_feature)  // clang
#define TALVANE_E2E_HAS_FEATURE(x) __has_feature(x)
#else
#define TALVANE_E2E_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || TALVANE_E2E_HAS_FEATURE(address_sanitizer) || \
    TALVANE_E2E_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kResidentMemoryIsMeaningful = false;
#else
inline constexpr bool kResidentMemoryIsMeaningful = true;
#endif

// A talvane process on `display` (none: DISPLAY unset) with its own HOME, handshaken and loaded
// with `config`. `env` adds to or overrides the process's environment.
struct LoadedPlugin {
  std::filesystem::path home;
  std::unique_ptr<PluginProcess> process;
  std::unique_ptr<Host> host;

  ~LoadedPlugin();
  // The tool's result object; fails the test when no reply came.
  support::Json Call(const std::string& tool, support::Json::Object args);
  // The same with a reply deadline of `timeout` instead of the harness's 5 s.
  support::Json CallWithin(const std::string& tool, support::Json::Object args, std::chrono::milliseconds timeout);
  // Closes standard input and expects the process to exit with status 0 within `timeout`.
  void ExpectCleanExitAtEndOfInput(std::chrono::milliseconds timeout = 10s);
};
std::unique_ptr<LoadedPlugin> startLoaded(const std::string& display, support::Json::Object config = {},
                                          std::map<std::string, std::optional<std::string>> env = {});

// A fresh directory under the temporary directory, unique to this process and `name`.
std::filesystem::path scratchDir(const std::string& name);

}  // namespace talvane::e2e
