// Tests display enumeration and multi-display captures on real layouts: Xvfb's mirrored screens, Xephyr's side-by-side ones, Xft.dpi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/test_env.h"
#include "support/context.h"
#include "talvane/platform/robot_backend.h"
#include "talvane/x11/display.h"
#include "x11/screen_painter.h"
#include "x11/xserver.h"

namespace talvane::x11 {
namespace {

using app::testing::EnvGuard;
using testing::PixelAt;
using testing::Rgba;
using testing::ScreenPainter;
using testing::XServer;

support::Context Bg() { return support::Context::Background(); }

struct ShownDisplay {
  int64_t id;
  int64_t x, y, width, height;
  bool main;
  bool operator==(const ShownDisplay&) const = default;
};

std::vector<ShownDisplay> shown(const std::vector<app::displayInfo>& displays) {
  std::vector<ShownDisplay> out;
  for (const auto& d : displays) out.push_back({d.ID, d.Bounds.X, d.Bounds.Y, d.Bounds.Width, d.Bounds.Height, d.Main});
  return out;
}

// Xvfb mirrors its Xinerama screens at the origin: both displays are main, "main" takes the
// first, "all" captures each at its own size, a missing display ID is named; without Xft.dpi
// the scale comes from the screen's physical width.
TEST(ScreensXTest, MirroredScreensOnXvfb) {
  auto server = XServer::Start({.screens = {{800, 600}, {640, 480}}});
  ASSERT_TRUE(server);
  EnvGuard env;
  env.Set("DISPLAY", server->display());
  SharedInput::Process().ResetForTesting();  // a new server: the process settles on it anew
  env.Unset("XDG_SESSION_TYPE");
  auto backend = platform::NewRobotBackend();
  auto displays = backend->Displays(Bg());
  ASSERT_TRUE(displays.ok()) << displays.error().Message();
  EXPECT_EQ(shown(*displays), (std::vector<ShownDisplay>{{0, 0, 0, 800, 600, true}, {1, 0, 0, 640, 480, true}}));
  auto conn = Connection::OpenNamed(server->display());
  ASSERT_TRUE(conn.ok());
  const double physical = conn->screen().width_in_pixels * 25.4 / conn->screen().width_in_millimeters / 96.0;
  for (const auto& d : *displays) {
    EXPECT_DOUBLE_EQ(d.Scale, physical);
    EXPECT_EQ(d.Backend, "xrobot");
  }

  auto main = backend->Capture(Bg(), {"main", 0, {}});
  ASSERT_TRUE(main.ok()) << main.error().Message();
  ASSERT_EQ(main->size(), 1u);
  EXPECT_EQ(main->front().DisplayID, 0);
  EXPECT_EQ(main->front().Image->width, 800);

  auto all = backend->Capture(Bg(), {"all", 0, {}});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].DisplayID, 0);
  EXPECT_EQ((*all)[1].DisplayID, 1);
  EXPECT_EQ((*all)[1].Image->width, 640);
  EXPECT_EQ((*all)[1].Image->height, 480);

  auto missing = backend->Capture(Bg(), {"display", 7, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "display 7 was not found");
}

// Xft.dpi in the server's resource database sets the scale of every display.
TEST(ScreensXTest, XftDpiSetsTheScale) {
  auto server = XServer::Start({.screens = {{640, 480}}});
  ASSERT_TRUE(server);
  EnvGuard env;
  env.Set("DISPLAY", server->display());
  SharedInput::Process().ResetForTesting();  // a new server: the process settles on it anew
  ASSERT_EQ(server->Run({"xrdb", "-merge"}, "Xft.dpi: 144\n").status, 0);
  auto displays = platform::NewRobotBackend()->Displays(Bg());
  ASSERT_TRUE(displays.ok()) << displays.error().Message();
  EXPECT_DOUBLE_EQ(displays->at(0).Scale, 1.5);
}

// Three monitors side by side (Xephyr nested in an Xvfb): bounds follow the layout, only the
// first is main, each display's frame shows its own part of the desktop.
TEST(ScreensXTest, SideBySideMonitorsOnXephyr) {
  auto host = XServer::Start({.screens = {{1920, 800}}});
  ASSERT_TRUE(host);
  auto server = XServer::Start({.screens = {{800, 600}, {640, 480}, {320, 200}}, .nestedIn = host->display()});
  ASSERT_TRUE(server);
  EnvGuard env;
  env.Set("DISPLAY", server->display());
  SharedInput::Process().ResetForTesting();  // a new server: the process settles on it anew
  env.Unset("XDG_SESSION_TYPE");
  ScreenPainter paint(server->display());
  ASSERT_TRUE(paint.ok());
  paint.Root(0x202020);
  paint.Rect(790, 0, 20, 10, 0xff00ff);  // straddles the first two monitors
  paint.Rect(1440, 190, 10, 10, 0x00ffff);

  auto backend = platform::NewRobotBackend();
  auto displays = backend->Displays(Bg());
  ASSERT_TRUE(displays.ok()) << displays.error().Message();
  EXPECT_EQ(shown(*displays), (std::vector<ShownDisplay>{{0, 0, 0, 800, 600, true},
                                                         {1, 800, 0, 640, 480, false},
                                                         {2, 1440, 0, 320, 200, false}}));

  auto all = backend->Capture(Bg(), {"all", 0, {}});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*all)[i].DisplayID, static_cast<int64_t>(i));
    EXPECT_EQ((*all)[i].Image->width, (*displays)[i].Bounds.Width);
    EXPECT_EQ((*all)[i].Image->height, (*displays)[i].Bounds.Height);
  }
  EXPECT_EQ(PixelAt(*(*all)[0].Image, 799, 0), Rgba(0xff00ff));
  EXPECT_EQ(PixelAt(*(*all)[0].Image, 789, 0), Rgba(0x202020));
  EXPECT_EQ(PixelAt(*(*all)[1].Image, 0, 0), Rgba(0xff00ff));
  EXPECT_EQ(PixelAt(*(*all)[1].Image, 10, 0), Rgba(0x202020));
  EXPECT_EQ(PixelAt(*(*all)[2].Image, 0, 190), Rgba(0x00ffff));

  auto second = backend->Capture(Bg(), {"display", 1, {}});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->front().Bounds.X, 800);
  auto color = backend->PixelColor(Bg(), 1445, 195, 2);
  ASSERT_TRUE(color.ok()) << color.error().Message();
  EXPECT_EQ(*color, "#00ffff");
}

}  // namespace
}  // namespace talvane::x11
