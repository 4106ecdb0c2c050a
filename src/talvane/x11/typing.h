// Typing text character by character: keys of the current layout for ASCII, Unicode key symbols for the rest.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/context.h"
#include "support/error.h"

namespace talvane::x11 {

// Types `text` (UTF-8; a byte that is not valid UTF-8 is U+FFFD) into whatever has the focus,
// pausing `intervalMs` milliseconds after every character:
// - printable ASCII: the key that carries the character in the current keyboard mapping, with
//   Shift when the character sits on the key's shifted level, held 5 ms;
// - a line feed (or a carriage return followed by a line feed) is Return, a tab is Tab;
// - every other character, emoji included: its Unicode key symbol (for U+00A0..U+00FF the
//   Latin-1 key symbol, which X gives those characters), assigned as the first symbol of the
//   second-highest key code over a short-lived connection (the assignment stays), that key
//   tapped with a 1 ms server-side delay per event, then 7 ms.
// Other control characters (C0 but tab and line feed, a carriage return not followed by a line
// feed, DEL and C1) are rejected with an error naming the first, before anything is typed.
// A cancelled context stops the typing between two characters with the context's error.
support::Status typeText(const support::Context& ctx, std::string_view text, int64_t intervalMs);

}  // namespace talvane::x11
