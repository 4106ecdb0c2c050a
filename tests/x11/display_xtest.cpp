// Tests the X connection module against a private Xvfb: opening, fallback, X errors, a lost server.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <string>

#include "app/test_env.h"
#include "talvane/x11/display.h"
#include "talvane/platform/robot_backend.h"
#include "x11/xserver.h"

namespace talvane::x11 {
namespace {

using app::testing::EnvGuard;
using testing::XServer;

TEST(DisplayTest, OpensTheDisplayNamedByTheEnvironment) {
  auto server = XServer::Start();
  ASSERT_TRUE(server);
  EnvGuard env;
  env.Set("DISPLAY", server->display());
  SharedInput::Process().ResetForTesting();
  auto conn = Connection::Open();
  SharedInput::Process().ResetForTesting();  // forgets the display this open settled on
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(conn->name(), server->display());
  EXPECT_EQ(conn->screen().width_in_pixels, 1024);
  EXPECT_TRUE(conn->HasExtension(&xcb_test_id));
  EXPECT_FALSE(conn->Sync());
  auto atom = conn->Atom("_NET_WM_PID");
  ASSERT_TRUE(atom.ok());
  EXPECT_NE(*atom, static_cast<xcb_atom_t>(XCB_ATOM_NONE));
}

// No server answers DISPLAY and none answers ":0.0" (the fixture never takes display 0): the
// error names both and is recognisable, and the input layer's one line goes to stderr.
TEST(DisplayTest, NoDisplayIsAnErrorNamingIt) {
  EnvGuard env;
  env.Set("DISPLAY", ":7999");
  SharedInput::Process().ResetForTesting();
  ::testing::internal::CaptureStderr();
  auto conn = Connection::Open();
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(ErrDisplayUnavailable));
  EXPECT_NE(conn.error().Message().find("\":7999\""), std::string::npos) << conn.error().Message();
  EXPECT_NE(conn.error().Message().find("\":0.0\""), std::string::npos) << conn.error().Message();
  EXPECT_EQ(stderrText, "Could not open main display\n");

  env.Unset("DISPLAY");
  auto unset = Connection::Open();
  ASSERT_FALSE(unset.ok());
  EXPECT_NE(unset.error().Message().find("DISPLAY is not set"), std::string::npos) << unset.error().Message();
}

TEST(DisplayTest, AnXErrorBecomesTheRequestsError) {
  auto server = XServer::Start();
  ASSERT_TRUE(server);
  auto conn = Connection::OpenNamed(server->display());
  ASSERT_TRUE(conn.ok());
  const xcb_window_t missing = 0x3fffff;
  auto status = conn->Check(xcb_map_window_checked(conn->get(), missing), "map window");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Message(), "map window: X error BadWindow (code 3, request 8.0, resource 0x3fffff)");
  xcb_generic_error_t* error = nullptr;
  auto reply = conn->Take(xcb_get_geometry_reply(conn->get(), xcb_get_geometry(conn->get(), missing), &error),
                          &error, "get geometry");
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().Message().find("get geometry: X error BadDrawable (code 9"), std::string::npos)
      << reply.error().Message();
  // The connection survives a protocol error.
  EXPECT_FALSE(conn->Sync());
}

// A server that goes away breaks the connection: every later call reports it, none ends the
// process. A server that comes back on the same display gets input again: the next call opens a
// new connection there, and the pointer moves as another client sees it.
TEST(DisplayTest, InputComesBackWithTheServer) {
  auto server = XServer::Start();
  ASSERT_TRUE(server);
  EnvGuard env;
  env.Set("DISPLAY", server->display());
  SharedInput& input = SharedInput::Process();
  input.ResetForTesting();
  auto first = input.Get();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto same = input.Get();
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*first, *same) << "the input connection is opened once";

  const int number = server->number();
  server->Kill();
  auto sync = (*first)->Sync();
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->Is(ErrDisplayConnectionLost)) << sync->Message();
  for (int i = 0; i < 2; ++i) {
    auto again = input.Get();
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().Is(ErrDisplayConnectionLost)) << again.error().Message();
  }

  server.reset();
  server = XServer::Start({.displayNumber = number});
  ASSERT_TRUE(server);
  auto back = input.Get();
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_NE(*back, *first);
  const Connection& c = **back;
  ASSERT_FALSE(c.Check(xcb_warp_pointer_checked(c.get(), XCB_NONE, c.root(), 0, 0, 0, 0, 77, 66), "warp pointer"));
  auto seen = server->Run({"xdotool", "getmouselocation"});
  EXPECT_EQ(seen.out.rfind("x:77 y:66 ", 0), 0u) << seen.out;
  input.ResetForTesting();
}

// Once a display is settled, a server that has gone is never stood in for by another: with the
// first server dead and DISPLAY (as the ":0.0" fallback would) naming a live one, every new
// connection fails as a lost one naming the settled display, and the live server is not used.
TEST(DisplayTest, ASettledDisplayIsNeverReplaced) {
  auto first = XServer::Start();
  auto other = XServer::Start();
  ASSERT_TRUE(first && other);
  EnvGuard env;
  env.Set("DISPLAY", first->display());
  SharedInput::Process().ResetForTesting();
  auto held = SharedInput::Process().Get();
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(ProcessDisplay::Process().Settled(), first->display());

  first->Kill();
  ASSERT_TRUE((*held)->Sync());  // the input connection finds its server gone
  env.Set("DISPLAY", other->display());
  ::testing::internal::CaptureStderr();
  auto conn = Connection::Open();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(conn.ok()) << "opened " << conn->name() << " in place of " << first->display();
  EXPECT_TRUE(conn.error().Is(ErrDisplayConnectionLost)) << conn.error().Message();
  EXPECT_NE(conn.error().Message().find("\"" + first->display() + "\""), std::string::npos) << conn.error().Message();
  auto input = SharedInput::Process().Get();
  ASSERT_FALSE(input.ok());
  EXPECT_TRUE(input.error().Is(ErrDisplayConnectionLost)) << input.error().Message();
  auto direct = ProcessDisplay::Process().Open(ProcessDisplay::Fallback::kNone);
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(direct.error().Is(ErrDisplayConnectionLost));
  // The screen and window side, which keep connections of their own, go nowhere else either.
  auto backend = platform::NewRobotBackend();
  const auto bg = support::Context::Background();
  EXPECT_FALSE(backend->Displays(bg).ok());
  EXPECT_FALSE(backend->Capture(bg, {"region", 0, {0, 0, 4, 4}}).ok());
  auto windows = backend->Windows(bg, "", 50);
  ASSERT_FALSE(windows.ok());
  EXPECT_TRUE(windows.error().Is(ErrDisplayConnectionLost)) << windows.error().Message();
  SharedInput::Process().ResetForTesting();
}

// Xvfb places every Xinerama screen at the origin (mirrored outputs); the root window spans the largest.
TEST(XServerFixtureTest, StartsXineramaScreensAndAWindowManager) {
  auto server = XServer::Start({.screens = {{800, 600}, {640, 480}}});
  ASSERT_TRUE(server);
  auto conn = Connection::OpenNamed(server->display());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(conn->screen().width_in_pixels, 800);
  EXPECT_EQ(conn->screen().height_in_pixels, 600);
  EXPECT_TRUE(server->StartWindowManager());
  auto out = server->Run({"xdotool", "getmouselocation"});
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.out.find("x:"), std::string::npos);
}

}  // namespace
}  // namespace talvane::x11
