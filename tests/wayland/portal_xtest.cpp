// Tests the Wayland capture through the desktop portal against a fake portal on a private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/test_env.h"
#include "support/context.h"
#include "talvane/platform/robot_backend.h"
#include "talvane/wayland/portal_capture.h"
#include "x11/xserver.h"

namespace talvane::wayland {
namespace {

namespace fs = std::filesystem;
using app::testing::EnvGuard;
using app::testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A bus daemon of its own that activates nothing, so no real portal can answer.
const char* const kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@DIR@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

bool waitForFile(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(path);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string config = kBusConfig;
    config.replace(config.find("@DIR@"), 5, scratch_.path());
    std::ofstream(scratch_ / "bus.conf") << config;
    bus_ = testing::Spawn({"dbus-daemon", "--config-file=" + (scratch_ / "bus.conf"), "--nofork"});
    ASSERT_TRUE(waitForFile(scratch_ / "bus")) << "dbus-daemon did not start";
    address_ = "unix:path=" + (scratch_ / "bus");
    env_.Set("DBUS_SESSION_BUS_ADDRESS", address_);
  }

  // Starts the fake portal in `mode` and waits until it owns the portal's name.
  void StartPortal(const std::string& mode) {
    portal_ = testing::Spawn({FAKE_PORTAL, mode, scratch_.path()}, {"DBUS_SESSION_BUS_ADDRESS=" + address_}, true);
    ASSERT_TRUE(waitForFile(scratch_ / "ready")) << "the fake portal did not start";
  }

  std::vector<std::string> PngFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch_.path())) {
      if (e.path().extension() == ".png") out.push_back(e.path().filename().string());
    }
    return out;
  }

  ScratchDir scratch_;
  EnvGuard env_;
  std::string address_;
  testing::ChildProcess bus_;
  testing::ChildProcess portal_;
};

// The portal's file is decoded, then deleted; the request carried a token of this process.
TEST_F(PortalTest, AnswerIsDecodedAndItsFileDeleted) {
  StartPortal("answer");
  auto shot = portalScreenshot(support::Context::Background());
  ASSERT_TRUE(shot.ok()) << shot.error().Message();
  ASSERT_EQ(shot->width, 64);
  ASSERT_EQ(shot->height, 48);
  const size_t at = (10 * 64 + 3) * 4;  // (3, 10)
  EXPECT_EQ(std::vector<uint8_t>(shot->pixels.begin() + at, shot->pixels.begin() + at + 4),
            (std::vector<uint8_t>{12, 50, 7, 255}));
  EXPECT_TRUE(PngFiles().empty());
  EXPECT_THAT(readText(scratch_ / "log"), StartsWith("call talvane"));
}

