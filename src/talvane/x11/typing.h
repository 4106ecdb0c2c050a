// Typing text: the keyboard's own keys in the group that has them, borrowed slots (a free key code's groups) for the rest.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/context.h"
#include "support/error.h"

namespace talvane::x11 {

// Types `text` (UTF-8; a byte that is not valid UTF-8 is U+FFFD) into whatever has the focus,
// pausing `intervalMs` milliseconds after every character. The keyboard (keymap and state,
// through XKB) is as KeyboardLayout::Current gives it: kept between calls while the server
// announces no change:
// - a character a group of the layout carries is typed on its key with the modifiers that select
//   its level under the locks in force (Shift, the AltGr key; under Caps Lock a lower-case letter
//   is Shift plus its key), in the active group when it has it, else with another group locked
//   for it (Latin letters while a Cyrillic group is active);
// - a line feed (or a carriage return followed by a line feed) is Return, a tab is Tab;
// - every other character goes through a borrowed slot: one of the four groups of a key code that
//   carries no symbol in any group, given the character's key symbol (Latin-1 for U+00A0..U+00FF,
//   else Unicode) as a one-level key, typed with that group locked. The distinct characters of a
//   stretch of text are assigned together before it is typed, and slots an earlier text left
//   borrowed are used again; a slot is reassigned only when a text needs more characters than
//   there are slots, least recently used first and no sooner than 1 s after its last use, so the
//   receiving client has read the key events typed on it.
// A key event carries the group and modifiers in force, so characters are sent without a hold,
// a stretch at a time, with one round trip per stretch (or per character with an interval).
// When Caps Lock is locked and a borrowed character has a case, Caps Lock is lifted for the text.
// At the end, also on failure and cancellation, the group the server had locked and a lifted
// Caps Lock are locked again; the borrowed slots go back (the original symbol maps written back)
// 1 s after their last use, without the text waiting: by the next text unless it reuses them, by
// BorrowedKeysRecord's thread, or by releaseHeldInput (unload, exit, SIGTERM), which waits for
// that second so a text typed right before the process ends still arrives whole. Other control characters (C0 but tab and line feed, a carriage return not followed by a
// line feed, DEL and C1) are rejected with an error naming the first, before anything is typed. A
// cancelled context stops the typing between two characters with the context's error.
support::Status typeText(const support::Context& ctx, std::string_view text, int64_t intervalMs);

}  // namespace talvane::x11
