// The backend on a headless mutter: typing, keys, untypeable text, pointer and the RemoteDesktop session's lifetime, judged by foot's cat and Mutter's bus objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "gnome/mutter_session.h"
#include "support/context.h"
#include "support/json.h"
#include "talvane/platform/robot_backend.h"

namespace talvane::testing {
namespace {

using support::Context;

// One mutter for the suite: starting it costs a few seconds.
class MutterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mutter_ = MutterSession::Start().release();
    if (mutter_ != nullptr) mutter_->UseInThisProcess();
  }
  static void TearDownTestSuite() {
    delete mutter_;
    mutter_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(mutter_, nullptr) << "no mutter";
    backend_ = platform::NewRobotBackend();
  }
  void TearDown() override {
    if (backend_) (void)backend_->ReleaseHeldInput(Context::Background());
    backend_.reset();
    // Each test's windows go with it.
    mutter_->StopClients();
  }

  // A receiver with the focus: the backend's RemoteDesktop session is opened first (the seat has
  // no keyboard, and so no focus to report, before it).
  FootReceiver receiver(const std::string& appID) {
    FootReceiver r = mutter_->StartReceiver(appID);
    EXPECT_TRUE(backend_->Displays(Context::Background()).ok());
    EXPECT_TRUE(r.WaitForFocus()) << appID << " did not get the focus";
    return r;
  }

  static MutterSession* mutter_;
  std::shared_ptr<app::desktopBackend> backend_;
};
MutterSession* MutterTest::mutter_ = nullptr;

// What the layout has arrives byte for byte, keys with modifiers give what a user's would, and a
// text with a character the layout lacks is refused whole: nothing of it reaches the window.
TEST_F(MutterTest, TypingAndKeys) {
  FootReceiver r = receiver("typing");
  std::string expected;
  const std::string layoutText = "Hello, World! ~{}|\"<>?_+ 0123456789\tx\n";
  ASSERT_FALSE(backend_->TypeText(Context::Background(), layoutText, 0));
  expected += "Hello, World! ~{}|\"<>?_+ 0123456789\tx\r";
  ASSERT_FALSE(backend_->KeyPress(Context::Background(), "u", {"control"}));
  expected += "\x15";
  ASSERT_FALSE(backend_->KeyPress(Context::Background(), "A", {}));
  expected += "A";
  ASSERT_FALSE(backend_->TypeText(Context::Background(), "a\r\nb", 0));
  expected += "a\rb";
  EXPECT_EQ(r.WaitForBytes(expected.size()), expected);

  const struct {
    const char* text;
    const char* named;  // the first character the error names
  } refused[] = {{"abc café", "U+00E9"}, {"ok 😀", "U+1F600"}, {"мир", "U+043C"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto err = backend_->TypeText(Context::Background(), c.text, 0);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->Message().find(c.named), std::string::npos) << err->Message();
    EXPECT_NE(err->Message().find("nothing was typed"), std::string::npos) << err->Message();
  }
  // A marker after the refusals: had any of them typed a part, it would stand before it.
  ASSERT_FALSE(backend_->TypeText(Context::Background(), "#", 0));
  expected += "#";
  EXPECT_EQ(r.WaitForBytes(expected.size()), expected);
}

// Caps Lock on the desktop does not turn the case of typed letters, and stays on afterwards.
TEST_F(MutterTest, CapsLockKeepsCase) {
  FootReceiver r = receiver("capslock");
  ASSERT_FALSE(backend_->KeyPress(Context::Background(), "capslock", {}));
  ASSERT_FALSE(backend_->TypeText(Context::Background(), "aB", 0));
  ASSERT_FALSE(backend_->KeyPress(Context::Background(), "c", {}));  // Caps Lock still on: "C"
  ASSERT_FALSE(backend_->KeyPress(Context::Background(), "capslock", {}));
  EXPECT_EQ(r.WaitForBytes(3), "aBC");
}

// One RemoteDesktop session per plugin session: made at first use, gone when the session ends
// (unload) and when the process lets the backend go.
TEST_F(MutterTest, RemoteDesktopSessionLifetime) {
  EXPECT_TRUE(mutter_->RemoteDesktopSessions().empty());
  FootReceiver r = receiver("lifetime");
  ASSERT_FALSE(backend_->TypeText(Context::Background(), "1", 0));
  ASSERT_FALSE(backend_->Move(Context::Background(), 10, 10));
  EXPECT_EQ(mutter_->RemoteDesktopSessions().size(), 1u);
  ASSERT_FALSE(backend_->ReleaseHeldInput(Context::Background()));
  EXPECT_TRUE(mutter_->RemoteDesktopSessions().empty());
  // The next input opens a new one, which goes with the backend.
  ASSERT_FALSE(backend_->TypeText(Context::Background(), "2", 0));
  EXPECT_EQ(mutter_->RemoteDesktopSessions().size(), 1u);
  backend_.reset();
  EXPECT_TRUE(mutter_->RemoteDesktopSessions().empty());
  EXPECT_EQ(r.WaitForBytes(2), "12");
}

