// The plugin-on-Xvfb helper and the outside looks (keymap, pointer buttons, /proc counts) of the fault and resource tests.
#include "e2e/fault_e2e_support.h"

#include <dirent.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace talvane::e2e {
namespace fs = std::filesystem;
using support::Json;

// Opens a connection of its own for each look. If the connection fails, the state comes back with
// reachable false and zero counts. It is reachable only when both the keymap reply and the pointer
// reply arrive.
PressedState pressedOn(const std::string& display) {
  PressedState state;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return state;
  }
  xcb_query_keymap_reply_t* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
  if (keymap && pointer) {
    state.reachable = true;
    // The keymap holds one bit per keycode, so the set bits add up to the keys down. For example,
    // bytes 0x01 and 0x03 give 3.
    for (uint8_t byte : keymap->keys) state.keys += __builtin_popcount(byte);
    // Only buttons 1 to 5 are kept, so modifier bits in the same mask (Shift, Control) are not
    // counted as buttons.
    const uint16_t buttonMask = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 |
                                XCB_BUTTON_MASK_5;
    state.buttons = __builtin_popcount(pointer->mask & buttonMask);
  }
  // The xcb replies belong to the caller. free on a null reply does nothing, so a failed query
  // needs no branch.
  std::free(keymap);
  std::free(pointer);
  xcb_disconnect(c);
  return state;
}

PressedState waitUntilReleased(const std::string& display, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    PressedState state = pressedOn(display);
    // An unreachable server is polled again until the deadline, then returned with reachable
    // false.
    if ((state.reachable && state.keys == 0 && state.buttons == 0) || std::chrono::steady_clock::now() > deadline) {
      return state;
    }
    std::this_thread::sleep_for(20ms);
  }
}

ProcessResources resourcesOf(pid_t pid) {
  ProcessResources r;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // The error_code form turns a process that is already gone into an empty walk with zero counts,
  // not an exception. Each fd entry is a symlink, and a socket's target begins "socket:".
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    ++r.fds;
    if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) ++r.sockets;
  }
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(proc / "task", ec)) ++r.threads;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    // For a line such as "VmRSS:    1234 kB", atoll skips the spaces after the six-character
    // prefix and stops at " kB", giving 1234.
    if (line.rfind("VmRSS:", 0) == 0) r.rssKiB = std::atoll(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) r.peakRssKiB = std::atoll(line.c_str() + 6);
  }
  // Children: every process whose stat names `pid` as its parent.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in stat sits in parentheses and may itself hold spaces or ')', so the last
    // ')' marks where the state and parent pid fields begin.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == pid) ++r.children;
  }
  return r;
}

// host is reset before process because it was built on a reference to that process. Errors while
// removing home are ignored.
LoadedPlugin::~LoadedPlugin() {
  host.reset();
  process.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
}

// A failed exchange is recorded as a non-fatal failure, with the plugin's stderr attached. A null
// Json is returned so the test can carry on.
Json LoadedPlugin::Call(const std::string& tool, Json::Object args) {
  auto reply = host->Execute(tool, Json(std::move(args)));
  EXPECT_TRUE(reply.ok()) << tool << ": " << reply.error().Message() << "\nstderr: " << process->Stderr();
  return reply.ok() ? reply->Member("result") : Json();
}

Json LoadedPlugin::CallWithin(const std::string& tool, Json::Object args, std::chrono::milliseconds timeout) {
  // The static counter gives ids such as "within-1", "within-2" across the whole test binary. The
  // next frame read must be this reply, or the id check fails.
  static int serial = 0;
  const std::string id = "within-" + std::to_string(++serial);
  EXPECT_FALSE(process->Send(Request(id, "tool.execute", Json(Json::Object{{"name", tool}, {"args", std::move(args)}}))));
  auto reply = process->Read(timeout);
  EXPECT_TRUE(reply.ok()) << tool << ": " << reply.error().Message() << "\nstderr: " << process->Stderr();
  if (!reply.ok()) return Json();
  EXPECT_EQ(reply->ID(), id) << reply->payload;
  return reply->Member("result");
}

void LoadedPlugin::ExpectCleanExitAtEndOfInput(std::chrono::milliseconds timeout) {
  process->CloseStdin();
  auto exit = process->Wait(timeout);
  ASSERT_TRUE(exit.ok()) << exit.error().Message();
  EXPECT_TRUE(exit->exited) << "signal " << exit->code;
  EXPECT_EQ(exit->code, 0) << "stderr: " << process->Stderr();
}

// Writing "5" to clear_refs sets VmHWM back to the current resident size. good() reports whether
// the open and the write succeeded.
bool resetPeakRss(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  // A stat file that cannot be read counts as ended. Otherwise the state letter sits two
  // characters past ')', and 'Z' is a zombie.
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

fs::path scratchDir(const std::string& name) {
  static int serial = 0;
  // The pid and the counter keep repeated names apart. For example, the second scratchDir("home")
  // in process 42 is talvane-fault-home-42-2.
  fs::path dir = fs::temp_directory_path() /
                 ("talvane-fault-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::unique_ptr<LoadedPlugin> startLoaded(const std::string& display, Json::Object config,
                                          std::map<std::string, std::optional<std::string>> env) {
  auto plugin = std::make_unique<LoadedPlugin>();
  plugin->home = scratchDir("home");
  // emplace never overwrites, so a HOME or DISPLAY the caller put in env wins over these defaults.
  env.emplace("HOME", plugin->home.string());
  if (!display.empty()) env.emplace("DISPLAY", display);
  auto p = PluginProcess::Start({TALVANE_BINARY, env});
  EXPECT_TRUE(p.ok()) << p.error().Message();
  if (!p.ok()) return nullptr;
  plugin->process = std::move(*p);
  plugin->host = std::make_unique<Host>(*plugin->process);
  auto hello = plugin->host->Handshake(kFaultCaps);
  EXPECT_TRUE(hello.ok()) << hello.error().Message();
  auto load = plugin->host->Load(Json(std::move(config)));
  EXPECT_TRUE(load.ok()) << load.error().Message();
  // The load is tried even after a failed hello, so both failures are reported. Returning null
  // destroys the plugin, which removes its home.
  if (!hello.ok() || !load.ok()) return nullptr;
  return plugin;
}

}  // namespace talvane::e2e
