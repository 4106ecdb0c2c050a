// A desktop that misbehaves under the real binary on Xvfb: a server replaced mid-session, a clipboard helper that never exits, a program that exits at once, a capture over the pixel limit, an output directory that cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/fault_e2e_support.h"

namespace talvane::e2e {
namespace {

using support::Json;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The calls of every kind that reach the X server, each with arguments that work on a bare Xvfb.
const std::vector<std::pair<std::string, Json::Object>> kDesktopCalls = {
    {"mouse_move", {{"x", 7}, {"y", 9}}},
    {"mouse_position", {}},
    {"key_press", {{"key", "a"}}},
    {"screen_info", {}},
    {"pixel_color", {{"x", 1}, {"y", 1}}},
    {"list_windows", {}},
    {"status", {}},
};

std::string text(const Json& value) {
  auto written = support::WriteJson(value);
  return written.ok() ? *written : "";
}

// Calls every tool of kDesktopCalls; each must answer within the harness's timeout. Returns the
// tools that succeeded.
std::vector<std::string> callEach(LoadedPlugin& plugin) {
  std::vector<std::string> succeeded;
  for (const auto& [tool, args] : kDesktopCalls) {
    Json result = plugin.Call(tool, args);
    EXPECT_TRUE(result.IsObject()) << tool;
    if (const Json* ok = result.Find("success"); ok && *ok == Json(true)) succeeded.push_back(tool);
  }
  return succeeded;
}

// The X server dies and another starts on the same display number: while none runs, every
// desktop call fails with an error and the plugin keeps serving; with the new one up every call
// is answered again and both the screen side and input, whose lost connection is reopened to the
// same display at the next call, reach the new server. The process exits with status 0 when its
// input closes.
TEST(DesktopFaultsEndToEndTest, ServerReplacedOnTheSameDisplay) {
  auto server = testing::XServer::Start();
  ASSERT_TRUE(server);
  const int number = server->number();
  auto plugin = startLoaded(server->display());
  ASSERT_TRUE(plugin);
  EXPECT_THAT(callEach(*plugin), ::testing::IsSupersetOf({"mouse_move", "mouse_position", "key_press", "screen_info",
                                                          "pixel_color", "status"}));

  server->Kill();
  server.reset();
  EXPECT_THAT(callEach(*plugin), ::testing::ElementsAre("status"));

  server = testing::XServer::Start({.displayNumber = number});
  ASSERT_TRUE(server);
  const std::vector<std::string> afterRestart = callEach(*plugin);
  EXPECT_THAT(afterRestart, ::testing::IsSupersetOf({"mouse_move", "mouse_position", "key_press", "screen_info"}));
  plugin->ExpectCleanExitAtEndOfInput();
}

// A directory of clipboard helpers (xclip, xsel) that never exit.
fs::path hangingHelpers() {
  fs::path dir = scratchDir("helpers");
  for (const char* name : {"xclip", "xsel"}) {
    std::ofstream script(dir / name);
    script << "#!/bin/sh\nexec /bin/sleep 1000\n";
    script.close();
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  return dir;
}

// A clipboard helper that never exits: the call ends with an error after its bounded wait, and a
// cancelled call at once; either way the helper is killed, the action lock is free for the next
// call, and no helper is left running.
TEST(DesktopFaultsEndToEndTest, ClipboardHelperThatNeverExits) {
  auto server = testing::XServer::Start();
  ASSERT_TRUE(server);
  const fs::path helpers = hangingHelpers();
  auto plugin = startLoaded(server->display(), {}, {{"PATH", helpers.string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(plugin);

  const auto started = Clock::now();
  Json read = plugin->CallWithin("clipboard", {{"action", "read"}}, 15s);
  ASSERT_TRUE(read.Find("error")) << text(read);
  EXPECT_EQ(*read.Find("success"), Json(false));
  EXPECT_THAT(read.Find("error")->AsString(), HasSubstr("did not exit within 5s and was killed"));
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(resourcesOf(plugin->process->Pid()).children, 0);

  ASSERT_FALSE(plugin->process->Send(Request("clip", "tool.execute",
                                             Json(Json::Object{{"name", "clipboard"},
                                                               {"args", Json::Object{{"action", "write"}, {"text", "x"}}}}))));
  std::this_thread::sleep_for(300ms);
  const auto cancelled = Clock::now();
  ASSERT_FALSE(plugin->process->Send(
      Json::MakeRecord({{"jsonrpc", "2.0"}, {"id", "clip"}, {"reply_to", "clip"}, {"kind", "CANCEL"}})));
  auto reply = plugin->process->Read(3s);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->ID(), "clip");
  EXPECT_EQ(reply->Member("result"), Json(Json::Object{{"success", false}, {"error", "context canceled"}})) << reply->payload;
  Json moved = plugin->Call("mouse_move", {{"x", 3}, {"y", 4}});
  EXPECT_EQ(moved.Find("success") ? *moved.Find("success") : Json(), Json(true)) << text(moved);
  EXPECT_LT(Clock::now() - cancelled, 3s) << "the cancelled clipboard call kept the action lock";
  EXPECT_EQ(resourcesOf(plugin->process->Pid()).children, 0);
  plugin->ExpectCleanExitAtEndOfInput();
  fs::remove_all(helpers);
}

// A launched program that exits at once is reported as started, and leaves no zombie behind.
TEST(DesktopFaultsEndToEndTest, LaunchedProgramThatExitsAtOnce) {
  auto server = testing::XServer::Start();
  ASSERT_TRUE(server);
  auto plugin = startLoaded(server->display());
  ASSERT_TRUE(plugin);
  for (const char* target : {"true", "false"}) {
    SCOPED_TRACE(target);
    Json launched = plugin->Call("launch_application", {{"target", target}});
    EXPECT_EQ(*launched.Find("success"), Json(true)) << text(launched);
  }
  Json missing = plugin->Call("launch_application", {{"target", "/nonexistent/program"}});
  EXPECT_EQ(*missing.Find("success"), Json(false));
  const auto deadline = Clock::now() + 5s;
  while (resourcesOf(plugin->process->Pid()).children > 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resourcesOf(plugin->process->Pid()).children, 0);
  plugin->ExpectCleanExitAtEndOfInput();
}

// A capture over the configured pixel limit fails with the limit's text and writes no file.
TEST(DesktopFaultsEndToEndTest, CaptureOverThePixelLimit) {
  auto server = testing::XServer::Start();
  ASSERT_TRUE(server);
  const fs::path out = scratchDir("out");
  auto plugin = startLoaded(server->display(), {{"max_screenshot_pixels", 1000}, {"output_dir", out.string()}});
  ASSERT_TRUE(plugin);
  for (const auto& args : std::vector<Json::Object>{
           {{"mode", "main"}},
           {{"mode", "region"}, {"x", 0}, {"y", 0}, {"width", 100000}, {"height", 100000}},
       }) {
    Json shot = plugin->Call("screenshot", args);
    EXPECT_EQ(*shot.Find("success"), Json(false));
    EXPECT_THAT(shot.Find("error")->AsString(), HasSubstr("exceeding configured limit 1000"));
  }
  EXPECT_TRUE(fs::is_empty(out));
  plugin->ExpectCleanExitAtEndOfInput();
  fs::remove_all(out);
}

// An output directory that cannot be created (it lies under a regular file, which stops root
// too) fails the load with the cause; a screenshot path there fails the call; the plugin serves on.
TEST(DesktopFaultsEndToEndTest, OutputDirectoryThatCannotBeWritten) {
  auto server = testing::XServer::Start();
  ASSERT_TRUE(server);
  const fs::path dir = scratchDir("blocked");
  const fs::path file = dir / "a-file";
  std::ofstream(file) << "x";

  auto p = PluginProcess::Start({TALVANE_BINARY, {{"HOME", dir.string()}, {"DISPLAY", server->display()}}});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Host host(**p);
  ASSERT_TRUE(host.Handshake(kFaultCaps).ok());
  auto load = host.Call("lifecycle.load", Json(Json::Object{{"config", Json::Object{{"output_dir", (file / "out").string()}}}}));
  ASSERT_TRUE(load.ok()) << load.error().Message();
  EXPECT_EQ(load->Kind(), "ERROR") << load->payload;
  EXPECT_THAT(load->payload, HasSubstr("create output directory"));
  (*p)->CloseStdin();
  auto exit = (*p)->Wait();
  ASSERT_TRUE(exit.ok()) << exit.error().Message();
  EXPECT_EQ(exit->code, 0) << (*p)->Stderr();

  auto plugin = startLoaded(server->display(), {{"output_dir", (dir / "ok").string()}});
  ASSERT_TRUE(plugin);
  Json shot = plugin->Call("screenshot", {{"path", (file / "shot.png").string()}});
  EXPECT_EQ(*shot.Find("success"), Json(false)) << text(shot);
  EXPECT_EQ(*plugin->Call("mouse_position", {}).Find("success"), Json(true));
  plugin->ExpectCleanExitAtEndOfInput();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvane::e2e
