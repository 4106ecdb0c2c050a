// Drives the talvane binary against a private Xvfb: pointer, keyboard and clipboard tools reach the server, and a lost server fails calls without ending the plugin.
#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/host_harness.h"
#include "x11/input_recorder.h"
#include "x11/xserver.h"

namespace talvane::e2e {
namespace {

using support::Json;
using testing::ButtonDown;
using testing::ButtonUp;
using testing::KeyDown;
using testing::KeyUp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::vector<std::string> kCaps = {"tool.register", "tool.unregister"};

class InputEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::XServer::Start();
    ASSERT_TRUE(server_);
    recorder_ = testing::InputRecorder::Start(server_->display());
    ASSERT_TRUE(recorder_);
    home_ = fs::temp_directory_path() / ("talvane-e2e-input-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    auto p = PluginProcess::Start({TALVANE_BINARY, {{"HOME", home_.string()}, {"DISPLAY", server_->display()}}});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    plugin_ = std::move(*p);
    host_ = std::make_unique<Host>(*plugin_);
    ASSERT_TRUE(host_->Handshake(kCaps).ok());
    ASSERT_TRUE(host_->Load(Json(Json::Object{})).ok());
  }
  void TearDown() override {
    host_.reset();
    plugin_.reset();
    fs::remove_all(home_);
  }

  // The tool's result object; fails the test when no reply came.
  Json call(const std::string& tool, Json::Object args) {
    auto reply = host_->Execute(tool, Json(std::move(args)));
    EXPECT_TRUE(reply.ok()) << tool << ": " << reply.error().Message();
    return reply.ok() ? reply->Member("result") : Json();
  }

  std::pair<int, int> pointer() {
    xcb_connection_t* c = xcb_connect(server_->display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    std::pair<int, int> at = p ? std::make_pair(int{p->root_x}, int{p->root_y}) : std::make_pair(-1, -1);
    std::free(p);
    xcb_disconnect(c);
    return at;
  }

  void expectCleanExit() {
    plugin_->CloseStdin();
    auto exit = plugin_->Wait();
    ASSERT_TRUE(exit.ok()) << exit.error().Message();
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0) << "stderr: " << plugin_->Stderr();
  }

  std::unique_ptr<testing::XServer> server_;
  std::unique_ptr<testing::InputRecorder> recorder_;
  fs::path home_;
  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<Host> host_;
};

// From frame to X server: the pointer lands where mouse_move put it, a double right click and a
// Control+S tap arrive as exactly these events, and text round-trips through the clipboard tool.
TEST_F(InputEndToEndTest, PointerKeyboardAndClipboardTools) {
  Json moved = call("mouse_move", {{"x", 200}, {"y", 150}});
  ASSERT_EQ(*moved.Find("success"), Json(true)) << moved.Find("error")->AsString();
  EXPECT_EQ(pointer(), std::make_pair(200, 150));

  Json clicked = call("mouse_click", {{"button", "right"}, {"count", 2}});
  ASSERT_EQ(*clicked.Find("success"), Json(true));
  EXPECT_THAT(recorder_->Take(), ElementsAre(ButtonDown(3), ButtonUp(3), ButtonDown(3), ButtonUp(3)));

  Json pressed = call("key_press", {{"key", "S"}, {"modifiers", Json::Array{"Ctrl"}}});
  ASSERT_EQ(*pressed.Find("success"), Json(true));
  EXPECT_THAT(recorder_->Take(), ElementsAre(KeyDown(XK_Control_L), KeyDown(XK_s), KeyUp(XK_Control_L), KeyUp(XK_s),
                                             KeyUp(XK_Control_L)));

  Json written = call("clipboard", {{"action", "write"}, {"text", "héllo ✓"}});
  ASSERT_EQ(*written.Find("success"), Json(true)) << written.Find("error")->AsString();
  Json read = call("clipboard", {{"action", "read"}});
  ASSERT_EQ(*read.Find("success"), Json(true)) << read.Find("error")->AsString();
  EXPECT_EQ(*read.Find("data")->Find("text"), Json("héllo ✓"));
  EXPECT_EQ(*read.Find("data")->Find("characters"), Json(7));
  expectCleanExit();
}

// Key names as agents write them reach a real xterm running cat as the bytes the keys make: a
// "+"-joined combination, X key symbol names in their own letter case, and a character the
// keyboard lacks (typed the way type_text types it). Unknown names fail with the hint.
TEST_F(InputEndToEndTest, KeyNamesAgentsUseReachAnXterm) {
  const fs::path file = home_ / "typed.txt";
  server_->StartClient({"xterm", "-geometry", "80x10+0+0", "-e", "sh", "-c", "stty -echo; cat > " + file.string()},
                       {"LC_ALL=C.UTF-8"});
  ASSERT_EQ(server_->Run({"xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"}).status, 0);
  for (int i = 0; i < 250 && !fs::exists(file); ++i) usleep(20000);
  ASSERT_TRUE(fs::exists(file));
  // Without a window manager the focus follows the pointer.
  ASSERT_EQ(*call("mouse_move", {{"x", 100}, {"y", 60}}).Find("success"), Json(true));

  for (const char* key : {"ctrl+a", "é", "shift+b", "Page_Down", "ctrl+shift+e", "Return"}) {
    SCOPED_TRACE(key);
    Json pressed = call("key_press", {{"key", key}});
    ASSERT_EQ(*pressed.Find("success"), Json(true)) << pressed.Find("error")->AsString();
  }
  const std::string want = "\x01\xc3\xa9" "B\x1b[6~\x05\n";
  std::string got;
  for (int i = 0; i < 500 && got.size() < want.size(); ++i) {
    usleep(20000);
    got = server_->Run({"cat", file.string()}).out;
  }
  EXPECT_EQ(got, want);

  Json unknown = call("key_press", {{"key", "ctrl+nosuchkey"}});
  ASSERT_EQ(*unknown.Find("success"), Json(false));
  EXPECT_THAT(unknown.Find("error")->AsString(),
              ::testing::StartsWith("Invalid key flag specified. A key is a name (enter, esc"));
  expectCleanExit();
}

// The X server dies mid-session: the next input calls fail with an error, other tools still
// answer, and the plugin exits with status 0 when its standard input closes.
TEST_F(InputEndToEndTest, LostServerMidSession) {
  ASSERT_EQ(*call("mouse_move", {{"x", 5}, {"y", 5}}).Find("success"), Json(true));
  server_->Kill();
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Json::Object>>{
           {"mouse_move", {{"x", 6}, {"y", 6}}},
           {"key_press", {{"key", "a"}}},
           {"mouse_scroll", {{"y", 1}}},
       }) {
    SCOPED_TRACE(tool);
    Json result = call(tool, args);
    EXPECT_EQ(*result.Find("success"), Json(false));
    EXPECT_THAT(result.Find("error")->AsString(), HasSubstr("connection to the X server is broken"));
  }
  EXPECT_EQ(*call("wait", {{"milliseconds", 1}}).Find("success"), Json(true));
  EXPECT_EQ(*call("status", {}).Find("success"), Json(true));
  expectCleanExit();
}

}  // namespace
}  // namespace talvane::e2e