// A point of `image` deep inside an area of colour `rgb` (a 21x21 square of it around the point),
// the one nearest the area's centre; none when there is no such area.
std::optional<app::point> pointInside(const image::RgbaImage& image, uint32_t rgb) {
  const auto is = [&](int64_t x, int64_t y) {
    const uint8_t* p = image.pixels.data() + (y * image.width + x) * 4;
    return ((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]) == rgb;
  };
  int64_t left = image.width, top = image.height, right = -1, bottom = -1;
  for (int64_t y = 0; y < image.height; ++y) {
    for (int64_t x = 0; x < image.width; ++x) {
      if (!is(x, y)) continue;
      left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
    }
  }
  std::optional<app::point> best;
  int64_t bestDistance = 0;
  const int64_t cx = (left + right) / 2, cy = (top + bottom) / 2;
  for (int64_t y = top + 10; y <= bottom - 10; y += 5) {
    for (int64_t x = left + 10; x <= right - 10; x += 5) {
      bool inside = true;
      for (int64_t dy = -10; dy <= 10 && inside; dy += 5) {
        for (int64_t dx = -10; dx <= 10 && inside; dx += 5) inside = is(x + dx, y + dy);
      }
      const int64_t distance = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (inside && (!best || distance < bestDistance)) {
        best = app::point{x, y};
        bestDistance = distance;
      }
    }
  }
  return best;
}

