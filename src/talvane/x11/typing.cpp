// Typing: the plan of keystrokes for a text, ASCII through the layout's keys, the rest through a spare key code.
#include "talvane/x11/typing.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/utf8.h"
#include "talvane/x11/display.h"
#include "talvane/x11/held_input.h"
#include "talvane/x11/input_events.h"
#include "talvane/x11/key_tables.h"

namespace talvane::x11 {
namespace {

using namespace std::chrono_literals;

constexpr auto kCharacterHeld = 5ms;   // a character's key held while typing
constexpr auto kSpareKeySettle = 7ms;  // lets the receiving client read the changed mapping first
constexpr uint32_t kSpareKeyDelayMs = 1;

// One keystroke of a text: a key symbol typed on the layout's own keys where it has one, or one
// that always goes through the spare key code.
struct Stroke {
  KeySym sym;
  bool spareKey;
};

std::string codePointText(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// The keystrokes of `text`, or the error for the first character that cannot be typed. A line
// feed (and a carriage return right before it, once) is Return and a tab is Tab, as a user typing
// the text would press them; other control characters have no key and are refused, so a text is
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
      strokes.push_back({XK_Return, false});
      ++i;
      ++character;
    } else if (c == U'\n') {
      strokes.push_back({XK_Return, false});
    } else if (c == U'\t') {
      strokes.push_back({XK_Tab, false});
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      return support::Error::New("control character " + codePointText(c) + " at character " +
                                 std::to_string(character) +
                                 " cannot be typed (of the control characters only tab and line breaks can)");
    } else if (c < 0x7f) {
      // Latin-1 key symbols equal the character's code.
      strokes.push_back({static_cast<KeySym>(c), false});
    } else if (c <= 0xff) {
      // Latin-1 has key symbols of its own, equal to the code point; clients that look a key up
      // without an input method turn its Unicode key symbol into a Latin-1 byte, not UTF-8.
      strokes.push_back({static_cast<KeySym>(c), true});
    } else {
      strokes.push_back({unicodeKeySymbol(c), true});
    }
  }
  return strokes;
}

// Types `sym` over a short-lived connection of its own: makes it the first symbol of the
// second-highest key code (the assignment is left in place: the receiving client may read the
// mapping only when it handles the event), taps the key it now maps to with a 1 ms server-side
// delay per event, and waits until the server has done so before the connection closes, so a
// release cannot be lost with it.
support::Status typeOnSpareKey(KeySym sym) {
  auto opened = Connection::Open();
  if (!opened.ok()) return opened.error();
  const Connection& conn = *opened;
  xcb_connection_t* c = conn.get();
  const xcb_keycode_t spare = static_cast<xcb_keycode_t>(xcb_get_setup(c)->max_keycode - 1);

  xcb_generic_error_t* error = nullptr;
  auto mapping = conn.Take(xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, spare, 1), &error), &error,
                           "read keyboard mapping");
  if (!mapping.ok()) return mapping.error();
  const xcb_keysym_t* current = xcb_get_keyboard_mapping_keysyms(mapping->get());
  const int length = xcb_get_keyboard_mapping_keysyms_length(mapping->get());
  const uint8_t perCode = std::max<uint8_t>((*mapping)->keysyms_per_keycode, 1);
  std::vector<xcb_keysym_t> symbols(current, current + std::max(length, 0));
  symbols.resize(perCode, XCB_NO_SYMBOL);
  symbols[0] = sym;
  if (auto err = conn.Check(xcb_change_keyboard_mapping_checked(c, 1, spare, perCode, symbols.data()),
                            "assign key symbol " + keySymbolName(sym) + " to key code " + std::to_string(spare))) {
    return err;
  }

  auto pos = findKey(conn, sym);
  if (!pos.ok()) return pos.error();
  if (!*pos) return support::Error::New("key symbol " + keySymbolName(sym) + " did not reach the keyboard mapping");
  const uint8_t code = (*pos)->code;
  HeldInputRecord::Process().KeyDown(code);
  xcb_test_fake_input(c, XCB_KEY_PRESS, code, kSpareKeyDelayMs, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_KEY_RELEASE, code, kSpareKeyDelayMs, XCB_NONE, 0, 0, 0);
  if (auto err = conn.Sync()) return err->Wrap("type " + keySymbolName(sym));
  HeldInputRecord::Process().KeyUp(code);
  inputPause(kSpareKeySettle);
  return std::nullopt;
}

// Types `sym` on the key that carries it in the current mapping, with Shift when it sits on the
// shifted level. A symbol the layout has only on further levels, or not at all, goes through the
// spare key code instead, so every printable character arrives whatever the layout.
support::Status typeOnLayout(const Connection& conn, KeySym sym) {
  auto pos = findKey(conn, sym);
  if (!pos.ok()) return pos.error();
  if (!*pos || (*pos)->column > 1) return typeOnSpareKey(sym);
  const uint8_t code = (*pos)->code;
  const bool shift = (*pos)->column == 1;
  // Shift first, then the key; released in the same order.
  if (shift) {
    if (auto err = sendKeySymbol(conn, XK_Shift_L, KeyDirection::kPress)) return err;
  }
  if (auto err = sendKeyCode(conn, code, KeyDirection::kPress)) {
    if (shift) (void)sendKeySymbol(conn, XK_Shift_L, KeyDirection::kRelease);
    return err;
  }
  inputPause(kCharacterHeld);
  support::Status failed;
  if (shift) failed = sendKeySymbol(conn, XK_Shift_L, KeyDirection::kRelease);
  if (auto err = sendKeyCode(conn, code, KeyDirection::kRelease); err && !failed) failed = err;
  return failed;
}

}  // namespace

support::Status typeText(const support::Context& ctx, std::string_view text, int64_t intervalMs) {
  auto strokes = planStrokes(text);
  if (!strokes.ok()) return strokes.error();
  const Connection* shared = nullptr;
  for (const Stroke& stroke : *strokes) {
    if (stroke.spareKey) {
      if (auto err = typeOnSpareKey(stroke.sym)) return err;
    } else {
      if (shared == nullptr) {
        auto conn = SharedInput::Process().Get();
        if (!conn.ok()) return conn.error();
        shared = *conn;
      }
      if (auto err = typeOnLayout(*shared, stroke.sym)) return err;
    }
    // The one wait a host can cut short: a long text stops between two characters.
    if (auto err = support::SleepFor(ctx, std::chrono::milliseconds(intervalMs))) return err;
  }
  return std::nullopt;
}

}  // namespace talvane::x11
