// Drives wait_for_change and wait_for_window of the talvane binary against Xvfb and openbox, with changes made by other clients and judged by what the X server reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Box {
  int64_t x, y, width, height;
};

// Processor time (user + system) of a process in clock ticks, from /proc/<pid>/stat.
long processorTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')': state is field 3, utime 14, stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

class WaitsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::XServer::Start();
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->StartWindowManager());
    conn_ = xcb_connect(server_->display().c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    home_ = fs::temp_directory_path() / ("talvane-e2e-waits-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    auto p = PluginProcess::Start({TALVANE_BINARY, {{"HOME", home_.string()}, {"DISPLAY", server_->display()}}});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    plugin_ = std::move(*p);
    host_ = std::make_unique<Host>(*plugin_);
    ASSERT_TRUE(host_->Handshake(kCaps).ok());
    ASSERT_TRUE(host_->Load(Json(Json::Object{{"read_only", true}})).ok());
  }
  void TearDown() override {
    if (actor_.joinable()) actor_.join();
    host_.reset();
    plugin_.reset();
    if (conn_) xcb_disconnect(conn_);
    fs::remove_all(home_);
  }

  // The tool's result object; fails the test when no reply came.
  Json call(const std::string& tool, Json::Object args) {
    // The waits' own timeouts bound them; this only keeps a broken wait from hanging the test.
    auto reply = host_->Execute(tool, Json(std::move(args)), 120s);
    EXPECT_TRUE(reply.ok()) << tool << ": " << reply.error().Message() << "\n" << plugin_->Stderr();
    return reply.ok() ? reply->Member("result") : Json();
  }
  static const Json& data(const Json& result) {
    static const Json none;
    const Json* d = result.Find("data");
    return d ? *d : none;
  }
  static std::string errorOf(const Json& result) {
    const Json* e = result.Find("error");
    return e && e->IsString() ? e->AsString() : std::string();
  }

  // Runs `act` on a thread of its own after `delay`, while the test waits in a call.
  void actLater(std::chrono::milliseconds delay, std::function<void()> act) {
    actor_ = std::thread([delay, act = std::move(act)] {
      std::this_thread::sleep_for(delay);
      act();
    });
  }

  // Maps an unmanaged window of a solid colour at exactly `box`, on a connection of its own (the
  // "other client"); it stays until the test ends.
  void mapWindow(const Box& box) {
    xcb_connection_t* c = xcb_connect(server_->display().c_str(), nullptr);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {0x00c03020, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, static_cast<int16_t>(box.x), static_cast<int16_t>(box.y),
                      static_cast<uint16_t>(box.width), static_cast<uint16_t>(box.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c, w);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // mapped when this returns
    clients_.push_back(c);
  }

  std::vector<xcb_window_t> clientList() {
    std::vector<xcb_window_t> out;
    auto* atom = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, 16, "_NET_CLIENT_LIST"), nullptr);
    auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, screen_->root, atom->atom, XCB_ATOM_WINDOW, 0, 1024),
                                     nullptr);
    if (r && r->format == 32) {
      auto* v = static_cast<xcb_window_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    std::free(atom);
    return out;
  }

  // Until a wait_for_change of the whole screen sees 700 ms pass without a change: what was just
  // started has finished drawing.
  void letTheScreenSettle() {
    for (int i = 0; i < 100; ++i) {
      Json quiet = call("wait_for_change", {{"timeout_ms", 700}});
      ASSERT_EQ(*quiet.Find("success"), Json(true)) << errorOf(quiet);
      if (*data(quiet).Find("changed") == Json(false)) return;
    }
    FAIL() << "the screen never stood still";
  }

  std::unique_ptr<testing::XServer> server_;
  xcb_connection_t* conn_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  fs::path home_;
  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<Host> host_;
  std::thread actor_;
  std::vector<xcb_connection_t*> clients_;

 public:
  ~WaitsEndToEndTest() override {
    for (auto* c : clients_) xcb_disconnect(c);
  }
};

// Whether every point of `box` (on a 4-pixel grid and its far edges) lies in one of `regions`.
bool covered(const Json& regions, const Box& box) {
  const auto inside = [&](int64_t x, int64_t y) {
    for (const Json& r : regions.AsArray()) {
      const int64_t rx = static_cast<int64_t>(r.Find("x")->AsDouble()), ry = static_cast<int64_t>(r.Find("y")->AsDouble());
      const int64_t rw = static_cast<int64_t>(r.Find("width")->AsDouble()), rh = static_cast<int64_t>(r.Find("height")->AsDouble());
      if (x >= rx && x < rx + rw && y >= ry && y < ry + rh) return true;
    }
    return false;
  };
  for (int64_t y = box.y; y < box.y + box.height; y += 4) {
    for (int64_t x = box.x; x < box.x + box.width; x += 4) {
      if (!inside(x, y) || !inside(box.x + box.width - 1, y) || !inside(x, box.y + box.height - 1)) return false;
    }
  }
  return true;
}

