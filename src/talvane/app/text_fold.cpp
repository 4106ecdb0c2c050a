// Unicode lower-casing and case folding over the C library's C.UTF-8 character classes.
#include "talvane/app/text_fold.h"

#include <locale.h>
#include <wctype.h>

#include "talvane/app/text.h"

namespace talvane::app {
namespace {

// The process's locale may be anything; the case tables come from C.UTF-8, which glibc always
// has built in. Without it only ASCII letters change case.
locale_t caseLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t toLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t locale = caseLocale();
  return locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), locale)) : r;
}

char32_t toUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  locale_t locale = caseLocale();
  return locale ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), locale)) : r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

template <class Map>
std::string mapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0, size = 0; i < text.size(); i += size) {
    const char32_t r = app::decodeRune(text, i, size);
    // decodeRune reports an invalid byte as U+FFFD of size 1; the byte itself is kept.
    if (r == 0xFFFD && size == 1) {
      out += text[i];
      continue;
    }
    appendRune(out, map(r));
  }
  return out;
}

}  // namespace

std::string lowerText(std::string_view text) { return mapRunes(text, toLower); }

std::string foldText(std::string_view text) {
  return mapRunes(text, [](char32_t r) { return toLower(toUpper(r)); });
}

}  // namespace talvane::app
