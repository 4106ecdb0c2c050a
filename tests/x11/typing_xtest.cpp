// Tests typing against a private Xvfb: key events, refusals and cancellation, and exact bytes in a real xterm under Caps Lock, a second group, German AltGr and a busy machine, with the keyboard given back.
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

#include "app/test_env.h"
#include "support/context.h"
#include "talvane/platform/robot_backend.h"
#include "talvane/x11/borrowed_keys.h"
#include "talvane/x11/display.h"
#include "talvane/x11/held_input.h"
#include "talvane/x11/xkb_protocol.h"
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

// The keyboard as another client sees it: every row of the core mapping, the locks, and the
// number of groups XKB counts (which decides where a group switch wraps).
struct KeyboardLook {
  std::string rows;  // xmodmap -pke
  uint8_t lockedMods = 0;
  uint8_t lockedGroup = 0;
  uint8_t groups = 0;
  bool operator==(const KeyboardLook&) const = default;
};

void PrintTo(const KeyboardLook& look, std::ostream* os) {
  *os << "locked mods " << int(look.lockedMods) << ", locked group " << int(look.lockedGroup) << ", "
      << int(look.groups) << " groups, " << look.rows.size() << " bytes of rows";
}

// A connection of the test's own with XKB in use, for looking at and setting the locks.
class XkbClient {
 public:
  explicit XkbClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    free(xcb_xkb_use_extension_reply(c_, xcb_xkb_use_extension(c_, 1, 0), nullptr));
  }
  ~XkbClient() { xcb_disconnect(c_); }
  std::pair<uint8_t, uint8_t> Locks() {
    auto* s = xcb_xkb_get_state_reply(c_, xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (!s) return {0xff, 0xff};
    std::pair<uint8_t, uint8_t> locks{s->lockedMods, s->lockedGroup};
    free(s);
    return locks;
  }
  uint8_t Groups() {
    auto* c = xcb_xkb_get_controls_reply(c_, xcb_xkb_get_controls(c_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (!c) return 0xff;
    const uint8_t groups = c->numGroups;
    free(c);
    return groups;
  }
  void LockGroup(uint8_t group) {
    free(xcb_request_check(c_, xcb_xkb_latch_lock_state_checked(c_, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0)));
  }

 private:
  xcb_connection_t* c_;
};

class TypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XServer::Start();
    ASSERT_TRUE(server_);
    env_.Set("DISPLAY", server_->display());
    SharedInput::Process().ResetForTesting();
    (void)HeldInputRecord::Process().TakeAll();
    (void)BorrowedKeysRecord::Process().TakeAll();
    recorder_ = InputRecorder::Start(server_->display());
    ASSERT_TRUE(recorder_);
    backend_ = platform::NewRobotBackend();
  }
  void TearDown() override {
    // A give-back still pending goes to this server, not to the next test's.
    (void)releaseHeldInput();
    SharedInput::Process().ResetForTesting();
  }

  KeyboardLook look() {
    XkbClient xkb(server_->display());
    auto [mods, group] = xkb.Locks();
    return {server_->Run({"xmodmap", "-pke"}).out, mods, group, xkb.Groups()};
  }

  // The keyboard once it looks like `want` or 3 s passed: borrowed key codes go back a moment
  // after the text, not before it returns.
  KeyboardLook lookOnceGivenBack(const KeyboardLook& want) {
    KeyboardLook now = look();
    for (int i = 0; i < 60 && !(now == want); ++i) {
      std::this_thread::sleep_for(50ms);
      now = look();
    }
    return now;
  }

  // Starts an xterm whose shell writes every line it receives to a file, and gives it the focus.
  void startXterm() {
    file_ = scratch_ / "typed.txt";
    server_->StartClient({"xterm", "-geometry", "80x10+0+0", "-e", "sh", "-c", "stty -echo; cat > " + file_},
                         {"LC_ALL=C.UTF-8"});
    auto found = server_->Run({"xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"});
    ASSERT_EQ(found.status, 0);
    for (int i = 0; i < 250 && !std::filesystem::exists(file_); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(file_));
    // Without a window manager the focus follows the pointer.
    ASSERT_FALSE(backend_->Move(bg_, 100, 60));
  }

  // Starts the Qt 5 receiver, which writes what its text field holds to a file after every
  // change, and gives it the focus.
  void startQtReceiver() {
    file_ = scratch_ / "qt.txt";
    server_->StartClient({"/usr/bin/python3", TALVANE_QT_RECEIVER, file_}, {"LC_ALL=C.UTF-8", "QT_IM_MODULE="});
    auto found = server_->Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "talvane-qt-receiver"});
    ASSERT_EQ(found.status, 0);
    for (int i = 0; i < 250 && !std::filesystem::exists(file_); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(file_));
    ASSERT_FALSE(backend_->Move(bg_, 100, 60));
  }

  // What the xterm's program has received, once it holds at least `bytes` bytes (or 10 s passed).
  std::string received(size_t bytes) {
    std::string content;
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(file_, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      content = s.str();
      if (content.size() >= bytes) break;
      std::this_thread::sleep_for(20ms);
    }
    return content;
  }

  EnvGuard env_;
  ScratchDir scratch_;
  std::string file_;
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

