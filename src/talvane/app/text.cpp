// Small text helpers shared by the argument and path helpers: UTF-8 walking, Unicode trimming, ASCII lower case.
#include "talvane/app/text.h"

namespace talvane::app {
namespace {

// The Unicode White_Space set: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// Gives U+FFFD with size 1 for any malformed sequence, so callers advance by at least one byte;
// bytes C3 A9 give U+00E9 with size 2.
char32_t decodeRune(std::string_view text, size_t i, size_t& size) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  size = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // All need continuation bytes must lie inside text, so a sequence cut off at the end is
  // malformed.
  if (i + need >= text.size()) return 0xFFFD;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  size = need + 1;
  return cp;
}

std::string trimSpace(std::string_view text) {
  // begin starts past the end, so empty or all-space input leaves begin >= end and returns empty;
  // end moves past each non-space character's full encoding.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0, size = 0; i < text.size(); i += size) {
    if (!isSpace(decodeRune(text, i, size))) {
      if (begin == text.size()) begin = i;
      end = i + size;
    }
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace talvane::app
