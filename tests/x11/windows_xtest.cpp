// Tests robotBackend's window operations against Xvfb and openbox, with client windows whose titles and PIDs the tests choose.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/test_env.h"
#include "support/context.h"
#include "talvane/platform/robot_backend.h"
#include "talvane/x11/display.h"
#include "talvane/x11/ewmh_windows.h"
#include "x11/xserver.h"

namespace talvane::app {
// Rectangles compare and print field by field in these tests.
bool operator==(const rect& a, const rect& b) {
  return a.X == b.X && a.Y == b.Y && a.Width == b.Width && a.Height == b.Height;
}
void PrintTo(const rect& r, std::ostream* os) {
  *os << "{" << r.X << "," << r.Y << " " << r.Width << "x" << r.Height << "}";
}
}  // namespace talvane::app

namespace talvane::x11 {
namespace {

using app::testing::EnvGuard;
using testing::ChildProcess;
using testing::XServer;
using namespace std::chrono_literals;

const support::Context& bg() {
  static const support::Context ctx = support::Context::Background();
  return ctx;
}

// Polls `done` for up to five seconds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The test's own view of the server, used as the oracle: raw properties and the frame openbox
// puts around a client window.
class Probe {
 public:
  explicit Probe(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Probe() { xcb_disconnect(c_); }

  xcb_atom_t Atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    xcb_atom_t atom = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return atom;
  }

  // The 32-bit values of a property (windows, atoms, cardinals); empty when absent.
  std::vector<uint32_t> Values(xcb_window_t window, const char* property) {
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, Atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
    std::vector<uint32_t> out;
    if (r && r->format == 32) {
      auto* v = static_cast<uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }

  std::vector<xcb_window_t> Clients() { return Values(root_, "_NET_CLIENT_LIST"); }

  // The client windows of `pid`, in client-list order.
  std::vector<xcb_window_t> WindowsOf(pid_t pid) {
    std::vector<xcb_window_t> out;
    for (xcb_window_t w : Clients()) {
      auto p = Values(w, "_NET_WM_PID");
      if (!p.empty() && p[0] == static_cast<uint32_t>(pid)) out.push_back(w);
    }
    return out;
  }

  xcb_window_t Active() {
    auto v = Values(root_, "_NET_ACTIVE_WINDOW");
    return v.empty() ? static_cast<xcb_window_t>(XCB_WINDOW_NONE) : v[0];
  }

  // ICCCM WM_STATE: 1 normal, 3 iconic, 0 when absent.
  uint32_t WmState(xcb_window_t w) {
    auto v = Values(w, "WM_STATE");
    return v.empty() ? 0 : v[0];
  }

  bool HasState(xcb_window_t w, const char* state) {
    const xcb_atom_t atom = Atom(state);
    for (uint32_t a : Values(w, "_NET_WM_STATE")) {
      if (a == atom) return true;
    }
    return false;
  }

  // The outer rectangle of the frame around `w` (its parent), border included, in root coordinates.
  app::rect Frame(xcb_window_t w) {
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
    const xcb_window_t frame = tree ? tree->parent : root_;
    std::free(tree);
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, frame), nullptr);
    auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, frame, root_, 0, 0), nullptr);
    app::rect r;
    if (g && t) {
      r = {t->dst_x - g->border_width, t->dst_y - g->border_width, g->width + 2 * g->border_width,
           g->height + 2 * g->border_width};
    }
    std::free(g);
    std::free(t);
    return r;
  }

  // The window's own rectangle in root coordinates, border excluded.
  app::rect Geometry(xcb_window_t w) {
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
    app::rect r;
    if (g && t) r = {t->dst_x, t->dst_y, g->width, g->height};
    std::free(g);
    std::free(t);
    return r;
  }

  // Asks the window manager to activate `w`, as a pager would.
  void Activate(xcb_window_t w) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = Atom("_NET_ACTIVE_WINDOW");
    e.data.data32[0] = 2;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

