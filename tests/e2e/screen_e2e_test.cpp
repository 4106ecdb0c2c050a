// Drives the talvane binary against a private Xvfb: screen_info, a screenshot whose file is decoded and checked, a pixel colour.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/host_harness.h"
#include "talvane/image/image.h"
#include "x11/screen_painter.h"
#include "x11/xserver.h"

namespace talvane::e2e {
namespace {

using support::Json;
namespace fs = std::filesystem;

// Capabilities the host offers in the handshake; the plugin sends tool.register during the load
// and tool.unregister on unload, so both are listed.
const std::vector<std::string> kCaps = {"tool.register", "tool.unregister"};

// The real path from host to X server and back: the display layout, a PNG file with the
// screen's pixels, and one pixel's colour.
TEST(ScreenEndToEndTest, ScreenInfoScreenshotAndPixel) {
  // A single 320x240 screen: the display bounds, the screenshot width and the decoded PNG size
  // below all expect exactly these numbers.
  auto server = testing::XServer::Start({.screens = {{320, 240}}});
  ASSERT_TRUE(server);
  testing::ScreenPainter paint(server->display());
  ASSERT_TRUE(paint.ok());
  paint.Root(0x336699);
  // The background is 0x336699 and the rectangle covers x and y from 10 to 29 in 0xffcc00, so
  // (15,15) is inside it while (0,0) and (30,30) fall just outside.
  paint.Rect(10, 10, 20, 20, 0xffcc00);

  // A home named by this test process's id, emptied first so that a shot left by an earlier run
  // cannot pass the file checks.
  const fs::path home = fs::temp_directory_path() / ("talvane-e2e-screen-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  // HOME points the binary at the scratch home and DISPLAY at the private server rather than any
  // display of the machine.
  auto plugin = PluginProcess::Start({TALVANE_BINARY, {{"HOME", home.string()}, {"DISPLAY", server->display()}}});
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  Host host(**plugin);
  ASSERT_TRUE(host.Handshake(kCaps).ok());
  // output_dir is where relative screenshot paths land; the shot below gives a bare name and
  // expects the file under home/shots.
  ASSERT_TRUE(host.Load(Json(Json::Object{{"output_dir", (home / "shots").string()}})).ok());

  auto info = host.Execute("screen_info", Json(Json::Object{}));
  ASSERT_TRUE(info.ok()) << info.error().Message();
  const Json& infoResult = info->Member("result");
  ASSERT_EQ(*infoResult.Find("success"), Json(true)) << info->payload;
  const Json& infoData = *infoResult.Find("data");
  const Json& displays = *infoData.Find("displays");
  ASSERT_EQ(displays.AsArray().size(), 1u) << info->payload;
  const Json& display = displays.AsArray()[0];
  EXPECT_EQ(*display.Find("id"), Json(0));
  EXPECT_EQ(*display.Find("main"), Json(true));
  EXPECT_EQ(*display.Find("bounds"), Json(Json::Object{{"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}}));
  EXPECT_GT(display.Find("scale")->AsDouble(), 0);
  EXPECT_EQ(*display.Find("backend"), Json("xrobot"));
  EXPECT_NE(infoData.Find("cursor"), nullptr) << info->payload;

  // Only a bare name is given: the reply's path shows it joined to output_dir with ".png"
  // appended.
  auto shot = host.Execute("screenshot", Json(Json::Object{{"path", "shot"}}));
  ASSERT_TRUE(shot.ok()) << shot.error().Message();
  const Json& shotResult = shot->Member("result");
  ASSERT_EQ(*shotResult.Find("success"), Json(true)) << shot->payload;
  const Json& entry = shotResult.Find("data")->Find("screenshots")->AsArray().at(0);
  const std::string path = entry.Find("path")->AsString();
  EXPECT_EQ(path, (home / "shots" / "shot.png").string());
  EXPECT_EQ(*entry.Find("display_id"), Json(0));
  EXPECT_EQ(*entry.Find("width"), Json(320));
  EXPECT_EQ(*entry.Find("format"), Json("png"));
  // The file is read back and decoded, so the checked pixels come from what was written to disk,
  // not from the reply alone.
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto png = image::DecodePNG(bytes);
  ASSERT_TRUE(png.ok()) << png.error().Message();
  ASSERT_EQ(png->width, 320);
  ASSERT_EQ(png->height, 240);
  EXPECT_EQ(testing::PixelAt(*png, 0, 0), testing::Rgba(0x336699));
  EXPECT_EQ(testing::PixelAt(*png, 15, 15), testing::Rgba(0xffcc00));
  EXPECT_EQ(testing::PixelAt(*png, 30, 30), testing::Rgba(0x336699));

  // (29,10) is the rectangle's last column and first row, so a bounds error of one pixel would
  // read the background colour instead.
  auto pixel = host.Execute("pixel_color", Json(Json::Object{{"x", 29}, {"y", 10}}));
  ASSERT_TRUE(pixel.ok()) << pixel.error().Message();
  EXPECT_EQ(*pixel->Member("result").Find("data"),
            Json(Json::Object{{"x", 29}, {"y", 10}, {"color", "#ffcc00"}}))
      << pixel->payload;

  (*plugin)->CloseStdin();
  // Closing the input ends the session; a status other than 0 reports the plugin's stderr.
  auto exit = (*plugin)->Wait();
  ASSERT_TRUE(exit.ok()) << exit.error().Message();
  EXPECT_EQ(exit->code, 0) << (*plugin)->Stderr();
  fs::remove_all(home);
}

}  // namespace
}  // namespace talvane::e2e
