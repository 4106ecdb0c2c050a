// Tests the pointer, button, wheel and key operations against a private Xvfb, recording what the server processes.
#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/test_env.h"
#include "support/context.h"
#include "talvane/platform/robot_backend.h"
#include "talvane/x11/display.h"
#include "talvane/x11/held_input.h"
#include "x11/input_recorder.h"
#include "x11/xserver.h"

namespace talvane::x11 {
namespace {

using namespace std::chrono_literals;
using app::testing::EnvGuard;
using support::Context;
using testing::ButtonDown;
using testing::ButtonUp;
using testing::InputRecorder;
using testing::KeyDown;
using testing::KeyUp;
using testing::RecordedEvent;
using testing::XServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each test gets its own server; the process's input connection and held-input record start afresh.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XServer::Start();
    ASSERT_TRUE(server_);
    env_.Set("DISPLAY", server_->display());
    SharedInput::Process().ResetForTesting();
    (void)HeldInputRecord::Process().TakeAll();
    recorder_ = InputRecorder::Start(server_->display());
    ASSERT_TRUE(recorder_);
    backend_ = platform::NewRobotBackend();
  }
  void TearDown() override {
    (void)HeldInputRecord::Process().TakeAll();
    SharedInput::Process().ResetForTesting();
  }

