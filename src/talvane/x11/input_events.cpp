// Pointer warps, button clicks, wheel steps, key taps and toggles and batches of key events as XTest events on the shared connection.
#include "talvane/x11/input_events.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <utility>

#include "support/utf8.h"
#include "talvane/x11/held_input.h"
#include "talvane/x11/keyboard_layout.h"
#include "talvane/x11/typing.h"

namespace talvane::x11 {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeyHeld = 3ms;         // a key held during a tap
constexpr auto kKeySettle = 10ms;      // after a tap or a toggle
constexpr auto kButtonHeld = 5ms;      // a button held during one click
constexpr auto kScrollSettle = 10ms;   // after a scroll

// A random pause below half a millisecond after each modifier event, as a hand on the keys makes.
void modifierPause() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::uniform_int_distribution<int> micros(0, 499);
  inputPause(std::chrono::microseconds(micros(generator)));
}

std::string codeText(uint8_t code) { return std::to_string(static_cast<unsigned>(code)); }

support::Error missingKey(KeySym sym) {
  return support::Error::New("no key of the current keyboard mapping carries the key symbol " + keySymbolName(sym));
}

int16_t clampCoordinate(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max()));
}

support::Status sendButton(const Connection& conn, uint8_t button, KeyDirection direction) {
  const bool press = direction == KeyDirection::kPress;
  if (press) HeldInputRecord::Process().ButtonDown(button);
  auto cookie = xcb_test_fake_input_checked(conn.get(), press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button,
                                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  auto err = conn.Check(cookie, std::string(press ? "press" : "release") + " button " + codeText(button));
  // A press the server refused left nothing down; one lost with the connection may have.
  if (err && press && !err->Is(ErrDisplayConnectionLost)) HeldInputRecord::Process().ButtonUp(button);
  if (!err && !press) HeldInputRecord::Process().ButtonUp(button);
  return err;
}

support::Error buttonFailure(KeyDirection direction, uint8_t button, int64_t count, const support::Error& cause) {
  return support::Error::Wrapping("click " + std::string(direction == KeyDirection::kPress ? "down" : "up") +
                                      " failed (" + buttonLabel(button) + ", count=" + std::to_string(count) +
                                      "): XTestFakeButtonEvent returned false (code=1)",
                                  cause);
}

// The key events of one operation. It remembers which of its presses are still down, so that an
// operation failing half-way can release them rather than leave a stuck key behind.
class KeySequence {
 public:
  KeySequence(const Connection& conn, const KeyboardLayout& layout) : conn_(conn), layout_(layout) {}

  support::Status Press(KeySym sym) {
    auto code = layout_.KeyCodeFor(sym);
    if (!code) return missingKey(sym);
    if (auto err = sendKeyCode(conn_, *code, KeyDirection::kPress)) return err;
    down_.push_back(*code);
    return std::nullopt;
  }

  support::Status Release(KeySym sym) {
    auto code = layout_.KeyCodeFor(sym);
    if (!code) return std::nullopt;  // no key carries it: there is nothing to release
    if (auto err = sendKeyCode(conn_, *code, KeyDirection::kRelease)) return err;
    down_.erase(std::remove(down_.begin(), down_.end(), *code), down_.end());
    return std::nullopt;
  }

  // Releases, as far as the server still listens, what this sequence pressed, and returns `err`.
  support::Error Abandon(const support::Error& err) {
    for (auto it = down_.rbegin(); it != down_.rend(); ++it) {
      (void)sendKeyCode(conn_, *it, KeyDirection::kRelease);
    }
    down_.clear();
    return err;
  }

 private:
  const Connection& conn_;
  const KeyboardLayout& layout_;
  std::vector<uint8_t> down_;
};

// Fails before any event when a key symbol of the sequence has no key in the current mapping.
support::Status requireKeys(const KeyboardLayout& layout, const std::vector<KeySym>& syms) {
  for (KeySym sym : syms) {
    if (!layout.KeyCodeFor(sym)) return missingKey(sym);
  }
  return std::nullopt;
}

// The key argument resolved: its key symbol, the modifiers to hold, every modifier name given
// (the "modifiers" argument's and a combination's, for the trailing releases), and the character
// a lone non-ASCII key stands for. A shifted symbol stands for its partner with Shift, added only
// when no modifier names are given (so a symbol combined with modifiers is pressed and released
// alike, whatever the direction).
struct ResolvedKey {
  KeySym sym = 0;
  ModifierSet modifiers;
  std::vector<std::string> modifierNames;
  std::optional<char32_t> character;
};

support::Error invalidKey() { return support::Error::New(std::string(kInvalidKeyText) + std::string(kKeyFormsHint)); }

support::Result<ResolvedKey> resolveKey(std::string_view key, const std::vector<std::string>& modifierNames) {
  ResolvedKey resolved;
  resolved.modifierNames = modifierNames;
  std::string name(key);
  // A whole key that names a key ("num+", "+") is never read as a combination.
  if (!shiftedPartner(name) && !keyArgumentSymbol(name)) {
    auto combination = splitKeyCombination(name);
    if (!combination) return invalidKey();
    resolved.modifierNames.insert(resolved.modifierNames.end(), combination->modifiers.begin(),
                                  combination->modifiers.end());
    name = std::move(combination->key);
  }
  bool addShift = false;
  if (auto partner = shiftedPartner(name)) {
    name = std::string(*partner);
    addShift = resolved.modifierNames.empty();
  }
  auto sym = keyArgumentSymbol(name);
  if (!sym) return invalidKey();
  resolved.sym = *sym;
  resolved.character = keyArgumentCharacter(name);
  resolved.modifiers = ModifierSet::FromNames(resolved.modifierNames);
  if (addShift) resolved.modifiers.Add(Modifier::kShift);
  return resolved;
}

// One more release for each modifier name given, of the key the name denotes as a key argument
// (rctrl releases Control_R); names that denote no key send nothing. Keyboards and applications
// that saw a modifier through another path are left with nothing held.
support::Status trailingReleases(KeySequence& seq, const std::vector<std::string>& modifierNames) {
  for (const std::string& name : modifierNames) {
    if (auto sym = keySymbolOf(name)) {
      if (auto err = seq.Release(*sym)) return err;
    }
  }
  return std::nullopt;
}

}  // namespace