// Clicks land on desktop pixels: a click inside each of two terminals (found by their colours in
// a screenshot, whichever Mutter stacked on top) focuses that one (the terminals' focus reports
// say so), and the keys follow.
TEST_F(MutterTest, ClickFocusesWindowUnderPointer) {
  struct Target {
    FootReceiver receiver;
    uint32_t rgb;
    char key;
  };
  Target targets[] = {
      {mutter_->StartReceiver("left", {"--override=colors.background=aa0000"}), 0xaa0000, 'a'},
      {mutter_->StartReceiver("right", {"--override=colors.background=0000aa"}), 0x0000aa, 'b'},
  };
  // The second one first: it is the one Mutter is least likely to have focused.
  for (int round = 0; round < 2; ++round) {
    for (Target* t : {&targets[1], &targets[0]}) {
      SCOPED_TRACE(t->receiver.appID);
      // A visible part of it, as the desktop shows it now (a click raises the window it hits).
      std::optional<app::point> at;
      for (int i = 0; i < 400 && !at; ++i) {
        auto frames = backend_->Capture(Context::Background(), {"main", 0, {}});
        ASSERT_TRUE(frames.ok()) << frames.error().Message();
        at = pointInside(*(*frames)[0].Image, t->rgb);
        if (!at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(at.has_value()) << "no visible part";
      ASSERT_FALSE(backend_->Move(Context::Background(), at->X, at->Y));
      ASSERT_FALSE(backend_->Click(Context::Background(), "left", 1));
      EXPECT_TRUE(t->receiver.WaitForFocus());
      ASSERT_FALSE(backend_->TypeText(Context::Background(), std::string(1, t->key), 0));
      EXPECT_EQ(t->receiver.WaitForBytes(static_cast<size_t>(round + 1)), std::string(round + 1, t->key));
      auto cursor = backend_->Cursor(Context::Background());
      ASSERT_TRUE(cursor.ok());
      EXPECT_EQ(cursor->X, at->X);
      EXPECT_EQ(cursor->Y, at->Y);
    }
  }
}

// The fraction of `image`'s pixels that are exactly `rgb`.
double shareOf(const image::RgbaImage& image, uint32_t rgb) {
  size_t same = 0;
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    const uint32_t p = (uint32_t{image.pixels[i]} << 16) | (uint32_t{image.pixels[i + 1]} << 8) | image.pixels[i + 2];
    same += p == rgb;
  }
  return image.pixels.empty() ? 0 : static_cast<double>(same) / static_cast<double>(image.pixels.size() / 4);
}

// Screenshots come from the screen cast stream in every mode, at the monitor's size, and show the
// windows as they are now: a maximised terminal of a known colour, then the desktop once it is gone.
TEST_F(MutterTest, ScreenshotsFromTheStream) {
  FootReceiver red = mutter_->StartReceiver("red", {"--maximized", "--override=colors.background=ff0000"});
  const uint32_t kRed = 0xff0000;
  // Waits until the maximised window is drawn (a frame is sent when the picture changes).
  image::RgbaImage shot;
  for (int i = 0; i < 200; ++i) {
    auto frames = backend_->Capture(Context::Background(), {"main", 0, {}});
    ASSERT_TRUE(frames.ok()) << frames.error().Message();
    shot = *(*frames)[0].Image;
    if (shareOf(shot, kRed) > 0.8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(shot.width, 1280);
  EXPECT_EQ(shot.height, 800);
  EXPECT_GT(shareOf(shot, kRed), 0.8);

  const struct {
    app::captureRequest request;
    int64_t width, height;
  } cases[] = {
      {{"display", 0, {}}, 1280, 800},
      {{"all", 0, {}}, 1280, 800},
      {{"region", 0, {600, 380, 80, 40}}, 80, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.Mode);
    auto frames = backend_->Capture(Context::Background(), c.request);
    ASSERT_TRUE(frames.ok()) << frames.error().Message();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].Image->width, c.width);
    EXPECT_EQ((*frames)[0].Image->height, c.height);
    EXPECT_GT(shareOf(*(*frames)[0].Image, kRed), 0.8);
  }
  auto color = backend_->PixelColor(Context::Background(), 640, 400, -1);
  ASSERT_TRUE(color.ok()) << color.error().Message();
  EXPECT_EQ(*color, "#ff0000");
  // Past the monitor's edge: opaque black, the frame keeps the requested bounds.
  auto edge = backend_->Capture(Context::Background(), {"region", 0, {1270, 0, 20, 5}});
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ((*edge)[0].Image->pixels[(5 * 20 - 1) * 4], 0);
  EXPECT_EQ((*edge)[0].Image->pixels[(5 * 20 - 1) * 4 + 3], 255);

  // Once the window is gone, a later screenshot shows the desktop behind it.
  mutter_->StopClients();
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    auto c = backend_->PixelColor(Context::Background(), 640, 400, -1);
    ASSERT_TRUE(c.ok());
    gone = *c != "#ff0000";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  (void)red;
}

// status and permissions name the path in use; windows come from the accessibility tree (a GTK
// window on Wayland, with the PID of the process the test started), window actions say why they
// cannot work here.
TEST_F(MutterTest, ReportsAndWindowsFromAccessibility) {
  auto permissions = backend_->Permissions(Context::Background(), false);
  ASSERT_TRUE(permissions.ok());
  EXPECT_EQ(permissions->at("session_backend").AsString(), "mutter");
  EXPECT_FALSE(permissions->at("native_wayland_limited").AsBool());
  const auto diagnostics = support::WriteJson(support::Json(backend_->Diagnostics(Context::Background())));
  ASSERT_TRUE(diagnostics.ok());
  EXPECT_NE(diagnostics->find("screen cast stream"), std::string::npos) << *diagnostics;
  auto displays = backend_->Displays(Context::Background());
  ASSERT_TRUE(displays.ok()) << displays.error().Message();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].Bounds.Width, 1280);
  EXPECT_EQ((*displays)[0].Bounds.Height, 800);

  const ChildProcess& gtk = mutter_->StartClient(
      {"env", "GDK_BACKEND=wayland", "/usr/bin/python3", "-c",
       "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
       "w = Gtk.Window(title='Talvane GNOME Window'); w.connect('destroy', Gtk.main_quit); w.show_all(); Gtk.main()"});
  std::vector<app::windowInfo> listed;
  for (int i = 0; i < 400 && listed.empty(); ++i) {
    auto windows = backend_->Windows(Context::Background(), "talvane gnome", 10);
    ASSERT_TRUE(windows.ok()) << windows.error().Message();
    listed = *windows;
    if (listed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].PID, gtk.pid());
  EXPECT_EQ(listed[0].Title, "Talvane GNOME Window");
  EXPECT_EQ(listed[0].Bounds.Width, 0);  // a Wayland application does not know where it is

  auto action = backend_->WindowAction(Context::Background(), gtk.pid(), "activate");
  ASSERT_TRUE(action.has_value());
  EXPECT_NE(action->Message().find("GNOME on Wayland"), std::string::npos) << action->Message();
}

}  // namespace
}  // namespace talvane::testing