  // The pointer position as another client sees it.
  std::pair<int, int> pointer() {
    xcb_connection_t* c = xcb_connect(server_->display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    std::pair<int, int> at = p ? std::make_pair(int{p->root_x}, int{p->root_y}) : std::make_pair(-1, -1);
    std::free(p);
    xcb_disconnect(c);
    return at;
  }

  EnvGuard env_;
  std::unique_ptr<XServer> server_;
  std::unique_ptr<InputRecorder> recorder_;
  std::shared_ptr<app::desktopBackend> backend_;
  const Context bg_ = Context::Background();
};

// Key taps send exactly these events: modifiers in the order Super, Alt, Control, Shift whatever
// the order of the names, the key, the releases in the same order, then one more release per name.
TEST_F(InputTest, KeyTapsSendTheDocumentedSequences) {
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> modifiers;
    std::vector<RecordedEvent> want;
  };
  const Case cases[] = {
      {"control_letter_with_trailing_release", "s", {"control"},
       {KeyDown(XK_Control_L), KeyDown(XK_s), KeyUp(XK_Control_L), KeyUp(XK_s), KeyUp(XK_Control_L)}},
      {"enter_alone", "enter", {}, {KeyDown(XK_Return), KeyUp(XK_Return)}},
      {"alt_before_shift", "f5", {"shift", "alt"},
       {KeyDown(XK_Alt_L), KeyDown(XK_Shift_L), KeyDown(XK_F5), KeyUp(XK_Alt_L), KeyUp(XK_Shift_L), KeyUp(XK_F5),
        KeyUp(XK_Shift_L), KeyUp(XK_Alt_L)}},
      {"all_four_in_fixed_order", "a", {"shift", "cmd", "ctrl", "alt"},
       {KeyDown(XK_Super_L), KeyDown(XK_Alt_L), KeyDown(XK_Control_L), KeyDown(XK_Shift_L), KeyDown(XK_a),
        KeyUp(XK_Super_L), KeyUp(XK_Alt_L), KeyUp(XK_Control_L), KeyUp(XK_Shift_L), KeyUp(XK_a),
        KeyUp(XK_Shift_L), KeyUp(XK_Super_L), KeyUp(XK_Control_L), KeyUp(XK_Alt_L)}},
      {"exclamation_is_shift_1", "!", {}, {KeyDown(XK_Shift_L), KeyDown(XK_1), KeyUp(XK_Shift_L), KeyUp(XK_1)}},
      {"less_than_is_shifted_comma", "<", {},
       {KeyDown(XK_Shift_L), KeyDown(XK_comma), KeyUp(XK_Shift_L), KeyUp(XK_comma)}},
      {"shifted_symbol_with_modifier_gets_no_shift", "!", {"control"},
       {KeyDown(XK_Control_L), KeyDown(XK_1), KeyUp(XK_Control_L), KeyUp(XK_1), KeyUp(XK_Control_L)}},
      {"right_control_name_releases_right_control", "x", {"rctrl"},
       {KeyDown(XK_Control_L), KeyDown(XK_x), KeyUp(XK_Control_L), KeyUp(XK_x), KeyUp(XK_Control_R)}},
      {"unknown_modifier_presses_nothing", "space", {"none"}, {KeyDown(XK_space), KeyUp(XK_space)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = backend_->KeyPress(bg_, c.key, c.modifiers);
    ASSERT_FALSE(err) << err->Message();
    EXPECT_THAT(recorder_->Take(), ElementsAreArray(c.want));
    EXPECT_TRUE(heldInput().empty());
  }
}

// The key is held while the modifiers are: the tap's release comes at least 3 ms after its press.
TEST_F(InputTest, KeyTapHoldsTheKey) {
  ASSERT_FALSE(backend_->KeyPress(bg_, "q", {}));
  auto events = recorder_->Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_GE(events[1].time - events[0].time, 3u);
}

// Key names as agents write them: "+"-joined modifiers are held as if named in the modifiers
// argument (trailing releases included, after those of the argument), X key symbol names in
// either case, aliases.
TEST_F(InputTest, KeyNamesAgentsWrite) {
  struct Case {
    std::string key;
    std::vector<std::string> modifiers;
    std::vector<RecordedEvent> want;
  };
  const Case cases[] = {
      {"ctrl+shift+t", {},
       {KeyDown(XK_Control_L), KeyDown(XK_Shift_L), KeyDown(XK_t), KeyUp(XK_Control_L), KeyUp(XK_Shift_L),
        KeyUp(XK_t), KeyUp(XK_Control_L), KeyUp(XK_Shift_L)}},
      {"alt+Tab", {}, {KeyDown(XK_Alt_L), KeyDown(XK_Tab), KeyUp(XK_Alt_L), KeyUp(XK_Tab), KeyUp(XK_Alt_L)}},
      {"shift+a", {"control"},
       {KeyDown(XK_Control_L), KeyDown(XK_Shift_L), KeyDown(XK_a), KeyUp(XK_Control_L), KeyUp(XK_Shift_L),
        KeyUp(XK_a), KeyUp(XK_Control_L), KeyUp(XK_Shift_L)}},
      {"ctrl++", {}, {KeyDown(XK_Control_L), KeyDown(XK_equal), KeyUp(XK_Control_L), KeyUp(XK_equal), KeyUp(XK_Control_L)}},
      {"super+l", {}, {KeyDown(XK_Super_L), KeyDown(XK_l), KeyUp(XK_Super_L), KeyUp(XK_l), KeyUp(XK_Super_L)}},
      {"Return", {}, {KeyDown(XK_Return), KeyUp(XK_Return)}},
      {"return", {}, {KeyDown(XK_Return), KeyUp(XK_Return)}},
      {"page_down", {}, {KeyDown(XK_Next), KeyUp(XK_Next)}},
      {"Page_Up", {}, {KeyDown(XK_Prior), KeyUp(XK_Prior)}},
      {"pgdn", {}, {KeyDown(XK_Next), KeyUp(XK_Next)}},
      {"F5", {}, {KeyDown(XK_F5), KeyUp(XK_F5)}},
      {"esc", {}, {KeyDown(XK_Escape), KeyUp(XK_Escape)}},
      {"super", {}, {KeyDown(XK_Super_L), KeyUp(XK_Super_L)}},
      {"num+", {}, {KeyDown(XK_KP_Add), KeyUp(XK_KP_Add)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto err = backend_->KeyPress(bg_, c.key, c.modifiers);
    ASSERT_FALSE(err) << err->Message();
    EXPECT_THAT(recorder_->Take(), ElementsAreArray(c.want));
    EXPECT_TRUE(heldInput().empty());
  }
  // A combination toggled down and up leaves nothing pressed.
  ASSERT_FALSE(backend_->KeyToggle(bg_, "ctrl+shift+t", {}, true));
  ASSERT_FALSE(backend_->KeyToggle(bg_, "ctrl+shift+t", {}, false));
  EXPECT_TRUE(heldInput().empty());
  EXPECT_FALSE(recorder_->KeyIsDown(recorder_->KeyCode(XK_Control_L)));
}

// Keys without a key symbol are refused with the accepted forms before anything reaches the
// server; a character the keyboard lacks cannot be held down or combined with modifiers (a
// borrowed key cannot stay pressed across calls), which says so.
TEST_F(InputTest, InvalidKeysSendNothing) {
  const std::string invalid =
      "Invalid key flag specified. A key is a name (enter, esc, tab, space, backspace, delete, up, pagedown, home, "
      "f5, ctrl, super), an X key symbol name (Return, Page_Down, F5, Left, KP_Enter), one character (a, 7, /, é), "
      "or modifiers and a key joined with + (ctrl+s, ctrl+shift+t, alt+tab).";
  for (const std::string key : {"menu", "num_clear", "nosuchkey", "\x01", "\xc2\x85", "", "a+b", "ctrl+nosuchkey",
                                "hyper+x", "ctrl+"}) {
    SCOPED_TRACE(key);
    for (bool toggle : {false, true}) {
      auto err = toggle ? backend_->KeyToggle(bg_, key, {"control"}, true) : backend_->KeyPress(bg_, key, {"shift"});
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message(), invalid);
    }
  }
  for (const auto& [key, modifiers, toggle] : {std::tuple{"é", std::vector<std::string>{"control"}, false},
                                               std::tuple{"ctrl+é", std::vector<std::string>{}, false},
                                               std::tuple{"é", std::vector<std::string>{}, true}}) {
    SCOPED_TRACE(key);
    auto err = toggle ? backend_->KeyToggle(bg_, key, modifiers, true) : backend_->KeyPress(bg_, key, modifiers);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), "no key of the current keyboard mapping carries the key symbol eacute");
  }
  EXPECT_THAT(recorder_->Take(), IsEmpty());
}

// A toggle down leaves the key pressed on the server and in the held-input record; the toggle up
// releases it with the trailing releases of its modifier names.
TEST_F(InputTest, ToggleHoldsUntilReleased) {
  const uint8_t shiftCode = recorder_->KeyCode(XK_Shift_L);
  ASSERT_FALSE(backend_->KeyToggle(bg_, "shift", {}, true));
  EXPECT_THAT(recorder_->Take(), ElementsAre(KeyDown(XK_Shift_L)));
  EXPECT_TRUE(recorder_->KeyIsDown(shiftCode));
  EXPECT_EQ(heldInput().keyCodes, std::vector<uint8_t>{shiftCode});
  ASSERT_FALSE(backend_->KeyToggle(bg_, "shift", {}, false));
  EXPECT_THAT(recorder_->Take(), ElementsAre(KeyUp(XK_Shift_L)));
  EXPECT_FALSE(recorder_->KeyIsDown(shiftCode));
  EXPECT_TRUE(heldInput().empty());

  ASSERT_FALSE(backend_->KeyToggle(bg_, "a", {"ctrl"}, true));
  EXPECT_THAT(recorder_->Take(), ElementsAre(KeyDown(XK_Control_L), KeyDown(XK_a)));
  ASSERT_FALSE(backend_->KeyToggle(bg_, "a", {"ctrl"}, false));
  EXPECT_THAT(recorder_->Take(), ElementsAre(KeyUp(XK_Control_L), KeyUp(XK_a), KeyUp(XK_Control_L)));

  // A shifted symbol gets Shift on the press and on the release alike, so nothing stays down.
  ASSERT_FALSE(backend_->KeyToggle(bg_, "@", {}, true));
  ASSERT_FALSE(backend_->KeyToggle(bg_, "@", {}, false));
  EXPECT_THAT(recorder_->Take(),
              ElementsAre(KeyDown(XK_Shift_L), KeyDown(XK_2), KeyUp(XK_Shift_L), KeyUp(XK_2)));
  EXPECT_TRUE(heldInput().empty());
}

// Clicks: press and release per click with the button held at least 5 ms; names map to buttons.
TEST_F(InputTest, ClicksSendPressReleasePairs) {
  ASSERT_FALSE(backend_->Click(bg_, "right", 2));
  auto events = recorder_->Take();
  EXPECT_THAT(events, ElementsAre(ButtonDown(3), ButtonUp(3), ButtonDown(3), ButtonUp(3)));
  if (events.size() == 4) {
    EXPECT_GE(events[1].time - events[0].time, 5u);
    EXPECT_GE(events[3].time - events[2].time, 5u);
  }
  ASSERT_FALSE(backend_->Click(bg_, "middle", 1));
  ASSERT_FALSE(backend_->Click(bg_, "center", 1));
  ASSERT_FALSE(backend_->Click(bg_, "foo", 1));
  ASSERT_FALSE(backend_->Click(bg_, "left", 0));
  EXPECT_THAT(recorder_->Take(),
              ElementsAre(ButtonDown(2), ButtonUp(2), ButtonDown(2), ButtonUp(2), ButtonDown(1), ButtonUp(1)));
}

// A button pressed by MouseButton stays down (server and record) until released.
TEST_F(InputTest, MouseButtonHoldsUntilReleased) {
  ASSERT_FALSE(backend_->MouseButton(bg_, "left", true));
  EXPECT_THAT(recorder_->Take(), ElementsAre(ButtonDown(1)));
  EXPECT_TRUE(recorder_->PointerButtonMask() & XCB_BUTTON_MASK_1);
  EXPECT_EQ(heldInput().buttons, std::vector<uint8_t>{1});
  ASSERT_FALSE(backend_->MouseButton(bg_, "left", false));
  EXPECT_THAT(recorder_->Take(), ElementsAre(ButtonUp(1)));
  EXPECT_FALSE(recorder_->PointerButtonMask() & XCB_BUTTON_MASK_1);
  EXPECT_TRUE(heldInput().empty());
}

// Scroll steps are wheel clicks: horizontal (6 right, 7 left) before vertical (4 up, 5 down).
TEST_F(InputTest, ScrollStepsPerDirection) {
  struct Case {
    const char* name;
    int64_t x, y;
    std::vector<RecordedEvent> want;
  };
  const Case cases[] = {
      {"down_three", 0, -3,
       {ButtonDown(5), ButtonUp(5), ButtonDown(5), ButtonUp(5), ButtonDown(5), ButtonUp(5)}},
      {"right_two_then_up_one", 2, 1,
       {ButtonDown(6), ButtonUp(6), ButtonDown(6), ButtonUp(6), ButtonDown(4), ButtonUp(4)}},
      {"left_one", -1, 0, {ButtonDown(7), ButtonUp(7)}},
      {"nothing", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(backend_->Scroll(bg_, c.x, c.y));
    EXPECT_THAT(recorder_->Take(), ElementsAreArray(c.want));
  }
}

// A scroll of any size ends when its context does, instead of holding the desktop for hours.
TEST_F(InputTest, HugeScrollStopsAtTheDeadline) {
  auto [ctx, cancel] = support::WithTimeout(bg_, 100ms);
  auto err = backend_->Scroll(ctx, 0, int64_t{1} << 40);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "context deadline exceeded");
  cancel();
}

// The pointer lands where Move put it, as another client reads it; coordinates past the screen or
// the protocol's range end at the screen's edge.
TEST_F(InputTest, MovePlacesThePointer) {
  ASSERT_FALSE(backend_->Move(bg_, 123, 456));
  EXPECT_EQ(pointer(), std::make_pair(123, 456));
  ASSERT_FALSE(backend_->Move(bg_, -50, int64_t{1} << 40));
  EXPECT_EQ(pointer(), std::make_pair(0, 767));
  ASSERT_FALSE(backend_->Move(bg_, 70000, 5));  // not wrapped round to 4464
  EXPECT_EQ(pointer(), std::make_pair(1023, 5));
}

// A cancelled call sends nothing at all.
TEST_F(InputTest, CancelledCallsSendNothing) {
  auto [ctx, cancel] = support::WithCancel(bg_);
  cancel();
  EXPECT_EQ(backend_->KeyPress(ctx, "a", {})->Message(), "context canceled");
  EXPECT_EQ(backend_->Click(ctx, "left", 1)->Message(), "context canceled");
  EXPECT_EQ(backend_->Move(ctx, 5, 5)->Message(), "context canceled");
  EXPECT_THAT(recorder_->Take(), IsEmpty());
  EXPECT_NE(pointer(), std::make_pair(5, 5));
}

// Everything the process holds is released at once: keys in the reverse order of their presses,
// then buttons; the record is empty afterwards and a second call sends nothing.
TEST_F(InputTest, ReleaseHeldInputReleasesEverything) {
  ASSERT_FALSE(backend_->KeyToggle(bg_, "a", {"control"}, true));
  ASSERT_FALSE(backend_->KeyToggle(bg_, "f2", {}, true));
  ASSERT_FALSE(backend_->MouseButton(bg_, "right", true));
  recorder_->Take();
  ASSERT_FALSE(releaseHeldInput());
  EXPECT_THAT(recorder_->Take(), ElementsAre(KeyUp(XK_F2), KeyUp(XK_a), KeyUp(XK_Control_L), ButtonUp(3)));
  EXPECT_FALSE(recorder_->KeyIsDown(recorder_->KeyCode(XK_Control_L)));
  EXPECT_FALSE(recorder_->PointerButtonMask() & XCB_BUTTON_MASK_3);
  EXPECT_TRUE(heldInput().empty());
  ASSERT_FALSE(releaseHeldInput());
  EXPECT_THAT(recorder_->Take(), IsEmpty());
}

// Key symbols become key codes through the mapping as it is at each event: after the y and z keys
// swap (as on a German layout), "z" is the key that now carries z, on a connection opened before.
TEST_F(InputTest, KeysFollowTheCurrentMapping) {
  const uint8_t zCode = recorder_->KeyCode(XK_z), yCode = recorder_->KeyCode(XK_y);
  ASSERT_FALSE(backend_->KeyPress(bg_, "z", {}));
  auto before = recorder_->Take();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].keyCode, zCode);

  auto swap = server_->Run({"xmodmap", "-e", "keycode " + std::to_string(zCode) + " = y Y", "-e",
                            "keycode " + std::to_string(yCode) + " = z Z"});
  ASSERT_EQ(swap.status, 0);
  ASSERT_FALSE(backend_->KeyPress(bg_, "z", {}));
  auto after = recorder_->Take();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].keyCode, yCode);
  EXPECT_EQ(after[0], KeyDown(XK_z));
}

