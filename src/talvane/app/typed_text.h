// A text as the typing backends see it: line breaks, tabs and the other characters, the control characters no key types refused.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace talvane::app {

enum class typedKind { kLineBreak, kTab, kCharacter };

// A code point as errors name it: "U+00E9".
std::string codePointText(char32_t c);

// Calls `visit` for each character typed from `text`, in order, with its place (counted in
// characters from 1). LF is a line break, and so is CR LF, placed at the CR. A control character
// other than tab and those (a lone CR too) has no key: the walk stops with an error naming it and
// its place. It also stops at the first error `visit` returns. Backends plan a whole text
// before typing any of it, so a text is typed whole or not at all.
support::Status walkTypedText(std::string_view text,
                              const std::function<support::Status(typedKind, char32_t, size_t)>& visit);

}  // namespace talvane::app