void inputPause(std::chrono::microseconds duration) {
  // Never cancelled: a sequence of events always ends with its releases.
  (void)support::SleepFor(support::Context::Background(), duration);
}

support::Status sendKeyCode(const Connection& conn, uint8_t code, KeyDirection direction) {
  const bool press = direction == KeyDirection::kPress;
  if (press) HeldInputRecord::Process().KeyDown(code);
  auto cookie = xcb_test_fake_input_checked(conn.get(), press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code,
                                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  auto err = conn.Check(cookie, std::string(press ? "press" : "release") + " key code " + codeText(code));
  // A press the server refused left nothing down; one lost with the connection may have.
  if (err && press && !err->Is(ErrDisplayConnectionLost)) HeldInputRecord::Process().KeyUp(code);
  if (!err && !press) HeldInputRecord::Process().KeyUp(code);
  return err;
}

void KeyBatch::key(uint8_t code, KeyDirection direction) {
  const bool press = direction == KeyDirection::kPress;
  if (press) HeldInputRecord::Process().KeyDown(code);
  pending_.push_back({xcb_test_fake_input_checked(conn_.get(), press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code,
                                                  XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0),
                      nullptr, code, direction});
}

void KeyBatch::Add(xcb_void_cookie_t cookie, const char* what) { pending_.push_back({cookie, what, 0, KeyDirection::kPress}); }

support::Status KeyBatch::Check() {
  std::vector<Pending> pending = std::exchange(pending_, {});
  support::Status failed;
  std::vector<uint8_t> pressed;
  // The first check waits for the server; the others find their outcome already read.
  for (const Pending& p : pending) {
    if (p.what != nullptr) {
      if (auto err = conn_.Check(p.cookie, p.what); err && !failed) failed = err;
      continue;
    }
    const bool press = p.direction == KeyDirection::kPress;
    if (press) pressed.push_back(p.code);
    auto err = conn_.Check(p.cookie, std::string(press ? "press" : "release") + " key code " + codeText(p.code));
    // A press the server refused left nothing down; one lost with the connection may have.
    if (err && press && !err->Is(ErrDisplayConnectionLost)) HeldInputRecord::Process().KeyUp(p.code);
    if (!err && !press) HeldInputRecord::Process().KeyUp(p.code);
    if (err && !failed) failed = err;
  }
  if (!failed) return std::nullopt;
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    xcb_test_fake_input(conn_.get(), XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  if (!conn_.Sync()) {
    for (uint8_t code : pressed) HeldInputRecord::Process().KeyUp(code);
  }
  return failed;
}

support::Status warpPointer(int64_t x, int64_t y) {
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error();
  const Connection& c = **conn;
  auto cookie =
      xcb_warp_pointer_checked(c.get(), XCB_NONE, c.root(), 0, 0, 0, 0, clampCoordinate(x), clampCoordinate(y));
  return c.Check(cookie, "warp pointer");
}

support::Status toggleButton(std::string_view button, bool down) {
  const uint8_t number = buttonNumber(button);
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error();
  const KeyDirection direction = down ? KeyDirection::kPress : KeyDirection::kRelease;
  if (auto err = sendButton(**conn, number, direction)) return buttonFailure(direction, number, 1, *err);
  return std::nullopt;
}

support::Status clickButton(std::string_view button, int64_t count) {
  if (count <= 0) return std::nullopt;
  const uint8_t number = buttonNumber(button);
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error();
  for (int64_t i = 1; i <= count; ++i) {
    if (auto err = sendButton(**conn, number, KeyDirection::kPress)) {
      return buttonFailure(KeyDirection::kPress, number, i, *err);
    }
    inputPause(kButtonHeld);
    if (auto err = sendButton(**conn, number, KeyDirection::kRelease)) {
      return buttonFailure(KeyDirection::kRelease, number, i, *err);
    }
  }
  return std::nullopt;
}

support::Status scrollWheel(const support::Context& ctx, int64_t x, int64_t y) {
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error();
  const Connection& c = **conn;
  // The steps are queued without a round trip each; the one at the end reports the outcome. A
  // step count is whatever the caller sent, so cancellation is honoured between steps.
  auto steps = [&](uint8_t button, int64_t n) -> support::Status {
    const uint64_t count = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    for (uint64_t i = 0; i < count; ++i) {
      if (auto err = ctx.Err()) return err;
      xcb_test_fake_input(c.get(), XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(c.get(), XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    return std::nullopt;
  };
  support::Status stopped = steps(x > 0 ? 6 : 7, x);
  if (!stopped) stopped = steps(y > 0 ? 4 : 5, y);
  if (auto err = c.Sync()) return err->Wrap("scroll");
  if (stopped) return stopped;
  inputPause(kScrollSettle);
  return std::nullopt;
}

support::Status tapKey(const support::Context& ctx, std::string_view key, const std::vector<std::string>& modifierNames) {
  auto resolved = resolveKey(key, modifierNames);
  if (!resolved.ok()) return resolved.error();
  // A character alone goes the way of typed text, which finds its key, group and level on this
  // keyboard or lends it a key: its own key pressed bare might give another level ("Ö" on a
  // German keyboard) or not exist.
  if (resolved->character && resolved->modifierNames.empty()) {
    std::string text;
    support::AppendRune(text, *resolved->character);
    return typeText(ctx, text, 0);
  }
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error();
  // The keyboard as it is now: a layout switched since the last call is followed.
  auto layout = KeyboardLayout::Current(*conn);
  if (!layout.ok()) return layout.error();
  const std::vector<KeySym> modifiers = resolved->modifiers.Keys();
  std::vector<KeySym> all = modifiers;
  all.push_back(resolved->sym);
  if (auto err = requireKeys(*layout, all)) return err;

  KeySequence seq(**conn, *layout);
  for (KeySym m : modifiers) {
    if (auto err = seq.Press(m)) return seq.Abandon(*err);
    modifierPause();
  }
  if (auto err = seq.Press(resolved->sym)) return seq.Abandon(*err);
  inputPause(kKeyHeld);
  for (KeySym m : modifiers) {
    if (auto err = seq.Release(m)) return seq.Abandon(*err);
    modifierPause();
  }
  if (auto err = seq.Release(resolved->sym)) return seq.Abandon(*err);
  inputPause(kKeySettle);
  if (auto err = trailingReleases(seq, resolved->modifierNames)) return seq.Abandon(*err);
  return std::nullopt;
}

support::Status toggleKey(std::string_view key, const std::vector<std::string>& modifierNames, bool down) {
  auto resolved = resolveKey(key, modifierNames);
  if (!resolved.ok()) return resolved.error();
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error();
  auto layout = KeyboardLayout::Current(*conn);
  if (!layout.ok()) return layout.error();
  const std::vector<KeySym> modifiers = resolved->modifiers.Keys();

  KeySequence seq(**conn, *layout);
  if (down) {
    std::vector<KeySym> all = modifiers;
    all.push_back(resolved->sym);
    if (auto err = requireKeys(*layout, all)) return err;
    for (KeySym m : modifiers) {
      if (auto err = seq.Press(m)) return seq.Abandon(*err);
      modifierPause();
    }
    if (auto err = seq.Press(resolved->sym)) return seq.Abandon(*err);
    inputPause(kKeySettle);
    return std::nullopt;
  }
  for (KeySym m : modifiers) {
    if (auto err = seq.Release(m)) return err;
    modifierPause();
  }
  if (auto err = seq.Release(resolved->sym)) return err;
  inputPause(kKeySettle);
  return trailingReleases(seq, resolved->modifierNames);
}

}  // namespace talvane::x11
