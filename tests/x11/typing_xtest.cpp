// Tests typing against a private Xvfb: the key events of a text, its refusals and cancellation, and text arriving in a real xterm.
#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/context.h"
#include "talvane/test_env.h"
#include "talvane/x11/display.h"
#include "talvane/x11/held_input.h"
#include "talvane/x11/robot_backend.h"
#include "x11/input_recorder.h"
#include "x11/xserver.h"

namespace talvane::x11 {
namespace {

using namespace std::chrono_literals;
using app::testing::EnvGuard;
using app::testing::ScratchDir;
using support::Context;
using testing::InputRecorder;
using testing::KeyDown;
using testing::KeyUp;
using testing::RecordedEvent;
using testing::XServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XServer::Start();
    ASSERT_TRUE(server_);
    env_.Set("DISPLAY", server_->display());
    SharedInput::Process().ResetForTesting();
    (void)HeldInputRecord::Process().TakeAll();
    recorder_ = InputRecorder::Start(server_->display());
    ASSERT_TRUE(recorder_);
    backend_ = NewRobotBackend();
  }
  void TearDown() override { SharedInput::Process().ResetForTesting(); }

  EnvGuard env_;
  std::unique_ptr<XServer> server_;
  std::unique_ptr<InputRecorder> recorder_;
  std::shared_ptr<app::desktopBackend> backend_;
  const Context bg_ = Context::Background();
};

// Upper-case letters and shifted symbols are typed with Shift on the key that carries them; line
// breaks and tabs are Return and Tab; a carriage return and line feed make one Return.
TEST_F(TypingTest, AsciiKeyEvents) {
  ASSERT_FALSE(backend_->TypeText(bg_, "Ab!\r\n\t", 0));
  EXPECT_THAT(recorder_->Take(),
              ElementsAre(KeyDown(XK_Shift_L), KeyDown(XK_a), KeyUp(XK_Shift_L), KeyUp(XK_a),  //
                          KeyDown(XK_b), KeyUp(XK_b),                                          //
                          KeyDown(XK_Shift_L), KeyDown(XK_1), KeyUp(XK_Shift_L), KeyUp(XK_1),  //
                          KeyDown(XK_Return), KeyUp(XK_Return), KeyDown(XK_Tab), KeyUp(XK_Tab)));
  EXPECT_TRUE(heldInput().empty());
}

// A character beyond ASCII is its Unicode key symbol on the second-highest key code, which keeps
// the symbol afterwards; so is an emoji beyond U+FFFF, and a byte that is not UTF-8 (U+FFFD).
TEST_F(TypingTest, NonAsciiGoesThroughTheSpareKeyCode) {
  auto conn = Connection::OpenNamed(server_->display());
  ASSERT_TRUE(conn.ok());
  const uint8_t spare = xcb_get_setup(conn->get())->max_keycode - 1;
  ASSERT_FALSE(backend_->TypeText(bg_, "é😀\xff", 0));
  auto events = recorder_->Take();
  ASSERT_EQ(events.size(), 6u);
  for (const auto& e : events) EXPECT_EQ(e.keyCode, spare);
  EXPECT_EQ(events[0].kind, RecordedEvent::Kind::kKeyPress);
  EXPECT_EQ(events[1].kind, RecordedEvent::Kind::kKeyRelease);
  EXPECT_EQ(recorder_->KeySymbol(spare), 0x0100FFFDu);
  ASSERT_FALSE(backend_->TypeText(bg_, "ω", 0));
  EXPECT_EQ(recorder_->KeySymbol(spare), 0x010003C9u);
  recorder_->Take();
}

// Control characters other than tab and line breaks are refused before anything is typed.
TEST_F(TypingTest, ControlCharactersAreRefusedUpFront) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"bell", "ab\x07", "control character U+0007 at character 3"},
      {"lone_carriage_return", "a\rb", "control character U+000D at character 2"},
      {"delete", "\x7f", "control character U+007F at character 1"},
      {"c1", "x\xc2\x85", "control character U+0085 at character 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = backend_->TypeText(bg_, c.text, 0);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Message(), ::testing::StartsWith(c.want));
  }
  EXPECT_THAT(recorder_->Take(), IsEmpty());
}

// Cancelling a typing run stops it between two characters with the context's error; the
// character being typed is finished, so no key stays down.
TEST_F(TypingTest, CancellationStopsBetweenCharacters) {
  auto [ctx, cancel] = support::WithCancel(bg_);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(250ms);
    cancel();
  });
  auto err = backend_->TypeText(ctx, "abcdefghijklmnopqrstuvwxyz", 100);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "context canceled");
  auto events = recorder_->Take();
  EXPECT_GE(events.size(), 2u);
  EXPECT_LT(events.size(), 52u);
  EXPECT_EQ(events.size() % 2, 0u) << "every press has its release";
  EXPECT_TRUE(heldInput().empty());
}

// Text typed into a real terminal arrives intact: an ASCII sentence with punctuation, tabs and line
// breaks, then non-ASCII text from several scripts, upper-case accented letters and an emoji.
TEST_F(TypingTest, TextArrivesInAnXterm) {
  ScratchDir scratch;
  const std::string file = scratch / "typed.txt";
  auto& xterm = server_->StartClient({"xterm", "-geometry", "80x10+0+0", "-e", "sh", "-c", "cat > " + file},
                                     {"LC_ALL=C.UTF-8"});
  // The window is up and cat has the terminal once the file exists.
  auto found = server_->Run({"xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"});
  ASSERT_EQ(found.status, 0);
  for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(file));
  // Without a window manager the focus follows the pointer.
  ASSERT_FALSE(backend_->Move(bg_, 100, 60));

  const std::string ascii = "The quick brown fox, jumps over: the lazy dog! (1+2=3) [a] {b} <c> ~`@#$%^&*_|\\;'\"?/.\tTab\n";
  const std::string unicode = "Grüße, café – naïve ✓ Ωμέγα 日本語 ÉÀÇ 😀\r\n";
  ASSERT_FALSE(backend_->TypeText(bg_, ascii, 0));
  // Each non-ASCII character changes the keyboard mapping, and the terminal reads the mapping
  // only when it handles the key event: on a busy machine the next change can overtake it. A
  // pause between characters, as a host sets with interval_ms, gives it time.
  ASSERT_FALSE(backend_->TypeText(bg_, unicode, 50));
  ASSERT_FALSE(backend_->KeyPress(bg_, "d", {"control"}));  // end of input: cat and the xterm exit
  EXPECT_TRUE(xterm.Wait(10s)) << "the xterm did not exit";

  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), ascii + "Grüße, café – naïve ✓ Ωμέγα 日本語 ÉÀÇ 😀\n");
}

}  // namespace
}  // namespace talvane::x11