// The number of descriptors this process has open.
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// One private desktop per test: Xvfb, openbox, DISPLAY pointing at it, a fresh input connection.
class WindowsTest : public ::testing::Test {
 protected:
  // The window manager of the desktop, and whether it publishes _NET_FRAME_EXTENTS.
  virtual std::vector<std::string> windowManager() const { return {"openbox", "--sm-disable"}; }
  virtual bool publishesFrameExtents() const { return true; }

  void SetUp() override {
    server_ = XServer::Start();
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->StartWindowManager(windowManager()));
    env_.Set("DISPLAY", server_->display());
    env_.Unset("HOST_PROC");
    SharedInput::Process().ResetForTesting();
    LookupConnection::Process().ResetForTesting();
    probe_ = std::make_unique<Probe>(server_->display());
  }
  void TearDown() override {
    SharedInput::Process().ResetForTesting();
    LookupConnection::Process().ResetForTesting();
  }

  // Starts a window client and waits until openbox manages all `windowTitles.size()` of its windows.
  ChildProcess& StartClient(const std::vector<std::string>& windowTitles, std::vector<std::string> extra = {}) {
    const auto before = probe_->Clients();
    std::vector<std::string> argv = {TALVANE_WINDOW_CLIENT};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), windowTitles.begin(), windowTitles.end());
    ChildProcess& child = server_->StartClient(argv);
    EXPECT_TRUE(eventually([&] {
      size_t added = 0;
      for (xcb_window_t w : probe_->Clients()) {
        if (std::find(before.begin(), before.end(), w) != before.end()) continue;
        if (probe_->WmState(w) != 1) return false;
        if (publishesFrameExtents() && probe_->Values(w, "_NET_FRAME_EXTENTS").size() != 4) return false;
        ++added;
      }
      return added == windowTitles.size();
    })) << "client windows were not managed: " << windowTitles[0];
    return child;
  }

  // The window of `pid` in the first listing entry of that PID, or nullptr.
  static const app::windowInfo* find(const std::vector<app::windowInfo>& list, pid_t pid) {
    for (const auto& w : list) {
      if (w.PID == pid) return &w;
    }
    return nullptr;
  }

  std::unique_ptr<XServer> server_;
  EnvGuard env_;
  std::unique_ptr<Probe> probe_;
  std::shared_ptr<app::desktopBackend> backend_ = platform::NewRobotBackend();
};

// One entry per process, for its first client-list window: titles from _NET_WM_NAME or else
// WM_NAME (Latin-1 read as such), bounds of the whole frame, names past the kernel's 15
// bytes recovered from the command line; a window without _NET_WM_PID is never listed; the
// active window comes first, then titles in lower-case order.
TEST_F(WindowsTest, ListsEachProcessOnceWithTitleFrameAndName) {
  StartClient({"Echo"}, {"--no-pid"});
  ChildProcess& alpha = StartClient({"alpha"});
  ChildProcess& bravo = StartClient({"net:Bravo One", "Bravo Two", "Bravo Three"});
  ChildProcess& charlie = StartClient({"wm:Charl\xe9"});
  ChildProcess& untitled = StartClient({"-"});
  ASSERT_FALSE(HasFailure());
  const xcb_window_t active = probe_->WindowsOf(charlie.pid())[0];
  // The window manager may still hand the focus to a window it maps late, after the activation:
  // the listing counts when charlie's window was active before and after it.
  support::Result<std::vector<app::windowInfo>> windows = support::Error::New("never listed");
  for (int attempt = 0; attempt < 5; ++attempt) {
    probe_->Activate(active);
    ASSERT_TRUE(eventually([&] { return probe_->Active() == active; }));
    windows = backend_->Windows(bg(), "", 200);
    if (probe_->Active() == active) break;
  }
  ASSERT_TRUE(windows.ok()) << windows.error().Message();
  ASSERT_EQ(windows->size(), 4u);
  struct Want { pid_t pid; std::string title; };
  const Want wants[] = {{alpha.pid(), "alpha"}, {bravo.pid(), "Bravo One"}, {charlie.pid(), "Charl\xc3\xa9"},
                        {untitled.pid(), ""}};
  for (const auto& want : wants) {
    SCOPED_TRACE(want.title);
    const app::windowInfo* w = find(*windows, want.pid);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Title, want.title);
    EXPECT_EQ(w->ProcessName, "talvane_window_client");
    EXPECT_EQ(w->Bounds, probe_->Frame(probe_->WindowsOf(want.pid)[0]));
    EXPECT_GT(w->Bounds.Width, 200);
  }

  // The active window comes first; everything else is ordered by title.
  EXPECT_TRUE((*windows)[0].Active);
  EXPECT_EQ((*windows)[0].PID, charlie.pid());
  std::vector<std::string> rest;
  for (size_t i = 1; i < windows->size(); ++i) {
    EXPECT_FALSE((*windows)[i].Active);
    rest.push_back((*windows)[i].Title);
  }
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end(), [](const std::string& a, const std::string& b) {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    return lower(a) < lower(b);
  })) << ::testing::PrintToString(rest);

  // The query is trimmed and matched without regard to case against titles and process names.
  auto bravoOnly = backend_->Windows(bg(), "  bRAVO ", 200);
  ASSERT_TRUE(bravoOnly.ok());
  ASSERT_EQ(bravoOnly->size(), 1u);
  EXPECT_EQ((*bravoOnly)[0].PID, bravo.pid());
  auto byName = backend_->Windows(bg(), "WINDOW_CLIENT", 200);
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(byName->size(), 4u);
  auto none = backend_->Windows(bg(), "zulu", 200);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The walk stops at the limit before sorting: with the second of two processes active, limit 1
