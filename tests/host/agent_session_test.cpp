// An agent's session through the host library on Xvfb with openbox: screenshot, find and drive an xterm, clipboard, close; each effect checked from outside the plugin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/hosted_plugin.h"
#include "x11/xserver.h"

namespace talvane::host {
namespace {

using support::Context;
using support::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "talvane-agent-session";
constexpr char kMissing[] = "is not available in this build";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Polls `check` every 50 ms for up to `limit`; true once it holds.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string fileText(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

class AgentSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::XServer::Start();
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->StartWindowManager());
    dir_ = fs::temp_directory_path() / ("talvane-agent-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto started = HostedPlugin::Start(
        Context::Background(),
        PluginOptions{.binary = TALVANE_BINARY,
                      .env = {{"HOME", dir_.string()},
                              {"DISPLAY", server_->display()},
                              {"XAUTHORITY", std::nullopt},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"XDG_SESSION_TYPE", std::nullopt}}});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    plugin_ = std::move(*started);
    auto loaded = plugin_->Load(Context::Background(), {{"output_dir", Json(dir_.string())}});
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  }
  void TearDown() override {
    if (plugin_) {
      (void)plugin_->Unload(Context::Background());
      plugin_.reset();
    }
    server_.reset();
    fs::remove_all(dir_);
  }

  // Runs a tool. A tool whose backend operation is missing from this build is noted and gives
  // nullopt; any other failure fails the test.
  std::optional<Json::Object> use(const std::string& tool, Json::Object args) {
    auto result = plugin_->Execute(Context::Background(), tool, args, 30s);
    EXPECT_TRUE(result.ok()) << tool << ": " << result.error().Message();
    if (!result.ok()) return std::nullopt;
    if (!result->Success) {
      if (result->Error.find(kMissing) != std::string::npos) {
        missing_.push_back(tool + " (" + result->Error + ")");
      } else {
        ADD_FAILURE() << tool << " failed: " << result->Error;
      }
      return std::nullopt;
    }
    return result->Data;
  }

  std::string outside(const std::vector<std::string>& argv) { return trimmed(server_->Run(argv).out); }

  std::unique_ptr<testing::XServer> server_;
  fs::path dir_;
  std::unique_ptr<HostedPlugin> plugin_;
  std::vector<std::string> missing_;
};