// A character the layout lacks goes through a key code that carries no symbol, which has none
// again afterwards; a key with a symbol of its own is never borrowed, and the mapping is whole.
TEST_F(TypingTest, NonAsciiBorrowsFreeKeyCodesAndGivesThemBack) {
  const KeyboardLook before = look();
  ASSERT_FALSE(backend_->TypeText(bg_, "é😀\xffω", 0));
  EXPECT_EQ(lookOnceGivenBack(before), before);
  auto events = recorder_->Take();
  ASSERT_EQ(events.size(), 8u);
  for (const auto& e : events) {
    EXPECT_EQ(recorder_->KeySymbol(e.keyCode), 0u) << "key code " << int(e.keyCode) << " had a symbol";
  }
  EXPECT_TRUE(heldInput().empty());
  EXPECT_TRUE(BorrowedKeysRecord::Process().Snapshot().empty());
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
// character being typed is finished, so no key stays down, and the borrowed key codes, the
// lifted Caps Lock and the group locked for Latin letters on a Russian group are given back.
TEST_F(TypingTest, CancellationStopsBetweenCharactersAndGivesTheKeyboardBack) {
  ASSERT_EQ(server_->Run({"setxkbmap", "-layout", "us,ru"}).status, 0);
  XkbClient(server_->display()).LockGroup(1);
  ASSERT_EQ(server_->Run({"xdotool", "key", "Caps_Lock"}).status, 0);
  const KeyboardLook before = look();
  ASSERT_EQ(before.lockedMods & XCB_MOD_MASK_LOCK, XCB_MOD_MASK_LOCK);
  ASSERT_EQ(before.lockedGroup, 1);
  recorder_->Take();
  auto [ctx, cancel] = support::WithCancel(bg_);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(250ms);
    cancel();
  });
  auto err = backend_->TypeText(ctx, "aéiöuωяßabcdefghijklmnopqrstuvwxyz", 100);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "context canceled");
  auto events = recorder_->Take();
  EXPECT_GE(events.size(), 2u);
  EXPECT_LT(events.size(), 68u);
  EXPECT_TRUE(heldInput().empty());
  EXPECT_EQ(lookOnceGivenBack(before), before);
}