// A server that goes away fails the next call of every kind with an error, and none of them ends
// the process; a button failure keeps its documented text and the lost connection as its cause.
TEST_F(InputTest, ALostServerFailsEveryCall) {
  ASSERT_FALSE(backend_->Move(bg_, 1, 1));
  ASSERT_FALSE(backend_->KeyToggle(bg_, "shift", {}, true));
  server_->Kill();
  auto move = backend_->Move(bg_, 2, 2);
  ASSERT_TRUE(move);
  EXPECT_TRUE(move->Is(ErrDisplayConnectionLost)) << move->Message();
  auto click = backend_->Click(bg_, "left", 1);
  ASSERT_TRUE(click);
  EXPECT_TRUE(click->Is(ErrDisplayConnectionLost)) << click->Message();
  EXPECT_TRUE(backend_->KeyPress(bg_, "a", {}));
  EXPECT_TRUE(backend_->Scroll(bg_, 0, 1));
  EXPECT_TRUE(backend_->TypeText(bg_, "a", 0));
  EXPECT_TRUE(backend_->MouseButton(bg_, "left", true));
  // What was held cannot be released any more; the record is cleared all the same.
  auto release = releaseHeldInput();
  ASSERT_TRUE(release);
  EXPECT_TRUE(release->Is(ErrDisplayConnectionLost)) << release->Message();
  EXPECT_TRUE(heldInput().empty());
}

