// Typing: each character on the active group's own key with the modifiers for its level, or on a borrowed free key code.
#include "talvane/x11/typing.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/utf8.h"
#include "talvane/x11/borrowed_keys.h"
#include "talvane/x11/display.h"
#include "talvane/x11/input_events.h"
#include "talvane/x11/key_tables.h"
#include "talvane/x11/keyboard_layout.h"

namespace talvane::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCharacterHeld = 5ms;  // a character's key held while typing
// How long a borrowed key code keeps its symbol after its last use before it is given back: a
// client looks the symbol up only when it handles the key event, which a busy machine delays.
constexpr auto kGiveBackSettle = 300ms;
// And before it is given another symbol. Longer: a client that is behind reads the mapping for a
// whole stretch at once, and with shorter pauses an xterm on a loaded machine typed a stretch with
// the symbols of the stretch before or after it.
constexpr auto kReuseSettle = 500ms;

// One character of a text: the key symbols the keyboard may carry it as (its legacy symbol and
// its Unicode one, the same for Latin-1), and the one a borrowed key code is given.
struct Stroke {
  KeySym sym;
  KeySym unicodeSym;
  KeySym borrowSym;
};

std::string codePointText(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// The strokes of `text`, or the error for the first character that cannot be typed. A line feed
// (and a carriage return right before it, once) is Return and a tab is Tab, as a user typing the
// text would press them; other control characters have no key and are refused, so a text is
// typed whole or not at all.
support::Result<std::vector<Stroke>> planStrokes(std::string_view text) {
  std::vector<Stroke> strokes;
  size_t character = 0;
  for (size_t i = 0; i < text.size();) {
    const support::DecodedRune r = support::DecodeRune(text, i);
    ++character;
    const char32_t c = r.rune;
    i += r.size;
    if (c == U'\r' && i < text.size() && text[i] == '\n') {
      strokes.push_back({XK_Return, XK_Return, XK_Return});
      ++i;
      ++character;
    } else if (c == U'\n') {
      strokes.push_back({XK_Return, XK_Return, XK_Return});
    } else if (c == U'\t') {
      strokes.push_back({XK_Tab, XK_Tab, XK_Tab});
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      return support::Error::New("control character " + codePointText(c) + " at character " +
                                 std::to_string(character) +
                                 " cannot be typed (of the control characters only tab and line breaks can)");
    } else if (c <= 0xff) {
      // Latin-1 key symbols equal the code point; clients that look a key up without an input
      // method turn a Unicode key symbol of this range into a Latin-1 byte, not UTF-8.
      strokes.push_back({static_cast<KeySym>(c), static_cast<KeySym>(c), static_cast<KeySym>(c)});
    } else {
      strokes.push_back({xkb_utf32_to_keysym(static_cast<uint32_t>(c)), unicodeKeySymbol(c), unicodeKeySymbol(c)});
    }
  }
  return strokes;
}

// Types one text on one keyboard snapshot, borrowing free key codes as it goes.
class Typist {
 public:
  Typist(const Connection& conn, KeyboardLayout& layout, std::vector<Stroke> strokes)
      : conn_(conn), layout_(layout), strokes_(std::move(strokes)) {}

  // Lifts Caps Lock when a character that must be borrowed has a case (clients would change it),
  // then resolves every stroke on the keyboard.
  support::Status Prepare() {
    resolve();
    if (!(layout_.LockedModifiers() & kLockMask)) return std::nullopt;
    bool needsLift = false;
    for (size_t i = 0; i < strokes_.size(); ++i) {
      needsLift = needsLift || (choices_[i] == nullptr && KeyboardLayout::HasCase(strokes_[i].borrowSym));
    }
    if (!needsLift) return std::nullopt;
    BorrowedKeysRecord::Process().AddRelock(kLockMask);
    if (auto err = setLockedModifiers(conn_, kLockMask, 0)) return err;
    layout_.Assume(layout_.LockedModifiers() & ~kLockMask);
    resolve();
    return std::nullopt;
  }

  support::Status Run(const support::Context& ctx, int64_t intervalMs) {
    for (size_t i = 0; i < strokes_.size(); ++i) {
      if (const KeyChoice* choice = choices_[i]) {
        if (auto err = typeOnLayout(*choice)) return err;
      } else {
        if (auto err = borrowFor(ctx, i)) return err;
        if (auto err = typeBorrowed(bySym_.at(strokes_[i].borrowSym))) return err;
      }
      // The one wait a host can cut short: a long text stops between two characters.
      if (auto err = support::SleepFor(ctx, std::chrono::milliseconds(intervalMs))) return err;
    }
    return std::nullopt;
  }

  // Gives the keyboard back once the last borrowed key has settled; runs on every path.
  support::Status Finish() {
    if (lastBorrowedUse_) {
      const auto wait = *lastBorrowedUse_ + kGiveBackSettle - Clock::now();
      if (wait > Clock::duration::zero()) inputPause(std::chrono::duration_cast<std::chrono::microseconds>(wait));
    }
    return giveBackKeyboard(conn_);
  }

 private:
  struct Loan {
    KeySym sym = 0;
    Clock::time_point lastUse{};
  };

  void resolve() {
    choices_.clear();
    for (const Stroke& s : strokes_) {
      const KeyChoice* choice = layout_.Find(s.sym);
      if (!choice && s.unicodeSym != s.sym) choice = layout_.Find(s.unicodeSym);
      choices_.push_back(choice);
    }
  }

  // Makes sure stroke i's symbol sits on a borrowed key code. When it does not, the distinct
  // borrowed symbols from stroke i on, as many as there are free key codes, are assigned in one
  // go: to codes never used yet, then to the least recently used ones whose symbols that stretch
  // does not need, each after its settle time.
  support::Status borrowFor(const support::Context& ctx, size_t i) {
    if (bySym_.contains(strokes_[i].borrowSym)) return std::nullopt;
    const std::vector<uint8_t>& free = layout_.FreeKeyCodes();
    if (free.empty()) {
      return support::Error::New("no free key code to type " + keySymbolName(strokes_[i].borrowSym) +
                                 " on: every key code of the keyboard carries a symbol");
    }
    std::vector<KeySym> wanted;  // distinct symbols of the stretch, in order of first use
    for (size_t j = i; j < strokes_.size(); ++j) {
      if (choices_[j]) continue;
      const KeySym sym = strokes_[j].borrowSym;
      if (std::find(wanted.begin(), wanted.end(), sym) != wanted.end()) continue;
      if (wanted.size() == free.size()) break;
      wanted.push_back(sym);
    }
    std::vector<KeySym> missing;
    for (KeySym sym : wanted) {
      if (!bySym_.contains(sym)) missing.push_back(sym);
    }
    std::vector<uint8_t> codes;
    for (uint8_t code : free) {
      if (codes.size() < missing.size() && !loans_.contains(code)) codes.push_back(code);
    }
    if (codes.size() < missing.size()) {
      std::vector<std::pair<Clock::time_point, uint8_t>> reusable;
      for (const auto& [code, loan] : loans_) {
        if (std::find(wanted.begin(), wanted.end(), loan.sym) == wanted.end()) reusable.push_back({loan.lastUse, code});
      }
      std::sort(reusable.begin(), reusable.end());
      Clock::time_point settled{};
      for (size_t k = 0; codes.size() < missing.size() && k < reusable.size(); ++k) {
        codes.push_back(reusable[k].second);
        settled = std::max(settled, reusable[k].first + kReuseSettle);
      }
      const auto wait = settled - Clock::now();
      if (wait > Clock::duration::zero()) {
        if (auto err = support::SleepFor(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(wait) + 1ms)) {
          return err;
        }
      }
    }
    std::sort(codes.begin(), codes.end());
    if (auto err = assign(codes, missing)) return err;
    return std::nullopt;
  }

  // Gives codes[k] the symbol missing[k] on every level and group, keeping each code's original
  // row in the record first; one ChangeKeyboardMapping per run of adjacent codes, one wait.
  support::Status assign(const std::vector<uint8_t>& codes, const std::vector<KeySym>& missing) {
    xcb_connection_t* c = conn_.get();
    const uint8_t lo = codes.front(), hi = codes.back();
    xcb_generic_error_t* error = nullptr;
    auto mapping = conn_.Take(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, lo, static_cast<uint8_t>(hi - lo + 1)), &error),
        &error, "read keyboard mapping");
    if (!mapping.ok()) return mapping.error();
    const xcb_keysym_t* rows = xcb_get_keyboard_mapping_keysyms(mapping->get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(mapping->get());
    const size_t width = std::max<uint8_t>((*mapping)->keysyms_per_keycode, 1);
    for (uint8_t code : codes) {
      const size_t at = static_cast<size_t>(code - lo) * width;
      BorrowedRow original{code, std::vector<KeySym>(width, XCB_NO_SYMBOL)};
      for (size_t k = 0; k < width && at + k < static_cast<size_t>(std::max(length, 0)); ++k) original.row[k] = rows[at + k];
      BorrowedKeysRecord::Process().AddRow(std::move(original));
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (size_t first = 0; first < codes.size();) {
      size_t end = first + 1;
      while (end < codes.size() && codes[end] == codes[end - 1] + 1) ++end;
      std::vector<xcb_keysym_t> syms;
      for (size_t k = first; k < end; ++k) syms.insert(syms.end(), width, missing[k]);
      cookies.push_back(xcb_change_keyboard_mapping_checked(c, static_cast<uint8_t>(end - first), codes[first],
                                                            static_cast<uint8_t>(width), syms.data()));
      first = end;
    }
    for (size_t k = 0; k < codes.size(); ++k) {
      if (auto it = loans_.find(codes[k]); it != loans_.end()) bySym_.erase(it->second.sym);
      loans_[codes[k]] = Loan{missing[k], Clock::now()};
      bySym_[missing[k]] = codes[k];
    }
    support::Status failed;
    for (auto cookie : cookies) {
      if (auto err = conn_.Check(cookie, "borrow key codes"); err && !failed) failed = err;
    }
    return failed;
  }

  // Presses the modifier keys, then the key; holds it; releases the modifiers, then the key. An
  // event that fails releases what was pressed.
  support::Status typeOnLayout(const KeyChoice& choice) {
    std::vector<uint8_t> down;
    auto abandon = [&](const support::Error& err) -> support::Status {
      for (auto it = down.rbegin(); it != down.rend(); ++it) (void)sendKeyCode(conn_, *it, KeyDirection::kRelease);
      return err;
    };
    for (uint8_t m : choice.modifierCodes) {
      if (auto err = sendKeyCode(conn_, m, KeyDirection::kPress)) return abandon(*err);
      down.push_back(m);
    }
    if (auto err = sendKeyCode(conn_, choice.code, KeyDirection::kPress)) return abandon(*err);
    down.push_back(choice.code);
    inputPause(kCharacterHeld);
    for (uint8_t m : choice.modifierCodes) {
      if (auto err = sendKeyCode(conn_, m, KeyDirection::kRelease)) return abandon(*err);
      down.erase(std::find(down.begin(), down.end(), m));
    }
    return sendKeyCode(conn_, choice.code, KeyDirection::kRelease);
  }

  support::Status typeBorrowed(uint8_t code) {
    lastBorrowedUse_ = Clock::now();
    if (auto err = sendKeyCode(conn_, code, KeyDirection::kPress)) return err;
    inputPause(kCharacterHeld);
    auto err = sendKeyCode(conn_, code, KeyDirection::kRelease);
    loans_[code].lastUse = Clock::now();
    lastBorrowedUse_ = loans_[code].lastUse;
    return err;
  }

  const Connection& conn_;
  KeyboardLayout& layout_;
  std::vector<Stroke> strokes_;
  std::vector<const KeyChoice*> choices_;  // per stroke; nullptr: borrowed
  std::map<uint8_t, Loan> loans_;          // borrowed key code -> its symbol and last use
  std::unordered_map<KeySym, uint8_t> bySym_;
  std::optional<Clock::time_point> lastBorrowedUse_;
};

}  // namespace

support::Status typeText(const support::Context& ctx, std::string_view text, int64_t intervalMs) {
  auto strokes = planStrokes(text);
  if (!strokes.ok()) return strokes.error();
  if (strokes->empty()) return std::nullopt;
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error();
  const Connection& c = **conn;
  // What an earlier text could not give back goes back before the keyboard is read again.
  if (auto err = giveBackKeyboard(c)) return err->Wrap("give back the keyboard");
  auto layout = KeyboardLayout::Read(c);
  if (!layout.ok()) return layout.error();
  Typist typist(c, *layout, std::move(*strokes));
  support::Status typed = typist.Prepare();
  if (!typed) typed = typist.Run(ctx, intervalMs);
  support::Status givenBack = typist.Finish();
  if (typed) return typed;
  if (givenBack) return givenBack->Wrap("give back the keyboard");
  return std::nullopt;
}

}  // namespace talvane::x11
