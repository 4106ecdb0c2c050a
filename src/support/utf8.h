// UTF-8 decoding and character classes shared by the JSON codec, text quoting and the log line writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvane::support {

inline constexpr char32_t kReplacementRune = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementRune for a byte that is not valid UTF-8
  size_t size;    // bytes consumed: 1 for an invalid byte, else 1 to 4
  bool valid;     // false when the byte at the position does not start valid UTF-8
};

// Decodes the character starting at `text[pos]` (pos < text.size()). Overlong
// forms, surrogates and values past U+10FFFF are invalid; an invalid sequence
// consumes exactly one byte, so every bad byte is reported on its own.
inline DecodedRune DecodeRune(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  const size_t left = text.size() - pos;
  const auto cont = [&](size_t i) { return i < left && (byte(pos + i) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {char32_t(b0 & 0x1F) << 6 | (byte(pos + 1) & 0x3F), 2, true};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = char32_t(b0 & 0x0F) << 12 | char32_t(byte(pos + 1) & 0x3F) << 6 | (byte(pos + 2) & 0x3F);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = char32_t(b0 & 0x07) << 18 | char32_t(byte(pos + 1) & 0x3F) << 12 |
                   char32_t(byte(pos + 2) & 0x3F) << 6 | (byte(pos + 3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
    }
  }
  return {kReplacementRune, 1, false};
}

// Appends `r` (a valid scalar value) in UTF-8.
inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// True for letters, marks, numbers, punctuation, symbols and the ASCII space:
// the characters a quoted text shows as they are.
bool IsPrintRune(char32_t r);

}  // namespace talvane::support