// The text of a button event that does not reach the server: down or up, the button by number,
// the click's count; the lost connection stays recognisable as its cause.
TEST_F(InputTest, FailedButtonEventText) {
  ASSERT_FALSE(backend_->Move(bg_, 1, 1));  // the input connection is open
  server_->Kill();
  auto down = backend_->MouseButton(bg_, "right", true);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->Message(), "click down failed (right, count=1): XTestFakeButtonEvent returned false (code=1)");
  EXPECT_TRUE(down->Is(ErrDisplayConnectionLost));
}

// With no display at all, every input operation fails with an error naming the displays tried,
// the input layer's one line goes to standard error, and nothing is left in the held-input record.
TEST(InputWithoutDisplayTest, FailsNamingTheDisplay) {
  EnvGuard env;
  env.Set("DISPLAY", ":7996");
  SharedInput::Process().ResetForTesting();
  auto backend = platform::NewRobotBackend();
  const Context bg = Context::Background();
  ::testing::internal::CaptureStderr();
  auto move = backend->Move(bg, 1, 1);
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(move);
  EXPECT_TRUE(move->Is(ErrDisplayUnavailable));
  EXPECT_NE(move->Message().find("\":7996\""), std::string::npos) << move->Message();
  EXPECT_EQ(stderrText, "Could not open main display\n");
  for (const support::Status& err : {backend->Click(bg, "left", 1), backend->KeyPress(bg, "a", {"shift"}),
                                     backend->KeyToggle(bg, "a", {}, true), backend->Scroll(bg, 1, 1),
                                     backend->MouseButton(bg, "left", true), backend->TypeText(bg, "aé", 0)}) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(ErrDisplayUnavailable)) << err->Message();
  }
  EXPECT_TRUE(heldInput().empty());
}

}  // namespace
}  // namespace talvane::x11
