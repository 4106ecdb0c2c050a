// Text and key arguments as key symbols: text planned into strokes, key and button arguments resolved with the X tables.
#include "talvane/platform/key_plan.h"

#include "talvane/app/typed_text.h"
#include "talvane/wayland/virtual_pointer.h"

namespace talvane::platform {
namespace {

// XKB key symbols this file names.
constexpr wayland::Keysym kReturn = 0xff0d;
constexpr wayland::Keysym kTab = 0xff09;

}  // namespace

support::Result<std::vector<PlannedStroke>> planStrokes(std::string_view text) {
  std::vector<PlannedStroke> strokes;
  strokes.reserve(text.size());
  auto err = app::walkTypedText(text, [&](app::typedKind kind, char32_t c, size_t character) -> support::Status {
    if (kind == app::typedKind::kLineBreak) {
      strokes.push_back({kReturn, c, character});
    } else if (kind == app::typedKind::kTab) {
      strokes.push_back({kTab, c, character});
    } else {
      const wayland::Keysym sym = wayland::keysymForCharacter(c);
      if (sym == 0) {
        return support::Error::New("character " + app::codePointText(c) + " at character " +
                                   std::to_string(character) + " has no key symbol");
      }
      strokes.push_back({sym, c, character});
    }
    return {};
  });
  if (err) return *err;
  return strokes;
}

std::vector<wayland::ModifierKey> modifierKeys(const x11::ModifierSet& set) {
  std::vector<wayland::ModifierKey> keys;
  if (set.Has(x11::Modifier::kSuper)) keys.push_back(wayland::ModifierKey::kSuperL);
  if (set.Has(x11::Modifier::kAlt)) keys.push_back(wayland::ModifierKey::kAltL);
  if (set.Has(x11::Modifier::kControl)) keys.push_back(wayland::ModifierKey::kControlL);
  if (set.Has(x11::Modifier::kShift)) keys.push_back(wayland::ModifierKey::kShiftL);
  return keys;
}

support::Result<ResolvedKey> resolveKey(const std::string& key, const std::vector<std::string>& modifierNames) {
  const auto invalid = [] { return support::Error::New(std::string(x11::kInvalidKeyText) + std::string(x11::kKeyFormsHint)); };
  ResolvedKey out;
  std::vector<std::string> names = modifierNames;
  std::string name = key;
  // The key forms of X11: a whole key that names a key ("num+", "+") is never read as a combination.
  if (!x11::shiftedPartner(name) && !x11::keyArgumentSymbol(name)) {
    auto combination = x11::splitKeyCombination(name);
    if (!combination) return invalid();
    names.insert(names.end(), combination->modifiers.begin(), combination->modifiers.end());
    name = std::move(combination->key);
  }
  bool addShift = false;
  if (auto partner = x11::shiftedPartner(name)) {
    name = std::string(*partner);
    addShift = names.empty();
  }
  out.modifiers = x11::ModifierSet::FromNames(names);
  if (addShift) out.modifiers.Add(x11::Modifier::kShift);
  const auto sym = x11::keyArgumentSymbol(name);
  if (!sym) return invalid();
  out.symbols.base = *sym;
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') {
      out.symbols.shifted = static_cast<wayland::Keysym>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      out.symbols.base = static_cast<wayland::Keysym>(c - 'A' + 'a');
      out.symbols.shifted = static_cast<wayland::Keysym>(c);
    } else {
      // The shifted symbol whose partner this key is.
      for (char shifted : std::string_view("~!@#$%^&*()_+{}|:\"<>?")) {
        auto partner = x11::shiftedPartner(std::string_view(&shifted, 1));
        if (partner && *partner == name) {
          out.symbols.shifted = static_cast<wayland::Keysym>(static_cast<unsigned char>(shifted));
          break;
        }
      }
    }
  }
  return out;
}

uint32_t linuxButton(const std::string& name) {
  switch (x11::buttonNumber(name)) {
    case 2: return wayland::kButtonMiddle;
    case 3: return wayland::kButtonRight;
    default: return wayland::kButtonLeft;
  }
}

}  // namespace talvane::platform