// keeps the first process's window, inactive; limit 0 still keeps one.
TEST_F(WindowsTest, LimitCutsTheWalkBeforeTheSort) {
  ChildProcess& first = StartClient({"Zeta"});
  ChildProcess& second = StartClient({"Alpha"});
  ASSERT_FALSE(HasFailure());
  const pid_t low = std::min(first.pid(), second.pid()), high = std::max(first.pid(), second.pid());
  probe_->Activate(probe_->WindowsOf(high)[0]);
  ASSERT_TRUE(eventually([&] { return probe_->Active() == probe_->WindowsOf(high)[0]; }));

  for (int64_t limit : {1, 0, -5}) {
    SCOPED_TRACE(limit);
    auto windows = backend_->Windows(bg(), "", limit);
    ASSERT_TRUE(windows.ok()) << windows.error().Message();
    ASSERT_EQ(windows->size(), 1u);
    EXPECT_EQ((*windows)[0].PID, low);
    EXPECT_FALSE((*windows)[0].Active);
  }
  auto both = backend_->Windows(bg(), "", 2);
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].PID, high);
  EXPECT_TRUE((*both)[0].Active);
}

// ActiveWindow names the active window's process and that window's own title, with the bounds
// of the process's first window; activation through the backend moves it.
TEST_F(WindowsTest, ActiveWindowFollowsActivation) {
  ChildProcess& alpha = StartClient({"Alpha"});
  ChildProcess& bravo = StartClient({"Bravo One", "  Bravo Two  "});
  ASSERT_FALSE(HasFailure());
  const auto bravoWindows = probe_->WindowsOf(bravo.pid());

  ASSERT_FALSE(backend_->WindowAction(bg(), alpha.pid(), "activate"));
  ASSERT_TRUE(eventually([&] { return probe_->Active() == probe_->WindowsOf(alpha.pid())[0]; }));
  auto active = backend_->ActiveWindow(bg());
  ASSERT_TRUE(active.ok()) << active.error().Message();
  EXPECT_EQ(active->PID, alpha.pid());
  EXPECT_EQ(active->ProcessName, "talvane_window_client");
  EXPECT_EQ(active->Title, "Alpha");
  EXPECT_EQ(active->Bounds, probe_->Frame(probe_->WindowsOf(alpha.pid())[0]));
  EXPECT_TRUE(active->Active);

  probe_->Activate(bravoWindows[1]);
  ASSERT_TRUE(eventually([&] { return probe_->Active() == bravoWindows[1]; }));
  active = backend_->ActiveWindow(bg());
  ASSERT_TRUE(active.ok()) << active.error().Message();
  EXPECT_EQ(active->PID, bravo.pid());
  EXPECT_EQ(active->Title, "Bravo Two");
  EXPECT_EQ(active->Bounds, probe_->Frame(bravoWindows[0]));

  // Activating a process activates its first window.
  ASSERT_FALSE(backend_->WindowAction(bg(), bravo.pid(), "activate"));
  EXPECT_TRUE(eventually([&] { return probe_->Active() == bravoWindows[0]; }));
}