// A window mapped inside the region 1.5 s into the wait ends it, with regions that cover the
// window and stay inside the region.
TEST_F(WaitsEndToEndTest, AChangeInsideTheRegionEndsTheWait) {
  const Box window{300, 200, 120, 90};
  actLater(1500ms, [&] { mapWindow(window); });
  const Json result = call("wait_for_change", {{"x", 250}, {"y", 150}, {"width", 300}, {"height", 250}, {"timeout_ms", 60000}});
  ASSERT_EQ(*result.Find("success"), Json(true)) << errorOf(result);
  const Json& d = data(result);
  EXPECT_EQ(*d.Find("changed"), Json(true));
  EXPECT_GE(d.Find("elapsed_ms")->AsDouble(), 1400);
  EXPECT_LT(d.Find("elapsed_ms")->AsDouble(), 60000);
  EXPECT_TRUE(covered(*d.Find("regions"), window)) << *support::WriteJson(*d.Find("regions"));
  for (const Json& r : d.Find("regions")->AsArray()) {
    EXPECT_GE(r.Find("x")->AsDouble(), 250);
    EXPECT_GE(r.Find("y")->AsDouble(), 150);
    EXPECT_LE(r.Find("x")->AsDouble() + r.Find("width")->AsDouble(), 550);
    EXPECT_LE(r.Find("y")->AsDouble() + r.Find("height")->AsDouble(), 400);
  }
}

// Windows mapped outside the region do not end the wait: it times out with changed false, a
// success; then one mapped on the display watched by display_id does end a wait.
TEST_F(WaitsEndToEndTest, ChangesOutsideTheRegionDoNotEndTheWait) {
  actLater(200ms, [&] {
    for (int i = 0; i < 5; ++i) {
      mapWindow(Box{600 + 20 * i, 400 + 10 * i, 100, 100});
      std::this_thread::sleep_for(150ms);
    }
  });
  const Json quiet = call("wait_for_change", {{"x", 0}, {"y", 0}, {"width", 200}, {"height", 200}, {"timeout_ms", 2000}});
  ASSERT_EQ(*quiet.Find("success"), Json(true)) << errorOf(quiet);
  EXPECT_EQ(*data(quiet).Find("changed"), Json(false));
  EXPECT_EQ(data(quiet).Find("regions")->AsArray().size(), 0u);
  EXPECT_GE(data(quiet).Find("elapsed_ms")->AsDouble(), 2000);
  actor_.join();

  actLater(300ms, [&] { mapWindow(Box{10, 10, 50, 50}); });
  const Json display = call("wait_for_change", {{"display_id", 0}, {"timeout_ms", 60000}});
  ASSERT_EQ(*display.Find("success"), Json(true)) << errorOf(display);
  EXPECT_EQ(*data(display).Find("changed"), Json(true));
  EXPECT_TRUE(covered(*data(display).Find("regions"), Box{10, 10, 50, 50}));
}

// settle_ms waits out a burst: an xterm printing for a second, started after the wait began,
// has printed its last line before the wait returns.
TEST_F(WaitsEndToEndTest, SettleWaitsOutABurst) {
  const fs::path fifo = home_ / "go";
  const fs::path done = home_ / "done";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string script = "cat " + fifo.string() + " >/dev/null; for i in $(seq 1 20); do echo line $i; sleep 0.05; done; "
                             "touch " + done.string() + "; exec sleep 600";
  server_->StartClient({"xterm", "-geometry", "60x20+0+0", "-e", "sh", "-c", script});
  ASSERT_TRUE(eventually([&] { return !clientList().empty(); }));
  letTheScreenSettle();

  actLater(300ms, [&] { std::ofstream(fifo) << "go\n"; });
  const Json result = call("wait_for_change", {{"settle_ms", 400}, {"timeout_ms", 60000}});
  const bool burstOver = fs::exists(done);
  actor_.join();  // the actor reads `fifo`, which goes away with this test body
  ASSERT_EQ(*result.Find("success"), Json(true)) << errorOf(result);
  EXPECT_EQ(*data(result).Find("changed"), Json(true));
  EXPECT_TRUE(burstOver) << "the wait returned while the xterm was still printing";
  EXPECT_GE(data(result).Find("elapsed_ms")->AsDouble(), 1000);
}

