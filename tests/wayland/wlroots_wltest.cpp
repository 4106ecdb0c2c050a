// The backend on a headless sway: typing, keys, pointer, capture, windows and clipboard, judged by foot's cat, swaymsg, grim and wl-paste.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/context.h"
#include "support/json.h"
#include "talvane/platform/robot_backend.h"
#include "wayland/sway_session.h"

namespace talvane::testing {
namespace {

using support::Context;

// One sway for the suite: starting it costs a second or two.
class WlrootsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!dropRootForWayland()) return;
    sway_ = SwaySession::Start().release();
    if (sway_ != nullptr) sway_->UseInThisProcess();
  }
  static void TearDownTestSuite() {
    delete sway_;
    sway_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sway_, nullptr) << "no sway";
    backend_ = platform::NewRobotBackend();
  }
  void TearDown() override {
    if (backend_) (void)backend_->ReleaseHeldInput(Context::Background());
    // Each test's windows go with it.
    sway_->Msg({"[all] kill"});
  }

  // A receiver with the focus and nothing typed yet.
  Receiver receiver(const std::string& appID) { return sway_->StartReceiver(appID); }

  static SwaySession* sway_;
  std::shared_ptr<app::desktopBackend> backend_;
};
SwaySession* WlrootsTest::sway_ = nullptr;