// With no client window the focus names no process.
TEST_F(WindowsTest, NoActiveWindowIsAnError) {
  auto active = backend_->ActiveWindow(bg());
  ASSERT_FALSE(active.ok());
  EXPECT_EQ(active.error().Message(), "active window PID is unavailable");
  auto windows = backend_->Windows(bg(), "", 50);
  ASSERT_TRUE(windows.ok()) << windows.error().Message();
  EXPECT_TRUE(windows->empty());
}

// Minimise, restore, maximise and close reach the window manager, which reports them through
// WM_STATE, _NET_WM_STATE and the window's end; actions are matched exactly.
TEST_F(WindowsTest, ActionsTakeEffectThroughTheWindowManager) {
  ChildProcess& client = StartClient({"Target"});
  ChildProcess& other = StartClient({"Other"});
  ASSERT_FALSE(HasFailure());
  const xcb_window_t w = probe_->WindowsOf(client.pid())[0];
  const pid_t pid = client.pid();

  ASSERT_FALSE(backend_->WindowAction(bg(), pid, "minimize"));
  EXPECT_TRUE(eventually([&] { return probe_->WmState(w) == 3 && probe_->HasState(w, "_NET_WM_STATE_HIDDEN"); }));
  ASSERT_FALSE(backend_->WindowAction(bg(), pid, "restore"));
  EXPECT_TRUE(eventually([&] { return probe_->WmState(w) == 1 && !probe_->HasState(w, "_NET_WM_STATE_HIDDEN"); }));

  ASSERT_FALSE(backend_->WindowAction(bg(), pid, "maximize"));
  EXPECT_TRUE(eventually([&] {
    return probe_->HasState(w, "_NET_WM_STATE_MAXIMIZED_VERT") && probe_->HasState(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
  }));
  ASSERT_FALSE(backend_->WindowAction(bg(), pid, "restore"));
  EXPECT_TRUE(eventually([&] {
    return !probe_->HasState(w, "_NET_WM_STATE_MAXIMIZED_VERT") && !probe_->HasState(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
  }));

  // Restoring a minimised and maximised window brings it back and un-maximises it.
  ASSERT_FALSE(backend_->WindowAction(bg(), pid, "maximize"));
  ASSERT_FALSE(backend_->WindowAction(bg(), pid, "minimize"));
  ASSERT_TRUE(eventually([&] { return probe_->WmState(w) == 3; }));
  ASSERT_FALSE(backend_->WindowAction(bg(), pid, "restore"));
  EXPECT_TRUE(eventually([&] {
    return probe_->WmState(w) == 1 && !probe_->HasState(w, "_NET_WM_STATE_MAXIMIZED_VERT");
  }));

  auto capital = backend_->WindowAction(bg(), pid, "Close");
  ASSERT_TRUE(capital.has_value());
  EXPECT_EQ(capital->Message(), "unsupported window action \"Close\"");
  EXPECT_TRUE(client.running());

  ASSERT_FALSE(backend_->WindowAction(bg(), pid, "close"));
  auto status = client.Wait(5s);  // the client ends when its last window is asked to close
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(other.running());
}

// Every action fails, naming the PID, for a running process without a window, for one whose
// window was closed and for a PID no process has; the windows on the desktop are left as they
// were (the one open window stays open, normal and active).
TEST_F(WindowsTest, EveryActionNeedsTheWindowOfThePid) {
  ChildProcess& windowless = server_->StartClient({"sleep", "60"});
  ChildProcess& closed = StartClient({"Closed"});
  ChildProcess& bystander = StartClient({"Bystander"});
  ASSERT_FALSE(HasFailure());
  const xcb_window_t w = probe_->WindowsOf(bystander.pid())[0];
  ASSERT_FALSE(backend_->WindowAction(bg(), bystander.pid(), "activate"));
  ASSERT_FALSE(backend_->WindowAction(bg(), closed.pid(), "close"));
  ASSERT_TRUE(closed.Wait(5s).has_value());  // reaped: the PID is free now
  pid_t unused = closed.pid() + 1;
  while (::kill(unused, 0) == 0 || errno != ESRCH) ++unused;  // a PID no process has

  for (const pid_t pid : {windowless.pid(), closed.pid(), unused}) {
    for (const char* action : {"activate", "minimize", "maximize", "restore", "close"}) {
      SCOPED_TRACE(std::string(action) + " on PID " + std::to_string(pid));
      auto err = backend_->WindowAction(bg(), pid, action);
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Message(), "no window found for PID " + std::to_string(pid));
    }
  }
  EXPECT_TRUE(windowless.running());
  EXPECT_EQ(probe_->WmState(w), 1);
  EXPECT_FALSE(probe_->HasState(w, "_NET_WM_STATE_MAXIMIZED_VERT"));
  EXPECT_EQ(probe_->Active(), w);
}

// The PID of the test's window manager child.
pid_t windowManagerPid() {
  pid_t found = -1;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line, name;
    pid_t ppid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
    }
    if (name == "openbox" && ppid == ::getpid()) found = std::atoi(e->d_name);
  }
  if (d) ::closedir(d);
  return found;
}