// A wait on a still screen costs the plugin almost no processor time (read from /proc), and a
// CANCEL ends a long one with the cancellation's error while other tools go on being served.
TEST_F(WaitsEndToEndTest, AStillWaitCostsNothingAndCancelEndsIt) {
  letTheScreenSettle();
  const long before = processorTicks(plugin_->Pid());
  const Json still = call("wait_for_change", {{"timeout_ms", 4000}});
  const long used = processorTicks(plugin_->Pid()) - before;
  ASSERT_EQ(*still.Find("success"), Json(true)) << errorOf(still);
  EXPECT_EQ(*data(still).Find("changed"), Json(false));
  // Ten ticks (100 ms at the usual 100 per second) is 2.5% of the wait; screenshots polled ten
  // times a second would cost many times that.
  EXPECT_LE(used, 10) << "ticks over a 4 s wait: " << used;

  ASSERT_FALSE(plugin_->Send(Request("long", "tool.execute",
                                     Json(Json::Object{{"name", "wait_for_window"},
                                                       {"args", Json::Object{{"title", "never"}, {"timeout_ms", 600000}}}}))));
  ASSERT_FALSE(plugin_->Send(Request("other", "tool.execute",
                                     Json(Json::Object{{"name", "mouse_position"}, {"args", Json::Object{}}}))));
  auto first = plugin_->Read(10s);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->ID(), "other") << "mouse_position waited for the window wait: " << first->payload;
  ASSERT_FALSE(plugin_->Send(Json::MakeRecord({{"jsonrpc", "2.0"}, {"id", "long"}, {"reply_to", "long"}, {"kind", "CANCEL"}})));
  auto cancelled = plugin_->Read(10s);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().Message();
  EXPECT_EQ(cancelled->ID(), "long");
  EXPECT_NE(cancelled->payload.find("context canceled"), std::string::npos) << cancelled->payload;
}

// wait_for_window with xterm windows: present (started during the wait), active (activated by
// another client during the wait), gone (killed during the wait), and timeouts that name what was
// awaited. Judged by the PIDs of the xterms and the server's _NET_ACTIVE_WINDOW.
TEST_F(WaitsEndToEndTest, WindowsAppearBecomeActiveAndGo) {
  // Started now from this thread, exec'ing xterm a second into the wait: a child started from a
  // thread of its own would die with that thread (the children's parent-death signal follows the
  // thread that forked them). The shell's exec keeps the PID.
  testing::ChildProcess* first =
      &server_->StartClient({"sh", "-c", "sleep 1; exec xterm -T 'Waited Term' -e sleep 600"});
  const Json present = call("wait_for_window", {{"title", "waited TERM"}, {"timeout_ms", 60000}});
  ASSERT_EQ(*present.Find("success"), Json(true)) << errorOf(present);
  const Json* window = data(present).Find("window");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(*window->Find("pid"), Json(static_cast<int64_t>(first->pid())));
  EXPECT_EQ(*window->Find("title"), Json("Waited Term"));
  EXPECT_EQ(*window->Find("process_name"), Json("xterm"));
  EXPECT_GT(window->Find("bounds")->Find("width")->AsDouble(), 0);

  testing::ChildProcess& second = server_->StartClient({"xterm", "-T", "Other Term", "-e", "sleep", "600"});
  ASSERT_TRUE(eventually([&] { return clientList().size() == 2; }));
  const Json second_active = call("wait_for_window", {{"pid", static_cast<int64_t>(second.pid())}, {"state", "active"}, {"timeout_ms", 60000}});
  ASSERT_EQ(*second_active.Find("success"), Json(true)) << errorOf(second_active);
  // Activate the first xterm from another client, as a pager would.
  actLater(500ms, [&] {
    const std::string id = server_->Run({"xdotool", "search", "--name", "Waited Term"}).out;
    server_->Run({"xdotool", "windowactivate", id.substr(0, id.find('\n'))});
  });
  const Json active = call("wait_for_window", {{"title", "Waited"}, {"state", "active"}, {"timeout_ms", 60000}});
  actor_.join();
  ASSERT_EQ(*active.Find("success"), Json(true)) << errorOf(active);
  EXPECT_EQ(*data(active).Find("window")->Find("active"), Json(true));
  EXPECT_EQ(*data(active).Find("window")->Find("pid"), Json(static_cast<int64_t>(first->pid())));
  const std::string activeNow = server_->Run({"xdotool", "getactivewindow", "getwindowpid"}).out;
  EXPECT_EQ(std::atoll(activeNow.c_str()), first->pid());

  const Json stillOpen = call("wait_for_window", {{"title", "waited"}, {"state", "gone"}, {"timeout_ms", 300}});
  EXPECT_EQ(errorOf(stillOpen), "a window with title \"waited\" was still open after 300 ms");
  const Json never = call("wait_for_window", {{"title", "No Such Window"}, {"timeout_ms", 300}});
  EXPECT_EQ(errorOf(never), "no window with title \"No Such Window\" appeared within 300 ms");

  const pid_t firstPid = first->pid();
  actLater(500ms, [&] { first->Stop(SIGKILL); });
  const Json gone = call("wait_for_window", {{"pid", static_cast<int64_t>(firstPid)}, {"state", "gone"}, {"timeout_ms", 60000}});
  ASSERT_EQ(*gone.Find("success"), Json(true)) << errorOf(gone);
  EXPECT_EQ(*data(gone).Find("window")->Find("title"), Json("Waited Term"));
  // The window is destroyed before the window manager takes it off _NET_CLIENT_LIST: the list
  // catches up shortly after.
  EXPECT_TRUE(eventually([&] { return clientList().size() == 1u; })) << clientList().size() << " clients";
}

}  // namespace
}  // namespace talvane::e2e