// Text typed into a real terminal arrives byte for byte, whatever the keyboard's state, and the
// keyboard (every row, the locked modifiers and group) is the same before and after.
TEST_F(TypingTest, ExactBytesInAnXtermInEveryKeyboardState) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;  // commands run before the xterm starts
    int lockGroup;                                // -1: leave the group alone
    std::string text;
  };
  const std::string mixed = "Hello World, MiXeD cAsE 123 !@# [x] {y} é É ω Ω 日本 😀\n";
  // 100 distinct characters the layout lacks: more than the borrowed slots (four per free key
  // code, 76 on Xvfb), so some are reassigned within the text.
  std::string manyDistinct;
  for (char32_t c = 0x4e00; c < 0x4e00 + 100; ++c) {
    manyDistinct += static_cast<char>(0xe0 | (c >> 12));
    manyDistinct += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    manyDistinct += static_cast<char>(0x80 | (c & 0x3f));
  }
  const Case cases[] = {
      {"ascii_and_unicode", {}, -1,
       "The quick brown fox, jumps over: the lazy dog! (1+2=3) <c> ~`@#$%^&*_|\\;'\"?/.\tTab\r\n"
       "Grüße, café – naïve ✓ Ωμέγα 日本語 ÉÀÇ 😀\n"},
      {"caps_lock_on", {{"xdotool", "key", "Caps_Lock"}}, -1, mixed},
      {"second_group_locked", {{"setxkbmap", "-layout", "us,ru"}}, 1, mixed + "Привет, мир\n"},
      {"german_altgr", {{"setxkbmap", "-layout", "de"}}, -1, "@ { [ \\ | ~ ] } € µ ² ³ äöü ß ÄÖÜ qwertz\n"},
      {"more_characters_than_slots", {}, -1, manyDistinct + "\n" + manyDistinct + "\n"},
      // Shift held down by someone else: a borrowed character is a one-level key, which no
      // modifier changes.
      {"shift_held", {{"xdotool", "keydown", "Shift_L"}}, -1, "é ω ñ ß 日本 😀 é ω ñ ß 日本 😀\n"},
      // Four groups of its own, the third locked: slots and layout keys share the group numbers.
      {"four_groups_third_locked", {{"setxkbmap", "-layout", "us,ru,de,gr"}}, 2,
       "Straße, Привет, Ωμέγα, yz YZ @ 日本語 😀 ñ\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& command : c.setup) ASSERT_EQ(server_->Run(command).status, 0);
    if (c.lockGroup >= 0) XkbClient(server_->display()).LockGroup(static_cast<uint8_t>(c.lockGroup));
    const KeyboardLook before = look();
    if (c.lockGroup >= 0) {
      ASSERT_EQ(before.lockedGroup, c.lockGroup);
    }
    startXterm();
    ASSERT_FALSE(backend_->TypeText(bg_, c.text, 0));
    std::string want = c.text;
    for (size_t at; (at = want.find("\r\n")) != std::string::npos;) want.erase(at, 1);
    EXPECT_EQ(received(want.size()), want);
    EXPECT_EQ(lookOnceGivenBack(before), before);
    TearDown();
  }
}

// A Qt application takes up a changed keymap with the group it tracks from the server's state
// notices: it holds exactly the text, in every keyboard state, also when the text has more
// distinct characters than there are slots, so slots get other characters while it types.
TEST_F(TypingTest, ExactTextInAQtApplication) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    int lockGroup;
  };
  // 120 distinct CJK characters (more than the 76 slots of Xvfb's free key codes), Latin letters
  // and accented ones around them.
  std::string text = "Qt typing é ü ñ: ";
  for (char32_t c = 0x4e00; c < 0x4e00 + 120; ++c) {
    text += static_cast<char>(0xe0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (c & 0x3f));
  }
  text += " done";
  const Case cases[] = {
      {"us", {}, -1},
      {"second_group_locked", {{"setxkbmap", "-layout", "us,ru"}}, 1},
      {"caps_lock_on", {{"xdotool", "key", "Caps_Lock"}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& command : c.setup) ASSERT_EQ(server_->Run(command).status, 0);
    if (c.lockGroup >= 0) XkbClient(server_->display()).LockGroup(static_cast<uint8_t>(c.lockGroup));
    const KeyboardLook before = look();
    startQtReceiver();
    ASSERT_FALSE(backend_->TypeText(bg_, text, 0));
    EXPECT_EQ(received(text.size()), text);
    EXPECT_EQ(lookOnceGivenBack(before), before);
    TearDown();
  }
}

