// The key name table (106 names), the one-character rules, the 21 shifted symbols, modifiers and buttons.
#include "talvane/x11/key_tables.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <iterator>
#include <utility>

#include "support/utf8.h"

namespace talvane::x11 {
namespace {

// KeySym 0 marks a name that denotes no key and is rejected.
constexpr KeySym kNoKey = 0;

struct NamedKey {
  std::string_view name;
  KeySym sym;
};

// The key name table in its documented order.
constexpr NamedKey kKeyNames[] = {
    {"backspace", XK_BackSpace},
    {"delete", XK_Delete},
    {"enter", XK_Return},
    {"tab", XK_Tab},
    {"esc", XK_Escape},
    {"escape", XK_Escape},
    {"up", XK_Up},
    {"down", XK_Down},
    {"right", XK_Right},
    {"left", XK_Left},
    {"home", XK_Home},
    {"end", XK_End},
    {"pageup", XK_Prior},
    {"pagedown", XK_Next},
    {"f1", XK_F1},
    {"f2", XK_F2},
    {"f3", XK_F3},
    {"f4", XK_F4},
    {"f5", XK_F5},
    {"f6", XK_F6},
    {"f7", XK_F7},
    {"f8", XK_F8},
    {"f9", XK_F9},
    {"f10", XK_F10},
    {"f11", XK_F11},
    {"f12", XK_F12},
    {"f13", XK_F13},
    {"f14", XK_F14},
    {"f15", XK_F15},
    {"f16", XK_F16},
    {"f17", XK_F17},
    {"f18", XK_F18},
    {"f19", XK_F19},
    {"f20", XK_F20},
    {"f21", XK_F21},
    {"f22", XK_F22},
    {"f23", XK_F23},
    {"f24", XK_F24},
    {"cmd", XK_Super_L},
    {"lcmd", XK_Super_L},
    {"rcmd", XK_Super_R},
    {"command", XK_Super_L},
    {"alt", XK_Alt_L},
    {"lalt", XK_Alt_L},
    {"ralt", XK_Alt_R},
    {"ctrl", XK_Control_L},
    {"lctrl", XK_Control_L},
    {"rctrl", XK_Control_R},
    {"control", XK_Control_L},
    {"shift", XK_Shift_L},
    {"lshift", XK_Shift_L},
    {"rshift", XK_Shift_R},
    {"right_shift", XK_Shift_R},
    {"capslock", XK_Caps_Lock},
    {"space", XK_space},
    {"print", XK_Print},
    {"printscreen", XK_Print},
    {"insert", XK_Insert},
    {"menu", kNoKey},
    {"audio_mute", XF86XK_AudioMute},
    {"audio_vol_down", XF86XK_AudioLowerVolume},
    {"audio_vol_up", XF86XK_AudioRaiseVolume},
    {"audio_play", XF86XK_AudioPlay},
    {"audio_stop", XF86XK_AudioStop},
    {"audio_pause", XF86XK_AudioPause},
    {"audio_prev", XF86XK_AudioPrev},
    {"audio_next", XF86XK_AudioNext},
    {"audio_rewind", XF86XK_AudioRewind},
    {"audio_forward", XF86XK_AudioForward},
    {"audio_repeat", XF86XK_AudioRepeat},
    {"audio_random", XF86XK_AudioRandomPlay},
    {"num0", XK_KP_0},
    {"num1", XK_KP_1},
    {"num2", XK_KP_2},
    {"num3", XK_KP_3},
    {"num4", XK_KP_4},
    {"num5", XK_KP_5},
    {"num6", XK_KP_6},
    {"num7", XK_KP_7},
    {"num8", XK_KP_8},
    {"num9", XK_KP_9},
    {"num_lock", XK_Num_Lock},
    {"numpad_0", XK_KP_0},
    {"numpad_1", XK_KP_1},
    {"numpad_2", XK_KP_2},
    {"numpad_3", XK_KP_3},
    {"numpad_4", XK_KP_4},
    {"numpad_5", XK_KP_5},
    {"numpad_6", XK_KP_6},
    {"numpad_7", XK_KP_7},
    {"numpad_8", XK_KP_8},
    {"numpad_9", XK_KP_9},
    {"numpad_lock", XK_Num_Lock},
    {"num.", XK_KP_Decimal},
    {"num+", XK_KP_Add},
    {"num-", XK_KP_Subtract},
    {"num*", XK_KP_Multiply},
    {"num/", XK_KP_Divide},
    {"num_clear", kNoKey},
    {"num_enter", XK_KP_Enter},
    {"num_equal", XK_KP_Equal},
    {"lights_mon_up", XF86XK_MonBrightnessUp},
    {"lights_mon_down", XF86XK_MonBrightnessDown},
    {"lights_kbd_toggle", XF86XK_KbdLightOnOff},
    {"lights_kbd_up", XF86XK_KbdBrightnessUp},
    {"lights_kbd_down", XF86XK_KbdBrightnessDown},
};
static_assert(std::size(kKeyNames) == 106, "the key name table has 106 names");

// Names agents use that are neither in the table nor X key symbol names.
constexpr NamedKey kKeyAliases[] = {
    {"return", XK_Return}, {"super", XK_Super_L}, {"meta", XK_Super_L},  {"win", XK_Super_L},
    {"windows", XK_Super_L}, {"option", XK_Alt_L}, {"pgup", XK_Prior}, {"pgdn", XK_Next},
    {"del", XK_Delete},    {"ins", XK_Insert},
};

// Modifier names a combination may use, and the name ModifierSet knows each by.
constexpr std::pair<std::string_view, std::string_view> kCombinationModifiers[] = {
    {"shift", "shift"},  {"lshift", "lshift"}, {"rshift", "rshift"}, {"ctrl", "ctrl"},       {"control", "ctrl"},
    {"lctrl", "lctrl"},  {"rctrl", "rctrl"},   {"alt", "alt"},       {"lalt", "lalt"},       {"ralt", "ralt"},
    {"option", "alt"},   {"cmd", "cmd"},       {"lcmd", "lcmd"},     {"rcmd", "rcmd"},       {"command", "cmd"},
    {"super", "cmd"},    {"meta", "cmd"},      {"win", "cmd"},       {"windows", "cmd"},
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> combinationModifier(std::string_view name) {
  std::string lower(trimBlanks(name));
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const auto& [given, known] : kCombinationModifiers) {
    if (given == lower) return known;
  }
  return std::nullopt;
}

// The one character `key` is, when it is exactly one valid UTF-8 code point past ASCII.
std::optional<char32_t> singleCharacter(std::string_view key) {
  if (key.empty() || static_cast<unsigned char>(key[0]) < 0x80) return std::nullopt;
  const support::DecodedRune rune = support::DecodeRune(key, 0);
  if (!rune.valid || rune.size != key.size()) return std::nullopt;
  return rune.rune;
}

// Characters typed through the text route: printable ones, not C1 controls.
bool typableCharacter(char32_t c) { return c >= 0xA0 && support::IsPrintRune(c); }

// Shifted symbol first, unshifted partner second.
constexpr std::pair<char, std::string_view> kShiftedSymbols[] = {
    {'~', "`"}, {'!', "1"}, {'@', "2"}, {'#', "3"}, {'$', "4"}, {'%', "5"}, {'^', "6"},
    {'&', "7"}, {'*', "8"}, {'(', "9"}, {')', "0"}, {'_', "-"}, {'+', "="}, {'{', "["},
    {'}', "]"}, {'|', "\\"}, {':', ";"}, {'"', "'"}, {'<', ","}, {'>', "."}, {'?', "/"},
};
static_assert(std::size(kShiftedSymbols) == 21, "21 shifted symbols");

// Names of the key symbols that messages and tests meet most.
struct SymbolName {
  KeySym sym;
  const char* name;
};
constexpr SymbolName kSymbolNames[] = {
    {XK_Shift_L, "Shift_L"},     {XK_Shift_R, "Shift_R"},     {XK_Control_L, "Control_L"},
    {XK_Control_R, "Control_R"}, {XK_Alt_L, "Alt_L"},         {XK_Alt_R, "Alt_R"},
    {XK_Super_L, "Super_L"},     {XK_Super_R, "Super_R"},     {XK_Return, "Return"},
    {XK_Tab, "Tab"},             {XK_BackSpace, "BackSpace"}, {XK_Escape, "Escape"},
    {XK_Delete, "Delete"},       {XK_space, "space"},         {XK_Caps_Lock, "Caps_Lock"},
};

}  // namespace

std::optional<KeySym> keySymbolOf(std::string_view key) {
  if (key.size() == 1) {
    const auto c = static_cast<unsigned char>(key[0]);
    // Letters, digits, the blank and ASCII punctuation: Latin-1 key symbols equal the
    // character's code. "<" has no key of its own on the reference layout; it is the shifted comma.
    if (c == '<') return XK_comma;
    if (c >= 0x20 && c <= 0x7e) return KeySym{c};
    return std::nullopt;
  }
  for (const auto& entry : kKeyNames) {
    if (entry.name == key) {
      if (entry.sym == kNoKey) return std::nullopt;
      return entry.sym;
    }
  }
  return std::nullopt;
}

std::optional<KeySym> keyArgumentSymbol(std::string_view key) {
  if (key.size() == 1) return keySymbolOf(key);
  for (const auto& entry : kKeyNames) {
    if (entry.name == key) return entry.sym == kNoKey ? std::nullopt : std::optional<KeySym>(entry.sym);
  }
  for (const auto& entry : kKeyAliases) {
    if (entry.name == key) return entry.sym;
  }
  if (auto c = singleCharacter(key)) {
    if (!typableCharacter(*c)) return std::nullopt;
    const xkb_keysym_t sym = xkb_utf32_to_keysym(*c);
    if (sym == XKB_KEY_NoSymbol) return std::nullopt;
    return KeySym{sym};
  }
  if (key.empty() || key.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string name(key);
  xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
  if (sym == XKB_KEY_NoSymbol) sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
  if (sym == XKB_KEY_NoSymbol) return std::nullopt;
  return KeySym{sym};
}

std::optional<char32_t> keyArgumentCharacter(std::string_view key) {
  if (auto c = singleCharacter(key)) {
    if (typableCharacter(*c)) return c;
    return std::nullopt;
  }
  if (key.size() <= 1) return std::nullopt;
  auto sym = keyArgumentSymbol(key);
  if (!sym) return std::nullopt;
  const char32_t c = xkb_keysym_to_utf32(*sym);
  if (!typableCharacter(c)) return std::nullopt;
  return c;
}

std::optional<KeyCombination> splitKeyCombination(std::string_view key) {
  for (size_t plus = key.find('+'); plus != std::string_view::npos; plus = key.find('+', plus + 1)) {
    const std::string_view keyPart = trimBlanks(key.substr(plus + 1));
    if (keyPart.empty() || !keyArgumentSymbol(keyPart)) continue;
    KeyCombination combination;
    bool allModifiers = true;
    std::string_view rest = key.substr(0, plus);
    for (;;) {
      const size_t next = rest.find('+');
      auto modifier = combinationModifier(rest.substr(0, next));
      if (!modifier) {
        allModifiers = false;
        break;
      }
      combination.modifiers.emplace_back(*modifier);
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
    if (!allModifiers) continue;
    combination.key = std::string(keyPart);
    return combination;
  }
  return std::nullopt;
}

std::optional<std::string_view> shiftedPartner(std::string_view key) {
  if (key.size() != 1) return std::nullopt;
  for (const auto& [shifted, partner] : kShiftedSymbols) {
    if (shifted == key[0]) return partner;
  }
  return std::nullopt;
}

ModifierSet ModifierSet::FromNames(const std::vector<std::string>& names) {
  ModifierSet set;
  for (const std::string& n : names) {
    if (n == "shift" || n == "lshift" || n == "rshift") {
      set.Add(Modifier::kShift);
    } else if (n == "ctrl" || n == "lctrl" || n == "rctrl" || n == "control") {
      set.Add(Modifier::kControl);
    } else if (n == "alt" || n == "lalt" || n == "ralt") {
      set.Add(Modifier::kAlt);
    } else if (n == "cmd" || n == "lcmd" || n == "rcmd") {
      set.Add(Modifier::kSuper);
    }
  }
  return set;
}

std::vector<KeySym> ModifierSet::Keys() const {
  std::vector<KeySym> keys;
  for (Modifier m : kModifierOrder) {
    if (!Has(m)) continue;
    switch (m) {
      case Modifier::kSuper: keys.push_back(XK_Super_L); break;
      case Modifier::kAlt: keys.push_back(XK_Alt_L); break;
      case Modifier::kControl: keys.push_back(XK_Control_L); break;
      case Modifier::kShift: keys.push_back(XK_Shift_L); break;
    }
  }
  return keys;
}

uint8_t buttonNumber(std::string_view name) {
  if (name == "middle" || name == "center") return 2;
  if (name == "right") return 3;
  return 1;
}

std::string buttonLabel(uint8_t button) {
  switch (button) {
    case 1: return "left";
    case 2: return "center";
    case 3: return "right";
    default: return "button " + std::to_string(button);
  }
}

std::string keySymbolName(KeySym sym) {
  for (const auto& entry : kSymbolNames) {
    if (entry.sym == sym) return entry.name;
  }
  if (sym > 0x20 && sym < 0x7f) return std::string(1, static_cast<char>(sym));
  char name[64];
  if (xkb_keysym_get_name(sym, name, sizeof name) > 0 && name[0] != '0') return name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(sym));
  return hex;
}

}  // namespace talvane::x11
