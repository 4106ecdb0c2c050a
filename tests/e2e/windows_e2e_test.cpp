// Drives the talvane binary against Xvfb and openbox: list_windows and window_action on real windows, a program it launches and kills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/host_harness.h"
#include "x11/xserver.h"

namespace talvane::e2e {
namespace {

using support::Json;
namespace fs = std::filesystem;

const std::vector<std::string> kCaps = {"tool.register", "tool.unregister"};

// Polls `done` every 10 ms for up to 5 s; a true result on any check, even one that lands just at
// the deadline, returns true, and false comes only once the deadline has passed with `done` still
// false.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class WindowsEndToEndTest : public ::testing::Test {
 protected:
  // Each test gets its own X server with openbox, a connection of its own for reading properties,
  // a fresh HOME keyed by this process's PID, and a plugin that has finished its handshake and
  // load.
  void SetUp() override {
    server_ = testing::XServer::Start();
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->StartWindowManager());
    conn_ = xcb_connect(server_->display().c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    home_ = fs::temp_directory_path() / ("talvane-e2e-windows-" + std::to_string(::getpid()));
    // Cleared first, so anything left under the same name by an earlier run with this PID does not
    // leak in.
    fs::remove_all(home_);
    fs::create_directories(home_);
    auto p = PluginProcess::Start({TALVANE_BINARY, {{"HOME", home_.string()}, {"DISPLAY", server_->display()}}});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    plugin_ = std::move(*p);
    host_ = std::make_unique<Host>(*plugin_);
    ASSERT_TRUE(host_->Handshake(kCaps).ok());
    // Loads with allow_process_termination set; LaunchedProgramIsListedAndTerminated calls
    // terminate_process under this setting.
    ASSERT_TRUE(host_->Load(Json(Json::Object{{"allow_process_termination", true}})).ok());
  }
  void TearDown() override {
    // host_ was built over *plugin_, so it is released before the plugin process it talks to.
    host_.reset();
    plugin_.reset();
    if (conn_) xcb_disconnect(conn_);
    fs::remove_all(home_);
  }

  // The tool's result object; fails the test when no reply came.
  Json call(const std::string& tool, Json::Object args) {
    // No timeout is passed here, so the wait for a reply is whatever Execute uses by default.
    auto reply = host_->Execute(tool, Json(std::move(args)));
    EXPECT_TRUE(reply.ok()) << tool << ": " << reply.error().Message();
    return reply.ok() ? reply->Member("result") : Json();
  }

  // Reads a 32-bit property of any type, at most 1024 values. It returns empty when the atom
  // cannot be interned (0 is asked for instead), when the property is absent, or when its format
  // is not 32. The value length is in bytes, hence the division by 4.
  std::vector<uint32_t> values(xcb_window_t window, const char* property) {
    auto* atom = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(property), property), nullptr);
    auto* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom ? atom->atom : 0, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    std::free(atom);
    std::vector<uint32_t> out;
    if (r && r->format == 32) {
      auto* v = static_cast<uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }

  // The managed client windows of process `pid`.
  std::vector<xcb_window_t> windowsOf(int64_t pid) {
    std::vector<xcb_window_t> out;
    // A window counts only when its first _NET_WM_PID value matches and it has a WM_STATE, so a
    // client that is listed but still lacks WM_STATE is left out.
    for (xcb_window_t w : values(root_, "_NET_CLIENT_LIST")) {
      auto p = values(w, "_NET_WM_PID");
      auto state = values(w, "WM_STATE");
      if (!p.empty() && p[0] == pid && !state.empty()) out.push_back(w);
    }
    return out;
  }

  // The list_windows entry of `pid`, or null.
  Json entryOf(const Json& result, int64_t pid) {
    // Null when data or data.windows is missing or not an array; otherwise the first entry whose
    // pid equals `pid`.
    const Json* windows = result.Find("data") ? result.Find("data")->Find("windows") : nullptr;
    if (windows == nullptr || !windows->IsArray()) return Json();
    for (const auto& w : windows->AsArray()) {
      if (*w.Find("pid") == Json(pid)) return w;
    }
    return Json();
  }

  std::unique_ptr<testing::XServer> server_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  fs::path home_;
  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<Host> host_;
};