// No call leaves a connection behind: lookups and actions reuse the two kept connections. A
// window manager that stopped answering holds no call for long: an action it has to carry out
// fails after the bounded wait and names it, one whose state is already there succeeds.
TEST_F(WindowsTest, NoConnectionLeftBehindAndAStoppedWindowManagerIsNamed) {
  ChildProcess& client = StartClient({"Target"});
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(backend_->WindowAction(bg(), client.pid(), "activate"));  // opens the input connection
  ASSERT_TRUE(backend_->Windows(bg(), "", 50).ok());                     // opens the lookup connection
  const size_t before = openDescriptors();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(backend_->Windows(bg(), "", 50).ok());
    ASSERT_TRUE(backend_->ActiveWindow(bg()).ok());
    ASSERT_FALSE(backend_->WindowAction(bg(), client.pid(), i % 2 == 0 ? "restore" : "maximize"));  // ends restored
  }
  EXPECT_EQ(openDescriptors(), before);

  const pid_t wm = windowManagerPid();
  ASSERT_GT(wm, 0);
  ASSERT_EQ(::kill(wm, SIGSTOP), 0);
  const std::string pid = std::to_string(client.pid());
  struct Case { const char* action; std::string error; };
  const Case cases[] = {
      {"minimize", "minimize: window manager \"Openbox\" left the window of PID " + pid + " normal after 1000 ms"},
      {"maximize", "maximize: window manager \"Openbox\" left the window of PID " + pid + " normal after 1000 ms"},
      {"restore", ""},   // neither minimised nor maximised: nothing to ask
      {"activate", ""},  // already the active window
      {"close", "close: the window of PID " + pid + " is still open after 1000 ms (its program may be asking to confirm)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto err = backend_->WindowAction(bg(), client.pid(), c.action);
    EXPECT_EQ(err ? err->Message() : "", c.error);
  }
  auto windows = backend_->Windows(bg(), "", 50);
  EXPECT_TRUE(windows.ok());
  ::kill(wm, SIGCONT);
}

// A cancelled call stops waiting for the window manager at once, with the context's error.
TEST_F(WindowsTest, CancellationEndsTheWaitForTheWindowManager) {
  ChildProcess& client = StartClient({"Target"});
  ASSERT_FALSE(HasFailure());
  const pid_t wm = windowManagerPid();
  ASSERT_GT(wm, 0);
  ASSERT_EQ(::kill(wm, SIGSTOP), 0);
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto err = backend_->WindowAction(ctx, client.pid(), "minimize");
  canceller.join();
  ::kill(wm, SIGCONT);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "minimize: context canceled");
  EXPECT_TRUE(err->Is(support::ErrCanceled()));
}

