// Texts typed right before the process ends arrive whole: one-shot talvane-call, unload, the end of input and SIGTERM right after type_text, judged by what an xterm's program received.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/fault_e2e_support.h"

namespace talvane::e2e {
namespace {

using namespace std::chrono_literals;
using support::Json;

// Every character but the spaces and the line break sits on a borrowed key code on Xvfb's US
// layout, so none of it arrives unless the key codes keep their symbols until the xterm has read
// the events typed on them.
const std::string kLine = "héllo wörld ñ ß ω 日本 😀 ✓\n";

class TypingDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::XServer::Start();
    ASSERT_TRUE(server_);
    dir_ = scratchDir("typing-delivery");
    file_ = (dir_ / "typed.txt").string();
    rows_ = server_->Run({"xmodmap", "-pke"}).out;
    server_->StartClient({"xterm", "-geometry", "80x10+0+0", "-e", "sh", "-c", "stty -echo; cat > " + file_},
                         {"LC_ALL=C.UTF-8"});
    ASSERT_EQ(server_->Run({"xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"}).status, 0);
    for (int i = 0; i < 250 && !std::filesystem::exists(file_); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(file_));
    // Without a window manager the focus follows the pointer.
    ASSERT_EQ(server_->Run({"xdotool", "mousemove", "100", "60"}).status, 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // What the xterm's program has received, once it holds at least `bytes` bytes or 10 s passed.
  std::string received(size_t bytes) {
    std::string content;
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(file_, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      content = s.str();
      if (content.size() >= bytes) break;
      std::this_thread::sleep_for(20ms);
    }
    return content;
  }

  std::unique_ptr<testing::XServer> server_;
  std::filesystem::path dir_;
  std::string file_;
  std::string rows_;
};

// talvane-call with one type_text and nothing after it, again and again: the process unloads and
// exits right after the text, yet every text arrives and the keymap is as it was once it exits.
TEST_F(TypingDeliveryTest, OneShotTalvaneCall) {
  std::string want;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto call = testing::Run({TALVANE_CALL, "type_text", "text=" + kLine},
                             {"DISPLAY=" + server_->display(), "HOME=" + dir_.string(),
                              std::string("TALVANE_PLUGIN=") + TALVANE_BINARY});
    ASSERT_EQ(call.status, 0) << call.out;
    EXPECT_EQ(server_->Run({"xmodmap", "-pke"}).out, rows_) << "the exited process left borrowed key codes";
    want += kLine;
    ASSERT_EQ(received(want.size()), want);
  }
}

// A session ended right after type_text returned, each way a host ends one: the text arrives
// whole, the process exits with status 0 and the keymap is as it was.
TEST_F(TypingDeliveryTest, EndOfTheSessionRightAfterAText) {
  struct Case {
    const char* name;
    std::function<void(LoadedPlugin&)> end;
  };
  const Case cases[] = {
      {"unload",
       [](LoadedPlugin& p) {
         auto unload = p.host->Call("lifecycle.unload", Json());
         ASSERT_TRUE(unload.ok()) << unload.error().Message();
         auto unreg = p.host->ExpectRequest("tool.unregister");
         ASSERT_TRUE(unreg.ok()) << unreg.error().Message();
         ASSERT_FALSE(p.process->Send(Response(unreg->ID(), Json(Json::Object{}))));
         p.process->CloseStdin();
       }},
      {"end_of_input", [](LoadedPlugin& p) { p.process->CloseStdin(); }},
      {"sigterm", [](LoadedPlugin& p) { ASSERT_EQ(::kill(p.process->Pid(), SIGTERM), 0); }},
  };
  std::string want;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      auto plugin = startLoaded(server_->display());
      ASSERT_TRUE(plugin);
      Json typed = plugin->Call("type_text", {{"text", kLine}});
      ASSERT_EQ(*typed.Find("success"), Json(true)) << typed.Find("error")->AsString();
      c.end(*plugin);
      auto exited = plugin->process->Wait();
      ASSERT_TRUE(exited.ok()) << exited.error().Message();
      EXPECT_TRUE(exited->exited && exited->code == 0) << plugin->process->Stderr();
      EXPECT_EQ(server_->Run({"xmodmap", "-pke"}).out, rows_);
      want += kLine;
      ASSERT_EQ(received(want.size()), want);
    }
  }
}

}  // namespace
}  // namespace talvane::e2e
