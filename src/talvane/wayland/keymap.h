// The keymaps of talvane's virtual keyboard: fixed modifier keys and slots that carry the symbols a text needs, compiled with libxkbcommon.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace talvane::wayland {

// An XKB key symbol (the same numbers as X key symbols).
using Keysym = uint32_t;

// What one slot key carries: its symbol, and the symbol with Shift (0: the key has one level).
struct SlotSymbols {
  Keysym base = 0;
  Keysym shifted = 0;
  bool operator==(const SlotSymbols&) const = default;
};

// The modifier keys every keymap has, at fixed XKB key codes, so a modifier held from one call to
// the next keeps its key when a later text sends another keymap.
enum class ModifierKey : uint32_t {
  kShiftL = 9, kControlL, kAltL, kSuperL, kShiftR, kControlR, kAltR, kSuperR,
};
// XKB key codes of the slots: the compositor hands evdev codes (XKB minus 8) to no device but ours.
inline constexpr uint32_t kFirstSlotCode = 17;
inline constexpr uint32_t kLastSlotCode = 255;
inline constexpr size_t kSlotCount = kLastSlotCode - kFirstSlotCode + 1;

// The XKB text of a keymap whose slot i (key code kFirstSlotCode + i) carries slots[i]. It is
// self-contained (no include of the system's XKB data), with Shift, Control, Mod1 (Alt) and Mod4
// (Super) on the fixed modifier keys. At most kSlotCount slots.
std::string keymapSource(const std::vector<SlotSymbols>& slots);

// Compiles `source` with libxkbcommon and returns the keymap as libxkbcommon writes it (the form
// a compositor hands on to its clients). Errors: "libxkbcommon rejected the keymap".
support::Result<std::string> compileKeymap(const std::string& source);

// The symbol a character is typed with: XKB's symbol for it (Latin-1 and the named legacy symbols,
// else the Unicode symbol 0x01000000 + code point). 0 when libxkbcommon has none.
Keysym keysymForCharacter(char32_t c);

}  // namespace talvane::wayland
