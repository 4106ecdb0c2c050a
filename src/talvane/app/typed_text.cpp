// A text as the typing backends see it.
#include "talvane/app/typed_text.h"

#include <cstdio>

#include "support/utf8.h"

namespace talvane::app {

// Zero-padded to at least four hex digits: 0x9 gives "U+0009", 0x1F600 gives "U+1F600". Sixteen
// bytes hold any 32-bit value in this form.
std::string codePointText(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

support::Status walkTypedText(std::string_view text,
                              const std::function<support::Status(typedKind, char32_t, size_t)>& visit) {
  size_t character = 0;
  for (size_t i = 0; i < text.size();) {
    const support::DecodedRune r = support::DecodeRune(text, i);
    ++character;
    const char32_t c = r.rune;
    i += r.size;
    support::Status err;
    // A CR LF pair counts as two characters but yields one line break placed at the CR. In
    // "a\r\nb" the break is at 2 and b at 4.
    if (c == U'\r' && i < text.size() && text[i] == '\n') {
      err = visit(typedKind::kLineBreak, U'\n', character);
      ++i;
      ++character;
    } else if (c == U'\n') {
      err = visit(typedKind::kLineBreak, c, character);
    } else if (c == U'\t') {
      err = visit(typedKind::kTab, c, character);
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      return support::Error::New("control character " + codePointText(c) + " at character " +
                                 std::to_string(character) +
                                 " cannot be typed (of the control characters only tab and line breaks can)");
    } else {
      err = visit(typedKind::kCharacter, c, character);
    }
    if (err) return err;
  }
  return {};
}

}  // namespace talvane::app