// A server that went away is an error of every window operation, never an empty success; the
// lookups come back by themselves once a server runs on the display again.
TEST_F(WindowsTest, LostServerIsAnErrorAndLookupsRecover) {
  ChildProcess& client = StartClient({"Target"});
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(backend_->WindowAction(bg(), client.pid(), "minimize"));
  ASSERT_TRUE(backend_->Windows(bg(), "", 50).ok());
  const int number = server_->number();
  probe_.reset();
  server_->Kill();
  auto action = backend_->WindowAction(bg(), client.pid(), "minimize");
  ASSERT_TRUE(action.has_value());
  EXPECT_TRUE(action->Is(ErrDisplayConnectionLost)) << action->Message();
  // No server to open a new lookup connection on: the display is lost, not replaced.
  ::testing::internal::CaptureStderr();
  auto windows = backend_->Windows(bg(), "", 50);
  auto active = backend_->ActiveWindow(bg());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(windows.ok());
  EXPECT_TRUE(windows.error().Is(ErrDisplayConnectionLost)) << windows.error().Message();
  ASSERT_FALSE(active.ok());
  EXPECT_TRUE(active.error().Is(ErrDisplayConnectionLost)) << active.error().Message();

  auto restarted = XServer::Start({.displayNumber = number});
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(restarted->StartWindowManager());
  auto again = backend_->Windows(bg(), "", 50);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->empty());
}

// A window in the client list that no longer exists (destroyed before the window manager took
// it off) is left out, and the lookup leaves nothing behind: under LeakSanitizer a reply or
// error that was never freed ends this test's process with a report.
TEST(WindowsVanishedTest, ADestroyedClientIsLeftOutAndNothingLeaks) {
  auto server = XServer::Start();
  ASSERT_TRUE(server);
  EnvGuard env;
  env.Set("DISPLAY", server->display());
  SharedInput::Process().ResetForTesting();
  env.Unset("HOST_PROC");
  LookupConnection::Process().ResetForTesting();
  {
    // No window manager: the test writes the client list itself, naming a destroyed window.
    Probe probe(server->display());
    xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_window_t gone = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, gone, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_destroy_window(c, gone);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, probe.Atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32, 1, &gone);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    ASSERT_EQ(probe.Clients(), std::vector<xcb_window_t>{gone});
  }
  auto backend = platform::NewRobotBackend();
  for (int round = 0; round < 3; ++round) {
    auto windows = backend->Windows(bg(), "", 50);
    ASSERT_TRUE(windows.ok()) << windows.error().Message();
    EXPECT_TRUE(windows->empty());
  }
  LookupConnection::Process().ResetForTesting();
}

// The same desktop under i3, a tiling window manager without minimised or maximised windows
// and without _NET_FRAME_EXTENTS.
class I3WindowsTest : public WindowsTest {
 protected:
  std::vector<std::string> windowManager() const override {
    return {"i3", "-c", TALVANE_I3_CONFIG};
  }
  bool publishesFrameExtents() const override { return false; }
};

