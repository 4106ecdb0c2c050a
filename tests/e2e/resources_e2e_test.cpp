// Many calls of every kind through the real binary on Xvfb leave its descriptors, sockets, threads, children and memory where they were; the load prepares the first screenshot.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/fault_e2e_support.h"

namespace talvane::e2e {
namespace {

using support::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One round: every tool once or more, with arguments that keep each call quick on a bare Xvfb.
// Some fail (no window manager, process termination not allowed): their error paths count too.
std::vector<std::pair<std::string, Json::Object>> oneRound(const fs::path& out) {
  return {
      {"status", {}},
      {"permissions", {}},
      {"screen_info", {}},
      {"screenshot", {{"mode", "region"}, {"x", 0}, {"y", 0}, {"width", 16}, {"height", 16},
                      {"path", (out / "shot.png").string()}}},
      {"pixel_color", {{"x", 3}, {"y", 3}}},
      {"mouse_position", {}},
      {"mouse_move", {{"x", 40}, {"y", 30}}},
      {"mouse_click", {{"button", "left"}}},
      {"mouse_button", {{"button", "right"}, {"state", "down"}}},
      {"mouse_button", {{"button", "right"}, {"state", "up"}}},
      {"mouse_drag", {{"to_x", 60}, {"to_y", 50}, {"duration_ms", 0}}},
      {"mouse_scroll", {{"y", 1}}},
      {"type_text", {{"text", "ab"}}},
      {"key_press", {{"key", "a"}, {"modifiers", Json::Array{"shift"}}}},
      {"key_toggle", {{"key", "control"}, {"state", "down"}}},
      {"key_toggle", {{"key", "control"}, {"state", "up"}}},
      {"clipboard", {{"action", "write"}, {"text", "soak"}}},
      {"clipboard", {{"action", "read"}}},
      {"list_windows", {}},
      {"active_window", {}},
      {"window_action", {{"pid", 999999}, {"action", "activate"}}},
      {"list_processes", {{"limit", 5}}},
      {"launch_application", {{"target", "true"}}},
      {"terminate_process", {{"pid", 999999}}},
      {"wait", {{"milliseconds", 0}}},
      {"no_such_tool", {}},
  };
}

// Waits until the plugin's request threads and children have gone again (or `timeout` passes).
ProcessResources settled(pid_t pid, const ProcessResources& baseline, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  ProcessResources now = resourcesOf(pid);
  while ((now.threads > baseline.threads || now.children > 0) && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    now = resourcesOf(pid);
  }
  return now;
}

// About 1,000 calls of every kind (10,000 with TALVANE_SOAK=1); afterwards the plugin holds the
// same descriptors and sockets, no more threads, no child, and its resident memory is within a
// tolerance of where it was after one warm-up round.
TEST(ResourcesEndToEndTest, CallsOfEveryKindLeaveNothingBehind) {
  const char* soak = std::getenv("TALVANE_SOAK");
  const int calls = soak && std::string(soak) == "1" ? 10000 : 1000;
  auto server = testing::XServer::Start();
  ASSERT_TRUE(server);
  const fs::path out = scratchDir("soak");
  auto plugin = startLoaded(server->display(), {{"output_dir", out.string()}});
  ASSERT_TRUE(plugin);
  const pid_t pid = plugin->process->Pid();
  const auto round = oneRound(out);

  // One warm-up round opens what the process keeps for its life (X connections, shared memory).
  for (const auto& [tool, args] : round) plugin->Call(tool, args);
  const ProcessResources before = settled(pid, resourcesOf(pid));

  int made = 0;
  int failures = 0;
  while (made < calls && !::testing::Test::HasFailure()) {
    for (const auto& [tool, args] : round) {
      auto reply = plugin->host->Execute(tool, Json(args));
      ASSERT_TRUE(reply.ok()) << tool << " after " << made << " calls: " << reply.error().Message();
      if (const Json* success = reply->Member("result").Find("success"); success && *success == Json(false)) ++failures;
      ++made;
    }
  }
  const ProcessResources after = settled(pid, before);
  RecordProperty("calls", made);
  EXPECT_LT(failures, made);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.sockets, before.sockets);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_EQ(after.children, 0);
  // Allocator caches and the heap's high-water mark move a little; a leak per call would not.
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LT(after.rssKiB, before.rssKiB + 16 * 1024) << "RSS " << before.rssKiB << " -> " << after.rssKiB << " KiB";
  }
  std::printf("%d calls: fds %d -> %d, sockets %d -> %d, threads %d -> %d, children %d, RSS %lld -> %lld KiB\n",
              made, before.fds, after.fds, before.sockets, after.sockets, before.threads, after.threads,
              after.children, static_cast<long long>(before.rssKiB), static_cast<long long>(after.rssKiB));
  plugin->ExpectCleanExitAtEndOfInput();
  fs::remove_all(out);
}

// Minor page faults so far and the peak resident size, of a process.
struct Paging {
  int64_t minorFaults = 0;
  int64_t peakKiB = 0;
};
Paging pagingOf(pid_t pid) {
  Paging p;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 10 && fields >> field; ++i) {
    if (i == 10) p.minorFaults = std::atoll(field.c_str());
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) p.peakKiB = std::atoll(line.c_str() + 6);
  }
  return p;
}

// Whether the process has a System V shared-memory segment attached.
bool attachesSegment(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/SYSV") != std::string::npos) return true;
  }
  return false;
}

// The load prepares the first screenshot: the capture's shared-memory segment is attached
// before any call, and the first full-screen screenshot faults in no more pages than the second
// (before, it paid for the segment, the pixel buffer and the encoder's buffers: three times as
// many). A screenshot raises the peak resident size by less than a frame: the segment and the
// pixel buffer it is converted into are the ones in place since the load.
TEST(ResourcesEndToEndTest, TheLoadPreparesTheFirstScreenshot) {
  auto server = testing::XServer::Start();  // 1024x768
  ASSERT_TRUE(server);
  const fs::path out = scratchDir("first");
  auto plugin = startLoaded(server->display(), {{"output_dir", out.string()}});
  ASSERT_TRUE(plugin);
  const pid_t pid = plugin->process->Pid();
  EXPECT_TRUE(attachesSegment(pid)) << "no shared-memory segment after the load";

  constexpr int64_t kFrameKiB = 1024 * 768 * 4 / 1024;
  int64_t faults[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    {
      std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
      clear << "5";  // the peak starts again from the resident size
    }
    const int64_t residentBefore = resourcesOf(pid).rssKiB;
    const Paging before = pagingOf(pid);
    Json shot = plugin->Call("screenshot", {{"path", (out / "shot.png").string()}});
    ASSERT_EQ(shot.Find("success") ? *shot.Find("success") : Json(), Json(true)) << support::WriteJson(shot).value();
    const Paging after = pagingOf(pid);
    faults[i] = after.minorFaults - before.minorFaults;
    if (kResidentMemoryIsMeaningful) {
      EXPECT_LT(after.peakKiB - residentBefore, kFrameKiB) << "screenshot " << i;
    }
  }
  std::printf("minor faults of the first screenshot %lld, of the second %lld; a frame is %lld pages\n",
              static_cast<long long>(faults[0]), static_cast<long long>(faults[1]),
              static_cast<long long>(kFrameKiB / 4));
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LE(faults[0], faults[1] + kFrameKiB / 4 / 2);
  }
  plugin->ExpectCleanExitAtEndOfInput();
  fs::remove_all(out);
}

}  // namespace
}  // namespace talvane::e2e