// The session an agent runs: look, find the terminal, focus it, click into it, type a line its
// program writes to a file, pass text through the clipboard both ways, close the window.
TEST_F(AgentSessionTest, ScreenshotTerminalClipboardAndClose) {
  const fs::path typed = dir_ / "typed.txt";
  // The xterm's program writes the first line it reads to a file, then stays until it is closed.
  testing::ChildProcess& xterm = server_->StartClient(
      {"xterm", "-T", kTitle, "-geometry", "60x8+120+90", "-e", "sh", "-c",
       "IFS= read -r line; printf '%s\\n' \"$line\" > '" + typed.string() + ".part' && mv '" + typed.string() +
           ".part' '" + typed.string() + "'; exec sleep 600"});
  std::string windowID;
  ASSERT_TRUE(eventually([&] { return !(windowID = outside({"xdotool", "search", "--name", kTitle})).empty(); }, 10s))
      << "the xterm did not map its window";

  // 1. A screenshot of the whole display, a real PNG of the server's size.
  if (auto shot = use("screenshot", {{"path", Json((dir_ / "desktop.png").string())}})) {
    const std::string png = fileText(dir_ / "desktop.png");
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](size_t at) {
      return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
             (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 1024u);
    EXPECT_EQ(be32(20), 768u);
  }

  // 2. The xterm in list_windows: its process and its place on the screen.
  int64_t pid = xterm.pid();
  int64_t centerX = 0, centerY = 0;
  // The window manager lists the window a moment after it maps; an agent looks again.
  std::optional<Json::Object> listed;
  const Json* found = nullptr;
  eventually([&] {
    listed = use("list_windows", {{"query", Json(kTitle)}});
    if (!listed) return true;
    for (const Json& w : (*listed)["windows"].AsArray()) {
      if (const Json* title = w.Find("title"); title != nullptr && title->AsString() == kTitle) found = &w;
    }
    return found != nullptr;
  });
  if (listed) {
    ASSERT_NE(found, nullptr) << "list_windows does not show the xterm: " << support::WriteJson(Json(*listed)).value();
    EXPECT_EQ(static_cast<int64_t>(found->Find("pid")->AsDouble()), xterm.pid());
    const Json* bounds = found->Find("bounds");
    centerX = static_cast<int64_t>(bounds->Find("x")->AsDouble() + bounds->Find("width")->AsDouble() / 2);
    centerY = static_cast<int64_t>(bounds->Find("y")->AsDouble() + bounds->Find("height")->AsDouble() / 2);
  } else {
    // Without the window list the click target comes from outside.
    std::istringstream geometry(outside({"xdotool", "getwindowgeometry", "--shell", windowID}));
    int64_t x = 0, y = 0, w = 0, h = 0;
    for (std::string line; std::getline(geometry, line);) {
      if (line.rfind("X=", 0) == 0) x = std::stoll(line.substr(2));
      if (line.rfind("Y=", 0) == 0) y = std::stoll(line.substr(2));
      if (line.rfind("WIDTH=", 0) == 0) w = std::stoll(line.substr(6));
      if (line.rfind("HEIGHT=", 0) == 0) h = std::stoll(line.substr(7));
    }
    centerX = x + w / 2;
    centerY = y + h / 2;
  }

  // 3. Activate it: the window manager makes it the active window.
  if (use("window_action", {{"pid", Json(pid)}, {"action", Json("activate")}})) {
    EXPECT_TRUE(eventually([&] { return outside({"xdotool", "getactivewindow"}) == windowID; }))
        << "the xterm did not become the active window";
  } else {
    server_->Run({"xdotool", "windowactivate", "--sync", windowID});
  }

  // 4. Click into it: the pointer lands where the plugin clicked.
  if (use("mouse_click", {{"x", Json(centerX)}, {"y", Json(centerY)}})) {
    const std::string location = outside({"xdotool", "getmouselocation", "--shell"});
    EXPECT_THAT(location, ::testing::HasSubstr("X=" + std::to_string(centerX) + "\n"));
    EXPECT_THAT(location, ::testing::HasSubstr("Y=" + std::to_string(centerY) + "\n"));
  }

  // 5. Type a line: the xterm's program writes it to its file.
  const std::string line = "hello from talvane 42";
  if (use("type_text", {{"text", Json(line)}}) && use("key_press", {{"key", Json("enter")}})) {
    EXPECT_TRUE(eventually([&] { return fs::exists(typed); })) << "the typed line never reached the xterm's program";
    EXPECT_EQ(fileText(typed), line + "\n");
  }

  // 6. The clipboard both ways: what the plugin writes others read, what others write the plugin reads.
  const std::string copied = "talvane clipboard ✓ 7";
  if (use("clipboard", {{"action", Json("write")}, {"text", Json(copied)}})) {
    EXPECT_TRUE(eventually([&] { return outside({"xclip", "-o", "-selection", "clipboard"}) == copied; }));
  }
  server_->Run({"sh", "-c", "printf 'set from outside' | xclip -i -selection clipboard >/dev/null 2>&1"});
  if (auto read = use("clipboard", {{"action", Json("read")}})) {
    EXPECT_EQ((*read)["text"], Json("set from outside"));
  }

  // 7. Close the window: it goes away and its program ends.
  if (use("window_action", {{"pid", Json(pid)}, {"action", Json("close")}})) {
    EXPECT_TRUE(eventually([&] { return outside({"xdotool", "search", "--name", kTitle}).empty(); }))
        << "the xterm's window is still there";
    EXPECT_TRUE(eventually([&] { return !xterm.running(); })) << "the xterm still runs";
  }

  if (!missing_.empty()) {
    std::string list;
    for (const auto& m : missing_) list += "\n  " + m;
    GTEST_SKIP() << "steps not checked, their backend operations are missing from this build:" << list;
  }
}

}  // namespace
}  // namespace talvane::host
