// Text, key and button arguments for the Wayland desktops that take symbols: what to strike for a text, which key and modifiers a key argument names, which button a button argument names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "talvane/wayland/keymap.h"
#include "talvane/x11/key_tables.h"

namespace talvane::platform {

// One key stroke of a text: its symbol, the character it types and that character's place in the
// text (1-based, in characters).
struct PlannedStroke {
  wayland::Keysym keysym = 0;
  char32_t character = 0;
  size_t position = 0;
};

// The strokes that type `text`: a line feed (or a carriage return right before one) is Return, a
// tab is Tab, other control characters are refused, so a text is typed whole or not at all.
support::Result<std::vector<PlannedStroke>> planStrokes(std::string_view text);

// The modifier keys a list of names holds, in press order (Super, Alt, Control, Shift).
std::vector<wayland::ModifierKey> modifierKeys(const x11::ModifierSet& set);

// What one key argument puts on a key: its symbol, with the level Shift reaches on a US keyboard
// (the capital of a letter, the shifted symbol of a digit or punctuation key), so Shift with the
// key gives the character a user would get.
struct ResolvedKey {
  wayland::SlotSymbols symbols;
  x11::ModifierSet modifiers;
};

// The key forms of X11 ("ctrl+u", "F5", "A" as Shift with a): errors as there.
support::Result<ResolvedKey> resolveKey(const std::string& key, const std::vector<std::string>& modifierNames);

// The Linux input code of a button argument, read as the X11 backend reads it ("right", "middle",
// anything else the left button).
uint32_t linuxButton(const std::string& name);

}  // namespace talvane::platform