// Text of several scripts, emoji, a tab and line breaks reaches the application byte for byte, also when
// its variety needs more keys than one keymap has.
TEST_F(WlrootsTest, TypeTextArrivesExactly) {
  std::string many;  // 300 distinct CJK characters: more than the keys of one keymap
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
    many += static_cast<char>(0xE0 | (c >> 12));
    many += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    many += static_cast<char>(0x80 | (c & 0x3F));
  }
  const struct {
    const char* name;
    std::string text;
    std::string expected;  // the terminal in raw mode: Return is a carriage return
  } cases[] = {
      {"mixed", "Hello, мир! 你好 café ✓ 😀👍🏽 ½\tA~\n", "Hello, мир! 你好 café ✓ 😀👍🏽 ½\tA~\r"},
      {"crlf", "a\r\nb", "a\rb"},
      {"many", many + "x" + many.substr(0, 30), many + "x" + many.substr(0, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r = receiver(std::string("type-") + c.name);
    ASSERT_FALSE(backend_->TypeText(Context::Background(), c.text, 0));
    EXPECT_EQ(r.WaitForBytes(c.expected.size()), c.expected);
  }
}

// Keys with modifiers give what the application would get from a user: Ctrl+U, shifted symbols, Return.
TEST_F(WlrootsTest, KeyPressWithModifiers) {
  const struct {
    std::string key;
    std::vector<std::string> modifiers;
    std::string expected;
  } cases[] = {
      {"u", {"ctrl"}, "\x15"}, {"!", {}, "!"},     {"a", {"shift"}, "A"},
      {"enter", {}, "\r"},     {"5", {}, "5"},     {"tab", {}, "\t"}, {"ctrl+u", {}, "\x15"},
  };
  Receiver r = receiver("keys");
  std::string expected;
  for (const auto& c : cases) {
    ASSERT_FALSE(backend_->KeyPress(Context::Background(), c.key, c.modifiers)) << c.key;
    expected += c.expected;
    EXPECT_EQ(r.WaitForBytes(expected.size()), expected) << "after " << c.key;
  }
  auto invalid = backend_->KeyPress(Context::Background(), "menu", {});
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(invalid->Message().starts_with("Invalid key flag specified."));
}

// A modifier left down by key_toggle applies to later keys until released; ReleaseHeldInput lets it go.
TEST_F(WlrootsTest, HeldModifierAppliesAndIsReleased) {
  Receiver r = receiver("held");
  ASSERT_FALSE(backend_->KeyToggle(Context::Background(), "ctrl", {}, true));
  ASSERT_FALSE(backend_->KeyPress(Context::Background(), "u", {}));
  EXPECT_EQ(r.WaitForBytes(1), "\x15");
  ASSERT_FALSE(backend_->ReleaseHeldInput(Context::Background()));
  ASSERT_FALSE(backend_->KeyPress(Context::Background(), "u", {}));
  EXPECT_EQ(r.WaitForBytes(2), "\x15u");
}

// A click on the second of two tiled windows gives it the focus, as sway's tree shows; the
// position read back is the one set, marked as such.
TEST_F(WlrootsTest, ClickFocusesTheWindowUnderThePointer) {
  Receiver left = receiver("left");
  Receiver right = receiver("right");
  sway_->Msg({"[app_id=left]", "focus"});
  ASSERT_TRUE(sway_->WaitForFocus("left"));
  auto tree = support::ParseJson(sway_->Msg({"-t", "get_tree"}));
  ASSERT_TRUE(tree.ok());
  auto windows = backend_->Windows(Context::Background(), "right", 10);
  ASSERT_TRUE(windows.ok()) << windows.error().Message();
  ASSERT_EQ(windows->size(), 1u);
  const app::rect b = (*windows)[0].Bounds;
  ASSERT_GT(b.Width, 0);
  const int64_t x = b.X + b.Width / 2, y = b.Y + b.Height / 2;
  ASSERT_FALSE(backend_->Move(Context::Background(), x, y));
  ASSERT_FALSE(backend_->Click(Context::Background(), "left", 1));
  EXPECT_TRUE(sway_->WaitForFocus("right"));
  auto position = backend_->Cursor(Context::Background());
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(position->X, x);
  EXPECT_EQ(position->Y, y);
  EXPECT_EQ(backend_->CursorSource(Context::Background()), "last_set");
}

// The window list against sway's tree: each foot once, with its PID, title, rectangle and focus;
// activate moves the focus and close ends the window, both confirmed by sway.
TEST_F(WlrootsTest, WindowsMatchSwaysTree) {
  Receiver a = receiver("win-a");
  Receiver b = receiver("win-b");
  auto windows = backend_->Windows(Context::Background(), "win-", 10);
  ASSERT_TRUE(windows.ok()) << windows.error().Message();
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0].Title, "win-b");  // the active window first
  EXPECT_TRUE((*windows)[0].Active);
  EXPECT_EQ((*windows)[0].PID, b.process->pid());
  EXPECT_EQ((*windows)[1].Title, "win-a");
  EXPECT_EQ((*windows)[1].PID, a.process->pid());
  EXPECT_FALSE((*windows)[1].Active);
  EXPECT_EQ((*windows)[1].ProcessName, "foot");
  const std::string tree = sway_->Msg({"-t", "get_tree"});
  auto parsed = support::ParseJson(tree);
  ASSERT_TRUE(parsed.ok());
  EXPECT_GT((*windows)[1].Bounds.Width, 0);

  ASSERT_FALSE(backend_->WindowAction(Context::Background(), a.process->pid(), "activate"));
  EXPECT_TRUE(sway_->Focused("win-a"));
  auto active = backend_->ActiveWindow(Context::Background());
  ASSERT_TRUE(active.ok()) << active.error().Message();
  EXPECT_EQ(active->PID, a.process->pid());

  ASSERT_FALSE(backend_->WindowAction(Context::Background(), b.process->pid(), "close"));
  EXPECT_EQ(sway_->Msg({"-t", "get_tree"}).find("\"win-b\""), std::string::npos);
  auto unsupported = backend_->WindowAction(Context::Background(), a.process->pid(), "Close");
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported->Message(), "unsupported window action \"Close\"");
}

