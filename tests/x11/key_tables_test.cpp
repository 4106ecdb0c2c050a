// Tests the input layer's name tables: every documented key name, the one-character rules, shifted symbols, modifiers and buttons.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "talvane/x11/key_tables.h"

namespace talvane::x11 {
namespace {

// The 106 documented key names in their documented order; all but menu and num_clear denote a key.
TEST(KeyTablesTest, EveryDocumentedNameIsKnown) {
  std::vector<std::string> names = {"backspace", "delete", "enter", "tab", "esc", "escape", "up", "down", "right",
                                    "left", "home", "end", "pageup", "pagedown"};
  for (int i = 1; i <= 24; ++i) names.push_back("f" + std::to_string(i));
  for (const char* n : {"cmd", "lcmd", "rcmd", "command", "alt", "lalt", "ralt", "ctrl", "lctrl", "rctrl", "control",
                        "shift", "lshift", "rshift", "right_shift", "capslock", "space", "print", "printscreen",
                        "insert", "audio_mute", "audio_vol_down", "audio_vol_up", "audio_play", "audio_stop",
                        "audio_pause", "audio_prev", "audio_next", "audio_rewind", "audio_forward", "audio_repeat",
                        "audio_random"}) {
    names.push_back(n);
  }
  for (int i = 0; i <= 9; ++i) names.push_back("num" + std::to_string(i));
  names.push_back("num_lock");
  for (int i = 0; i <= 9; ++i) names.push_back("numpad_" + std::to_string(i));
  for (const char* n : {"numpad_lock", "num.", "num+", "num-", "num*", "num/", "num_enter", "num_equal",
                        "lights_mon_up", "lights_mon_down", "lights_kbd_toggle", "lights_kbd_up", "lights_kbd_down"}) {
    names.push_back(n);
  }
  ASSERT_EQ(names.size(), 104u);
  for (const auto& name : names) EXPECT_TRUE(keySymbolOf(name).has_value()) << name;
  EXPECT_FALSE(keySymbolOf("menu"));
  EXPECT_FALSE(keySymbolOf("num_clear"));

  struct Case {
    const char* name;
    KeySym want;
  };
  const Case cases[] = {
      {"enter", XK_Return},      {"pageup", XK_Prior},        {"pagedown", XK_Next},
      {"f24", XK_F24},           {"rcmd", XK_Super_R},        {"command", XK_Super_L},
      {"rctrl", XK_Control_R},   {"right_shift", XK_Shift_R}, {"printscreen", XK_Print},
      {"numpad_7", XK_KP_7},     {"num.", XK_KP_Decimal},     {"num_equal", XK_KP_Equal},
      {"audio_random", XF86XK_AudioRandomPlay}, {"lights_kbd_toggle", XF86XK_KbdLightOnOff},
  };
  for (const auto& c : cases) EXPECT_EQ(keySymbolOf(c.name), c.want) << c.name;
}

// One byte: letters, digits, the blank and ASCII punctuation are their own key symbols, "<" is the
// comma; control bytes, DEL, bytes past ASCII, unknown and upper-case names are refused.
TEST(KeyTablesTest, OneCharacterKeys) {
  EXPECT_EQ(keySymbolOf("a"), XK_a);
  EXPECT_EQ(keySymbolOf("Z"), XK_Z);
  EXPECT_EQ(keySymbolOf("0"), XK_0);
  EXPECT_EQ(keySymbolOf(" "), XK_space);
  EXPECT_EQ(keySymbolOf("~"), XK_asciitilde);
  EXPECT_EQ(keySymbolOf("<"), XK_comma);
  for (const std::string& bad : {std::string("\t"), std::string(1, '\0'), std::string("\x7f"), std::string("\xe9"),
                                std::string(""), std::string("Enter"), std::string("f25"), std::string("é")}) {
    EXPECT_FALSE(keySymbolOf(bad)) << bad;
  }
}

// The 21 shifted symbols and their partners; other keys have none.
TEST(KeyTablesTest, ShiftedSymbols) {
  const std::string shifted = "~!@#$%^&*()_+{}|:\"<>?";
  const std::string partners = "`1234567890-=[]\\;',./";
  ASSERT_EQ(shifted.size(), 21u);
  for (size_t i = 0; i < shifted.size(); ++i) {
    EXPECT_EQ(shiftedPartner(shifted.substr(i, 1)), partners.substr(i, 1)) << shifted[i];
  }
  for (const char* other : {"a", "1", "A", "-", "shift", ""}) EXPECT_FALSE(shiftedPartner(other)) << other;
}

// Modifier names select the four left-hand keys, pressed in the order Super, Alt, Control, Shift;
// buttons map by name with the left button for anything else.
TEST(KeyTablesTest, ModifiersAndButtons) {
  EXPECT_EQ(ModifierSet::FromNames({"rshift", "rctrl", "ralt", "rcmd", "control", "none", "meta"}).Keys(),
            (std::vector<KeySym>{XK_Super_L, XK_Alt_L, XK_Control_L, XK_Shift_L}));
  EXPECT_TRUE(ModifierSet::FromNames({"none", "meta", "Shift"}).Keys().empty());
  EXPECT_EQ(buttonNumber("left"), 1);
  EXPECT_EQ(buttonNumber("middle"), 2);
  EXPECT_EQ(buttonNumber("center"), 2);
  EXPECT_EQ(buttonNumber("right"), 3);
  EXPECT_EQ(buttonNumber("Right"), 1);
  EXPECT_EQ(buttonLabel(2), "center");
}

// Key arguments as agents write them: the table and single bytes as before (menu stays refused),
// aliases, X key symbol names in their own case or lower-cased, and one non-ASCII character;
// anything else is refused.
TEST(KeyTablesTest, KeyArgumentsAgentsWrite) {
  struct Case {
    const char* key;
    std::optional<KeySym> want;
  };
  const Case cases[] = {
      {"enter", XK_Return},      {"a", XK_a},                {"<", XK_comma},         {"return", XK_Return},
      {"Return", XK_Return},     {"esc", XK_Escape},         {"super", XK_Super_L},   {"meta", XK_Super_L},
      {"win", XK_Super_L},       {"cmd", XK_Super_L},        {"option", XK_Alt_L},    {"pgdn", XK_Next},
      {"pgup", XK_Prior},        {"del", XK_Delete},         {"Page_Down", XK_Next},  {"page_down", XK_Next},
      {"F5", XK_F5},             {"f25", XK_F25},            {"Left", XK_Left},       {"kp_enter", XK_KP_Enter},
      {"BackSpace", XK_BackSpace}, {"é", XK_eacute},         {"É", XK_Eacute},        {"ж", XK_Cyrillic_zhe},
      {"€", XK_EuroSign},        {"menu", std::nullopt},     {"num_clear", std::nullopt}, {"nosuchkey", std::nullopt},
      {"ctrl+a", std::nullopt},  {"", std::nullopt},         {"\x01", std::nullopt}, {"\xc2\x85", std::nullopt},
      {"\xe9", std::nullopt},    {"éé", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keyArgumentSymbol(c.key), c.want) << c.key;

  // Only a lone non-ASCII character, or the name of one, goes the way of typed text.
  EXPECT_EQ(keyArgumentCharacter("é"), U'é');
  EXPECT_EQ(keyArgumentCharacter("eacute"), U'é');
  EXPECT_EQ(keyArgumentCharacter("ж"), U'ж');
  for (const char* other : {"a", "enter", "Return", "minus", "kp_1", "\xc2\x85", "nosuchkey"}) {
    EXPECT_FALSE(keyArgumentCharacter(other)) << other;
  }
}

// "+" joins modifiers (aliases made the names ModifierSet knows) and one key; a "+" that is the
// key, or part of its name, stays with the key; a part that is no modifier refuses the whole.
TEST(KeyTablesTest, Combinations) {
  struct Case {
    const char* key;
    std::vector<std::string> modifiers;
    std::string rest;
  };
  const Case cases[] = {
      {"ctrl+s", {"ctrl"}, "s"},
      {"ctrl+shift+t", {"ctrl", "shift"}, "t"},
      {"Control+Alt+Delete", {"ctrl", "alt"}, "Delete"},
      {"super+meta+win+command+option+l", {"cmd", "cmd", "cmd", "cmd", "alt"}, "l"},
      {"alt+Tab", {"alt"}, "Tab"},
      {"ctrl++", {"ctrl"}, "+"},
      {"ctrl+num+", {"ctrl"}, "num+"},
      {"ctrl + shift + t", {"ctrl", "shift"}, "t"},
      {"cmd+é", {"cmd"}, "é"},
      {"ctrl+shift", {"ctrl"}, "shift"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto split = splitKeyCombination(c.key);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->modifiers, c.modifiers);
    EXPECT_EQ(split->key, c.rest);
  }
  for (const char* bad : {"ctrl+", "+a", "a+b", "hyper+x", "ctrl+nosuchkey", "ctrl++a", "s", "ctrl"}) {
    EXPECT_FALSE(splitKeyCombination(bad)) << bad;
  }
}

}  // namespace
}  // namespace talvane::x11