// On a machine whose cores are all busy with background work, long lines of accented, Greek,
// CJK and emoji text typed one after another at interval 0 arrive exactly. Within a text the map
// of the slots in use does not change and every event carries its group, so the client's lag does
// not matter there; a slot given back, or given another character, a second after its last use
// does change what a client that has not read its events yet looks up. The hogs run at the lowest
// priority: with them at nice 0 and five more such processes on two cores the xterm fell that
// far behind in 1 of 5 runs.
TEST_F(TypingTest, ExactBytesOnABusyMachine) {
  const unsigned hogs = std::max(2u, std::thread::hardware_concurrency()) + 1;
  for (unsigned i = 0; i < hogs; ++i) server_->StartClient({"nice", "-n", "19", "sh", "-c", "while :; do :; done"});
  const KeyboardLook before = look();
  startXterm();
  const std::string line = "àéîõü ÀÉÎÕÜ ñç ßø αβγδεζηθ ΩΨΦ 日本語の文字 中文字符 한국어 😀🎉🚀 ✓→€\n";
  // Texts one after another reuse the slots the one before left; the third needs more than are
  // left, so slots the first ones used are given other characters.
  const std::string others = "ÆØÅ æøå ŁŃŚŹŻ łńśźż ĞŞİ ğş 一二三四五六七八九十 ☀☁☂☃\n";
  const std::string more = "百千万円年月日時分秒 上下左右前後内外 東西南北\n";
  std::string want;
  for (const std::string* text : {&line, &line, &others, &more, &line}) {
    ASSERT_FALSE(backend_->TypeText(bg_, *text, 0));
    want += *text;
  }
  EXPECT_EQ(received(want.size()), want);
  EXPECT_EQ(lookOnceGivenBack(before), before);
}

// The keyboard is kept between calls and followed when it changes: another layout set between
// two texts, a key_press after it, Caps Lock locked between two texts.
TEST_F(TypingTest, KeyboardChangesBetweenCallsAreFollowed) {
  ASSERT_FALSE(backend_->TypeText(bg_, "z", 0));
  EXPECT_THAT(recorder_->Take(), ElementsAre(KeyDown(XK_z), KeyUp(XK_z)));
  ASSERT_EQ(server_->Run({"setxkbmap", "-layout", "de"}).status, 0);
  recorder_->Take();
  ASSERT_FALSE(backend_->TypeText(bg_, "z", 0));
  EXPECT_THAT(recorder_->Take(), ElementsAre(KeyDown(XK_z), KeyUp(XK_z)));
  ASSERT_FALSE(backend_->KeyPress(bg_, "y", {}));
  EXPECT_THAT(recorder_->Take(), ElementsAre(KeyDown(XK_y), KeyUp(XK_y)));
  ASSERT_EQ(server_->Run({"xdotool", "key", "Caps_Lock"}).status, 0);
  recorder_->Take();
  ASSERT_FALSE(backend_->TypeText(bg_, "a", 0));
  EXPECT_THAT(recorder_->Take(),
              ElementsAre(KeyDown(XK_Shift_L), KeyDown(XK_a), KeyUp(XK_Shift_L), KeyUp(XK_a)));
}

// On a Cyrillic group Latin letters keep their own keys: key_press finds the key in the other
// group, so a shortcut keeps its key, and type_text locks the Latin group for them instead of
// borrowing key codes.
TEST_F(TypingTest, LatinOnACyrillicGroupUsesTheLatinKeys) {
  ASSERT_EQ(server_->Run({"setxkbmap", "-layout", "us,ru"}).status, 0);
  XkbClient(server_->display()).LockGroup(1);
  const uint8_t aCode = recorder_->KeyCode(XK_a), bCode = recorder_->KeyCode(XK_b);
  recorder_->Take();
  ASSERT_FALSE(backend_->KeyPress(bg_, "a", {"control"}));
  auto events = recorder_->Take();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].keyCode, aCode);
  ASSERT_FALSE(backend_->TypeText(bg_, "ab", 0));
  events = recorder_->Take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].keyCode, aCode);
  EXPECT_EQ(events[2].keyCode, bCode);
  EXPECT_EQ(XkbClient(server_->display()).Locks().second, 1);
}

}  // namespace
}  // namespace talvane::x11