// On a Wayland session a region capture is cut from the portal's screenshot, black where it
// reaches past it; no X display is needed for it.
TEST_F(PortalTest, WaylandRegionCaptureCutsThePortalImage) {
  StartPortal("answer");
  env_.Set("XDG_SESSION_TYPE", "wayland");
  env_.Unset("DISPLAY");
  auto backend = platform::NewRobotBackend();
  auto frames = backend->Capture(support::Context::Background(), {"region", 0, {-2, 3, 10, 4}});
  ASSERT_TRUE(frames.ok()) << frames.error().Message();
  ASSERT_EQ(frames->size(), 1u);
  const auto& frame = frames->front();
  EXPECT_EQ(frame.DisplayID, -1);
  ASSERT_TRUE(frame.Image);
  ASSERT_EQ(frame.Image->width, 10);
  ASSERT_EQ(frame.Image->height, 4);
  auto px = [&](int x, int y) {
    const size_t at = static_cast<size_t>(y * 10 + x) * 4;
    return std::vector<uint8_t>(frame.Image->pixels.begin() + at, frame.Image->pixels.begin() + at + 4);
  };
  EXPECT_EQ(px(0, 0), (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(px(1, 3), (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(px(2, 0), (std::vector<uint8_t>{0, 15, 7, 255}));   // portal (0, 3)
  EXPECT_EQ(px(9, 3), (std::vector<uint8_t>{28, 30, 7, 255}));  // portal (7, 6)
  EXPECT_TRUE(PngFiles().empty());
}

// A Wayland session without X (WAYLAND_DISPLAY only): the portal's picture is one main display
// of its size, serves the main, all and display captures, and the pixel reads; display 1 does
// not exist.
TEST_F(PortalTest, WaylandWithoutXServesEveryModeFromThePicture) {
  StartPortal("answer");
  env_.Unset("XDG_SESSION_TYPE");
  env_.Unset("DISPLAY");
  env_.Set("WAYLAND_DISPLAY", "wayland-test");
  auto backend = platform::NewRobotBackend();
  const auto bg = support::Context::Background();
  auto displays = backend->Displays(bg);
  ASSERT_TRUE(displays.ok()) << displays.error().Message();
  ASSERT_EQ(displays->size(), 1u);
  const app::displayInfo& d = displays->front();
  EXPECT_EQ(d.ID, 0);
  EXPECT_TRUE(d.Main);
  EXPECT_EQ(std::vector<int64_t>({d.Bounds.X, d.Bounds.Y, d.Bounds.Width, d.Bounds.Height}),
            std::vector<int64_t>({0, 0, 64, 48}));
  EXPECT_EQ(d.Scale, 1.0);
  for (const char* mode : {"main", "all", "display"}) {
    SCOPED_TRACE(mode);
    auto frames = backend->Capture(bg, {mode, 0, {}});
    ASSERT_TRUE(frames.ok()) << frames.error().Message();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ(frames->front().DisplayID, 0);
    ASSERT_TRUE(frames->front().Image);
    EXPECT_EQ(frames->front().Image->width, 64);
    const size_t at = (10 * 64 + 3) * 4;  // (3, 10)
    EXPECT_EQ(frames->front().Image->pixels[at + 1], 50);
  }
  EXPECT_EQ(backend->Capture(bg, {"display", 1, {}}).error().Message(), "display 1 was not found");
  for (int64_t id : {-1, 0}) {
    auto color = backend->PixelColor(bg, 3, 10, id);
    ASSERT_TRUE(color.ok()) << color.error().Message();
    EXPECT_EQ(*color, "#0c3207");
  }
  EXPECT_EQ(backend->PixelColor(bg, 64, 0, -1).error().Message(), "pixel 64,0 is outside the screen (64x48)");
  EXPECT_TRUE(PngFiles().empty());
}

// A portal that declines, or answers without a file, is a clear error.
TEST_F(PortalTest, DeclinedOrFilelessAnswersAreErrors) {
  struct Case {
    const char* mode;
    const char* want;
  };
  for (const Case& c : {Case{"decline", "desktop portal declined the screenshot (response 1)"},
                        Case{"no-uri", "desktop portal answered without a file URI"}}) {
    SCOPED_TRACE(c.mode);
    fs::remove(scratch_ / "ready");
    StartPortal(c.mode);
    auto shot = portalScreenshot(support::Context::Background());
    ASSERT_FALSE(shot.ok());
    EXPECT_EQ(shot.error().Message(), c.want);
    portal_ = testing::ChildProcess();
  }
}

// A portal that never answers: the wait ends at its bound, at the context's deadline, or when the
// call is cancelled, and each time the portal's request is closed.
TEST_F(PortalTest, SilentPortalEndsByBoundDeadlineOrCancel) {
  StartPortal("silent");
  auto bounded = portalScreenshot(support::Context::Background(), 300ms);
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().Message(), "desktop portal did not answer within 300ms");

  auto [deadlined, cancelDeadline] = support::WithTimeout(support::Context::Background(), 200ms);
  auto late = portalScreenshot(deadlined);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "context deadline exceeded");
  cancelDeadline();

  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto cancelled = portalScreenshot(ctx);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message(), "context canceled");

  // Three requests, three closes (the fake logs them as it handles them).
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = readText(scratch_ / "log");
    size_t closes = 0;
    for (size_t at = log.find("close "); at != std::string::npos; at = log.find("close ", at + 1)) ++closes;
    if (closes == 3) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(log, HasSubstr("close /org/freedesktop/portal/desktop/request/"));
  size_t closes = 0;
  for (size_t at = log.find("close "); at != std::string::npos; at = log.find("close ", at + 1)) ++closes;
  EXPECT_EQ(closes, 3u) << log;
}

// Without a portal on the bus, or without a bus, the error says so at once.
TEST_F(PortalTest, NoPortalOrNoBus) {
  auto missing = portalScreenshot(support::Context::Background(), 5s);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(),
              StartsWith("desktop portal screenshot request failed: org.freedesktop.DBus.Error.ServiceUnknown: "));

  env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch_ / "no-bus-here"));
  auto noBus = portalScreenshot(support::Context::Background(), 5s);
  ASSERT_FALSE(noBus.ok());
  EXPECT_THAT(noBus.error().Message(), StartsWith("desktop portal: "));
}

}  // namespace
}  // namespace talvane::wayland
