// The names the input layer understands: key names, one-character keys, shifted symbols, modifiers, mouse buttons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::x11 {

// An X key symbol (keysym).
using KeySym = uint32_t;

// The text of every rejected key argument.
inline constexpr std::string_view kInvalidKeyText = "Invalid key flag specified.";

// What follows kInvalidKeyText in the error of a rejected key: the forms a key argument takes.
inline constexpr std::string_view kKeyFormsHint =
    " A key is a name (enter, esc, tab, space, backspace, delete, up, pagedown, home, f5, ctrl, super), an X key "
    "symbol name (Return, Page_Down, F5, Left, KP_Enter), one character (a, 7, /, é), or modifiers and a key "
    "joined with + (ctrl+s, ctrl+shift+t, alt+tab).";

// The key symbol a key argument denotes: one byte (a letter, a digit, the blank or ASCII
// punctuation; "<" is sent as the comma key) or a name of the key name table ("enter", "f5",
// "num+"). nullopt for everything else: other single bytes, names missing from the table and the
// two names that denote no key (menu and num_clear). Names are compared exactly.
std::optional<KeySym> keySymbolOf(std::string_view key);

// The key symbol of a key argument as agents write it: what keySymbolOf gives (its table and its
// single bytes, menu and num_clear refused as there), else an alias ("return", "super", "meta",
// "win", "windows", "option", "pgup", "pgdn", "del", "ins"), else an X key symbol name, exactly
// ("Page_Down") or ignoring letter case ("page_down", as the tools lower-case keys), else a
// single character (one UTF-8 code point, "é") through its key symbol. nullopt for the rest.
std::optional<KeySym> keyArgumentSymbol(std::string_view key);

// The character a key argument stands for when it is one non-ASCII printable character ("é"),
// or an X key symbol name of such a character ("eacute"): typed the way text is when no
// modifier is held. nullopt otherwise (ASCII keys keep their key).
std::optional<char32_t> keyArgumentCharacter(std::string_view key);

// A key argument that joins modifiers and a key with "+" ("ctrl+shift+t", "alt+tab", "ctrl++",
// "ctrl+num+"), split into the modifier names, with aliases made the ones ModifierSet knows
// ("control", "super", "meta", "win", "windows" and "command" become "ctrl" and "cmd", "option"
// becomes "alt"), and the key. The key is the part after the first "+" that leaves only modifier
// names before it and is itself a key (keyArgumentSymbol); blanks around the parts are ignored.
// nullopt when `key` is no such combination.
struct KeyCombination {
  std::vector<std::string> modifiers;
  std::string key;
};
std::optional<KeyCombination> splitKeyCombination(std::string_view key);

// The unshifted partner of one of the 21 shifted symbols ("!" gives "1", "<" gives ","), or
// nullopt when `key` is not one of them.
std::optional<std::string_view> shiftedPartner(std::string_view key);

// The four modifiers, in the order in which they are pressed and released.
enum class Modifier : uint8_t { kSuper, kAlt, kControl, kShift };
inline constexpr Modifier kModifierOrder[] = {Modifier::kSuper, Modifier::kAlt, Modifier::kControl,
                                              Modifier::kShift};

// A set of modifiers; a modifier named twice counts once.
class ModifierSet {
 public:
  // The modifiers that `names` select ("shift", "lshift", "rshift", "ctrl", "lctrl", "rctrl",
  // "control", "alt", "lalt", "ralt", "cmd", "lcmd", "rcmd"); other names select nothing.
  static ModifierSet FromNames(const std::vector<std::string>& names);
  void Add(Modifier m) { bits_ |= bit(m); }
  bool Has(Modifier m) const { return (bits_ & bit(m)) != 0; }
  // The left-hand key of each modifier in the set, in press order (Super, Alt, Control, Shift).
  std::vector<KeySym> Keys() const;

 private:
  static uint8_t bit(Modifier m) { return static_cast<uint8_t>(1u << static_cast<unsigned>(m)); }
  uint8_t bits_ = 0;
};

// The X pointer button of a button name: "left" 1, "middle" and "center" 2, "right" 3, any other 1.
uint8_t buttonNumber(std::string_view name);
// How failure texts name a button: 1 "left", 2 "center", 3 "right".
std::string buttonLabel(uint8_t button);

// The key symbol X gives a Unicode character (0x01000000 plus the code point).
inline KeySym unicodeKeySymbol(char32_t c) { return 0x01000000u + static_cast<KeySym>(c); }

// A readable name of a key symbol for messages: the X name where this layer knows it
// ("Control_L", "a"), else its hexadecimal value.
std::string keySymbolName(KeySym sym);

}  // namespace talvane::x11