// list_windows finds a real client window with its title, process name and frame; window_action
// (written in capitals) minimises and restores it as openbox reports through WM_STATE, and
// closes it; an unknown action is refused by name.
TEST_F(WindowsEndToEndTest, ListAndActOnARealWindow) {
  testing::ChildProcess& client = server_->StartClient({TALVANE_WINDOW_CLIENT, "E2E Window"});
  // Waits for exactly one managed window, so the index taken on the next line exists.
  ASSERT_TRUE(eventually([&] { return windowsOf(client.pid()).size() == 1; }));
  const xcb_window_t window = windowsOf(client.pid())[0];

  // The query is padded with spaces and differs in case from "E2E Window", yet exactly one match
  // is expected.
  Json listed = call("list_windows", {{"query", " e2e "}});
  ASSERT_EQ(*listed.Find("success"), Json(true)) << listed.Find("error")->AsString();
  EXPECT_EQ(*listed.Find("data")->Find("count"), Json(1));
  Json entry = entryOf(listed, client.pid());
  ASSERT_TRUE(entry.IsObject()) << WriteJson(listed).value();
  EXPECT_EQ(*entry.Find("title"), Json("E2E Window"));
  EXPECT_EQ(*entry.Find("process_name"), Json("talvane_window_client"));
  EXPECT_GT(entry.Find("bounds")->Find("width")->AsDouble(), 200);
  EXPECT_GT(entry.Find("bounds")->Find("height")->AsDouble(), 120);

  Json minimized = call("window_action", {{"pid", client.pid()}, {"action", "MINIMIZE"}});
  ASSERT_EQ(*minimized.Find("success"), Json(true)) << minimized.Find("error")->AsString();
  // The action comes back in lower case although it was sent in capitals.
  EXPECT_EQ(*minimized.Find("data")->Find("action"), Json("minimize"));
  // In WM_STATE, 3 is the iconic state and 1 the normal state; the second value is the icon
  // window, 0 here.
  EXPECT_TRUE(eventually([&] { return values(window, "WM_STATE") == std::vector<uint32_t>{3, 0}; }));
  ASSERT_EQ(*call("window_action", {{"pid", client.pid()}, {"action", "restore"}}).Find("success"), Json(true));
  EXPECT_TRUE(eventually([&] { return values(window, "WM_STATE") == std::vector<uint32_t>{1, 0}; }));

  Json unknown = call("window_action", {{"pid", client.pid()}, {"action", "shade"}});
  EXPECT_EQ(*unknown.Find("success"), Json(false));
  EXPECT_EQ(*unknown.Find("error"), Json("unsupported window action \"shade\""));

  ASSERT_EQ(*call("window_action", {{"pid", client.pid()}, {"action", "close"}}).Find("success"), Json(true));
  // Closing must make the client exit on its own with status 0 within 5 s, not be killed.
  auto status = client.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A program launched through the plugin shows up in list_windows and ends with
// terminate_process; the plugin reaps it and keeps serving.
TEST_F(WindowsEndToEndTest, LaunchedProgramIsListedAndTerminated) {
  Json launched = call("launch_application", {{"target", TALVANE_WINDOW_CLIENT}, {"arguments", Json::Array{"Launched"}}});
  ASSERT_EQ(*launched.Find("success"), Json(true)) << launched.Find("error")->AsString();
  const Json& result = *launched.Find("data")->Find("result");
  // The PID comes back as a JSON number, read as a double and narrowed to an integer.
  const int64_t pid = static_cast<int64_t>(result.Find("pid")->AsDouble());
  EXPECT_EQ(*result.Find("detached"), Json(true));
  EXPECT_EQ(*result.Find("arguments"), Json(Json::Array{"Launched"}));
  ASSERT_TRUE(eventually([&] { return windowsOf(pid).size() == 1; }));

  Json listed = call("list_windows", {{"query", "launched"}});
  ASSERT_EQ(*listed.Find("success"), Json(true));
  EXPECT_TRUE(entryOf(listed, pid).IsObject()) << WriteJson(listed).value();

  Json killed = call("terminate_process", {{"pid", pid}});
  ASSERT_EQ(*killed.Find("success"), Json(true)) << killed.Find("error")->AsString();
  // The reply must be exactly this object, with no other members.
  EXPECT_EQ(*killed.Find("data"), Json(Json::Object{{"pid", pid}, {"terminated", true}}));
  // Killed and reaped by the plugin: nothing of it is left in /proc.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));

  // 2^32 plus the plugin's PID: kept to its low 32 bits it would be the plugin's own PID. With a
  // PID of 1234, the value sent is 4294968530, and the refusal must quote that full number.
  Json wrapped = call("terminate_process", {{"pid", 4294967296.0 + plugin_->Pid()}});
  EXPECT_EQ(*wrapped.Find("error"), Json("refusing invalid or self PID " + std::to_string(4294967296LL + plugin_->Pid())));
  // After the refusal the plugin still answers other tools.
  EXPECT_EQ(*call("status", {}).Find("success"), Json(true));
}

}  // namespace
}  // namespace talvane::e2e