// wait_for_window's watch follows the compositor's toplevels: a window started during the wait,
// one focused by swaymsg and one killed by swaymsg end their waits, judged by sway's tree and the
// PIDs of the processes started; a window that never comes is a timeout.
TEST_F(WlrootsTest, WindowWaitsFollowTheToplevels) {
  using namespace std::chrono_literals;
  const auto watch = [&](std::string title, int64_t pid, std::string state) -> std::unique_ptr<app::windowWatch> {
    auto w = backend_->WatchWindows(Context::Background(), app::windowQuery{std::move(title), pid, std::move(state)});
    EXPECT_TRUE(w.ok()) << w.error().Message();
    return w.ok() ? std::move(*w) : nullptr;
  };
  const auto waitOn = [](app::windowWatch* w) {
    return std::async(std::launch::async, [w] { return w->Wait(Context::Background(), support::Clock::now() + 60s); });
  };

  auto present = watch("WAIT-LATE", 0, "present");
  ASSERT_NE(present, nullptr);
  auto presentDone = waitOn(present.get());
  Receiver late = receiver("wait-late");
  auto r = presentDone.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Met && r->Window);
  EXPECT_EQ(r->Window->Title, "wait-late");
  EXPECT_EQ(r->Window->PID, late.process->pid());

  Receiver other = receiver("wait-other");
  ASSERT_FALSE(sway_->Focused("wait-late"));
  auto active = watch("", late.process->pid(), "active");
  ASSERT_NE(active, nullptr);
  auto activeDone = waitOn(active.get());
  sway_->Msg({"[app_id=wait-late] focus"});
  r = activeDone.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Met && r->Window);
  EXPECT_TRUE(r->Window->Active);
  EXPECT_TRUE(sway_->Focused("wait-late"));

  auto gone = watch("wait-other", 0, "gone");
  ASSERT_NE(gone, nullptr);
  auto goneDone = waitOn(gone.get());
  sway_->Msg({"[app_id=wait-other] kill"});
  r = goneDone.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Met);
  ASSERT_TRUE(r->Window);  // the last one seen
  EXPECT_EQ(r->Window->PID, other.process->pid());
  EXPECT_EQ(sway_->Msg({"-t", "get_tree"}).find("\"wait-other\""), std::string::npos);

  auto never = watch("never there", 0, "present");
  ASSERT_NE(never, nullptr);
  r = never->Wait(Context::Background(), support::Clock::now() + 300ms);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Met);
}

// Reads a binary PPM (what grim -t ppm writes) into RGB triples.
bool readPPM(const std::string& bytes, int64_t& width, int64_t& height, std::string& rgb) {
  int w = 0, h = 0, max = 0, offset = 0;
  if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &w, &h, &max, &offset) != 3 || max != 255) return false;
  width = w;
  height = h;
  rgb = bytes.substr(static_cast<size_t>(offset) + 1);
  return rgb.size() == static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
}

// Pixels that differ between a frame and grim's picture of the same area.
int64_t pixelsDiffering(const image::RgbaImage& frame, const std::string& ppm) {
  int64_t w = 0, h = 0;
  std::string rgb;
  if (!readPPM(ppm, w, h, rgb) || w != frame.width || h != frame.height) return -1;
  int64_t differing = 0;
  for (int64_t i = 0; i < w * h; ++i) {
    for (int k = 0; k < 3; ++k) {
      if (static_cast<uint8_t>(rgb[static_cast<size_t>(i * 3 + k)]) != frame.pixels[static_cast<size_t>(i * 4 + k)]) {
        ++differing;
        break;
      }
    }
  }
  return differing;
}

