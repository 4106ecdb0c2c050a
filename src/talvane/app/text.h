// Small text helpers shared by the argument and path helpers: UTF-8 walking, Unicode trimming, ASCII lower case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvane::app {

// The character starting at byte `i` of `text` (i < text.size()), its byte
// length stored in `size`. A byte that does not start a valid UTF-8 sequence
// gives U+FFFD with size 1, so every byte is walked exactly once.
char32_t decodeRune(std::string_view text, size_t i, size_t& size);

// Unicode white space (tab, line feed, vertical tab, form feed, carriage
// return, blank, U+0085, U+00A0 and the space separators) trimmed from both ends.
std::string trimSpace(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string lowerASCII(std::string_view text);

}  // namespace talvane::app