// i3 refuses to maximise at once (it lists no maximised state in _NET_SUPPORTED) and ignores a
// minimise request, which fails after the wait: both errors name i3 and the window stays as it
// was. The bounds are i3's frame, title bar included; activate and restore work.
TEST_F(I3WindowsTest, RefusesWhatI3CannotDoAndMeasuresItsFrames) {
  ChildProcess& alpha = StartClient({"Alpha"});
  ChildProcess& bravo = StartClient({"Bravo"});
  ASSERT_FALSE(HasFailure());
  const xcb_window_t w = probe_->WindowsOf(alpha.pid())[0];
  const std::string pid = std::to_string(alpha.pid());

  auto maximize = backend_->WindowAction(bg(), alpha.pid(), "maximize");
  ASSERT_TRUE(maximize.has_value());
  EXPECT_EQ(maximize->Message(),
            "maximize: window manager \"i3\" has no maximised windows (_NET_WM_STATE_MAXIMIZED_* is not in "
            "_NET_SUPPORTED)");
  auto minimize = backend_->WindowAction(bg(), alpha.pid(), "minimize");
  ASSERT_TRUE(minimize.has_value());
  EXPECT_EQ(minimize->Message(), "minimize: window manager \"i3\" left the window of PID " + pid + " normal after 1000 ms");
  EXPECT_EQ(probe_->WmState(w), 1u);
  EXPECT_FALSE(probe_->HasState(w, "_NET_WM_STATE_MAXIMIZED_VERT"));

  ASSERT_FALSE(backend_->WindowAction(bg(), alpha.pid(), "activate"));
  EXPECT_EQ(probe_->Active(), w);
  EXPECT_FALSE(backend_->WindowAction(bg(), alpha.pid(), "restore"));

  auto windows = backend_->Windows(bg(), "", 50);
  ASSERT_TRUE(windows.ok()) << windows.error().Message();
  for (pid_t p : {alpha.pid(), bravo.pid()}) {
    const app::windowInfo* info = find(*windows, p);
    ASSERT_NE(info, nullptr);
    const app::rect frame = probe_->Frame(probe_->WindowsOf(p)[0]);
    EXPECT_EQ(info->Bounds, frame);
    // The frame holds the title bar above the client window.
    EXPECT_GT(info->Bounds.Height, probe_->Geometry(probe_->WindowsOf(p)[0]).Height);
  }
  ASSERT_FALSE(backend_->WindowAction(bg(), alpha.pid(), "close"));
  EXPECT_TRUE(alpha.Wait(5s).has_value());
}

// Without _NET_CLIENT_LIST, as under weston's X window manager, the clients are the windows
// carrying WM_STATE among the root's children, and the input focus is the active window. The
// test plays that window manager: it sets WM_STATE and the focus itself.
TEST(WindowsWithoutClientListTest, ListsWindowsWithWmStateAndTakesTheFocusAsActive) {
  auto server = XServer::Start();
  ASSERT_TRUE(server);
  EnvGuard env;
  env.Set("DISPLAY", server->display());
  env.Unset("HOST_PROC");
  LookupConnection::Process().ResetForTesting();
  ChildProcess& alpha = server->StartClient({TALVANE_WINDOW_CLIENT, "Alpha"});
  ChildProcess& bravo = server->StartClient({TALVANE_WINDOW_CLIENT, "Bravo"});
  ChildProcess& unmanaged = server->StartClient({TALVANE_WINDOW_CLIENT, "Unmanaged"});
  Probe probe(server->display());
  xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // The clients' windows, found by their PIDs among the root's children.
  std::map<pid_t, xcb_window_t> windows;
  ASSERT_TRUE(eventually([&] {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree != nullptr) {
      const xcb_window_t* ids = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto pid = probe.Values(ids[i], "_NET_WM_PID");
        if (!pid.empty()) windows[static_cast<pid_t>(pid[0])] = ids[i];
      }
    }
    std::free(tree);
    return windows.size() == 3;
  }));
  const xcb_atom_t wmState = probe.Atom("WM_STATE");
  const uint32_t normal[] = {1, XCB_WINDOW_NONE};
  for (pid_t p : {alpha.pid(), bravo.pid()}) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, windows[p], wmState, wmState, 32, 2, normal);
  }
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, windows[bravo.pid()], XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  auto backend = platform::NewRobotBackend();
  auto listed = backend->Windows(bg(), "", 50);
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].PID, bravo.pid());
  EXPECT_TRUE((*listed)[0].Active);
  EXPECT_EQ((*listed)[1].PID, alpha.pid());
  EXPECT_EQ((*listed)[1].Bounds, probe.Geometry(windows[alpha.pid()]));
  auto active = backend->ActiveWindow(bg());
  ASSERT_TRUE(active.ok()) << active.error().Message();
  EXPECT_EQ(active->PID, bravo.pid());
  EXPECT_EQ(active->Title, "Bravo");
  (void)unmanaged;
  xcb_disconnect(c);
  LookupConnection::Process().ResetForTesting();
}

}  // namespace
}  // namespace talvane::x11