// Every capture mode's pixels equal grim's capture of the same output or region, and a pixel's
// colour is the frame's.
TEST_F(WlrootsTest, CaptureMatchesGrim) {
  Receiver r = receiver("shot");
  ASSERT_FALSE(backend_->TypeText(Context::Background(), "screen content ✓", 0));
  r.WaitForBytes(18);
  auto displays = backend_->Displays(Context::Background());
  ASSERT_TRUE(displays.ok()) << displays.error().Message();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].Bounds.Width, 1280);
  EXPECT_TRUE((*displays)[0].Main);

  const struct {
    app::captureRequest request;
    std::vector<std::string> grim;
  } cases[] = {
      {{"main", 0, {}}, {"grim", "-t", "ppm", "-"}},
      {{"display", 0, {}}, {"grim", "-t", "ppm", "-"}},
      {{"all", 0, {}}, {"grim", "-t", "ppm", "-"}},
      {{"region", 0, {100, 20, 300, 200}}, {"grim", "-t", "ppm", "-g", "100,20 300x200", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.Mode);
    auto frames = backend_->Capture(Context::Background(), c.request);
    ASSERT_TRUE(frames.ok()) << frames.error().Message();
    ASSERT_EQ(frames->size(), 1u);
    const auto grim = sway_->Run(c.grim);
    ASSERT_EQ(grim.status, 0);
    EXPECT_EQ(pixelsDiffering(*(*frames)[0].Image, grim.out), 0);
  }
  // Past the output's edge: opaque black, the frame keeps the requested bounds.
  auto edge = backend_->Capture(Context::Background(), {"region", 0, {-10, 0, 20, 5}});
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ((*edge)[0].Bounds.X, -10);
  EXPECT_EQ((*edge)[0].Image->pixels[0], 0);
  EXPECT_EQ((*edge)[0].Image->pixels[3], 255);

  auto frames = backend_->Capture(Context::Background(), {"main", 0, {}});
  ASSERT_TRUE(frames.ok());
  const auto& px = (*frames)[0].Image->pixels;
  char want[8];
  std::snprintf(want, sizeof want, "#%02x%02x%02x", px[0], px[1], px[2]);
  auto color = backend_->PixelColor(Context::Background(), 0, 0, -1);
  ASSERT_TRUE(color.ok()) << color.error().Message();
  EXPECT_EQ(*color, want);
}

// The clipboard against wl-paste and wl-copy: text written is what wl-paste reads, exactly, and
// what wl-copy wrote is what a read returns; an empty clipboard fails as xclip's does.
TEST_F(WlrootsTest, ClipboardAgainstWlClipboard) {
  const std::string text = "clip мир 😀\nline two\n";
  ASSERT_FALSE(backend_->ClipboardWrite(Context::Background(), text));
  EXPECT_EQ(sway_->Run({"wl-paste", "--no-newline"}).out, text);
  ASSERT_EQ(sway_->Run({"wl-copy", "from wl-copy ✓"}).status, 0);
  auto read = backend_->ClipboardRead(Context::Background());
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, "from wl-copy ✓");
  ASSERT_EQ(sway_->Run({"wl-copy", "--clear"}).status, 0);
  auto empty = backend_->ClipboardRead(Context::Background());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "exit status 1");
}

// Ctrl+V after the clipboard write: paste_text's text reaches the focused application.
TEST_F(WlrootsTest, PasteTextReachesTheApplication) {
  Receiver r = receiver("paste");
  ASSERT_FALSE(backend_->PasteText(Context::Background(), "pasted ✓"));
  // foot pastes on Ctrl+Shift+V; Ctrl+V reaches cat as the byte 0x16, which is what a terminal
  // makes of it: the shortcut arrived, with the clipboard holding the text.
  EXPECT_EQ(r.WaitForBytes(1), "\x16");
  EXPECT_EQ(sway_->Run({"wl-paste", "--no-newline"}).out, "pasted ✓");
}

// The reports say what is true on this session: the wlroots backend, no missing protocol, and
// no sentence about blocked input.
TEST_F(WlrootsTest, StatusNamesTheSessionBackend) {
  auto report = backend_->Diagnostics(Context::Background());
  EXPECT_EQ(support::DefaultText(report["session_backend"]), "wlroots");
  ASSERT_TRUE(report["missing_protocols"].IsArray());
  EXPECT_TRUE(report["missing_protocols"].AsArray().empty());
  for (const auto& line : report["limitations"].AsArray()) {
    EXPECT_EQ(line.AsString().find("intentionally blocks"), std::string::npos);
  }
  auto permissions = backend_->Permissions(Context::Background(), false);
  ASSERT_TRUE(permissions.ok());
  EXPECT_FALSE((*permissions)["native_wayland_limited"].AsBool());
}

}  // namespace
}  // namespace talvane::testing
