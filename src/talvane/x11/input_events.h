// Pointer, button, wheel and key events, and batches of key events, sent through XTest on the shared input connection.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/x11/display.h"
#include "talvane/x11/key_tables.h"

namespace talvane::x11 {

// The operations below are those of the input layer "xrobot". Each takes the process's shared
// input connection (SharedInput), opening it on first use; a display that cannot be opened or a
// connection that broke is the operation's error, and nothing is sent. They are not thread-safe
// among themselves: callers hold the session's action lock. Every key code and button they press
// is kept in the held-input record (held_input.h) until released; an operation that fails half-way
// first tries to release what it pressed.

// Moves the pointer to (x, y) of the global desktop plane (the root window of the default screen)
// and waits until the server has done it. Coordinates beyond the protocol's 16-bit range are
// clamped to it.
support::Status warpPointer(int64_t x, int64_t y);

// One button event (a press when `down`) for the button named `button` ("left", "middle",
// "center", "right"; any other name is the left button). A failure reads
// "click down failed (left, count=1): XTestFakeButtonEvent returned false (code=1)" and keeps the
// X error or the broken connection as its cause.
support::Status toggleButton(std::string_view button, bool down);

// Clicks the named button `count` times (nothing when count <= 0): press, 5 ms, release, with no
// pause between clicks beyond the round trip after each event, so 2 is a double click. A rejected
// event ends the series with the text of toggleButton, the count being the click's number.
support::Status clickButton(std::string_view button, int64_t count);

// Scrolls: |x| clicks of button 6 (x > 0) or 7 (x < 0), then |y| clicks of button 4 (y > 0) or 5
// (y < 0), one round trip at the end, then 10 ms. A cancelled context stops it between steps.
support::Status scrollWheel(const support::Context& ctx, int64_t x, int64_t y);

// Taps `key` while the modifiers named in `modifiers` are held. The key is a one-character key or
// a key name (key_tables.h), an alias or X key symbol name ("super", "Page_Down"), one non-ASCII
// character ("é"), or modifiers and a key joined with "+" ("ctrl+shift+t"), whose modifiers are
// held as if named in `modifiers`. A shifted symbol ("!") is tapped as its partner ("1") with
// Shift when no modifier names are given. A non-ASCII character without modifiers is typed as
// typeText types it (its key, group and level on this keyboard, else a borrowed key); with
// modifiers, its key is tapped. Modifiers are pressed and released in the order Super, Alt,
// Control, Shift, each event followed by a random pause below half a millisecond; the key is
// held 3 ms, 10 ms follow the tap, and then each modifier name given that denotes a key gets
// one more release. An invalid key fails with "Invalid key flag specified." and kKeyFormsHint
// before any event.
support::Status tapKey(const support::Context& ctx, std::string_view key, const std::vector<std::string>& modifiers);

// Presses (`down`) or releases `key` with the named modifiers, in the order of tapKey, then waits
// 10 ms; a release ends with the same extra releases as a tap. Keys are read as for tapKey, but a
// character is always pressed on a key of its own on the keyboard (a borrowed key cannot be held
// across calls). A shifted symbol is handled as in tapKey for both directions alike, so a press
// and the matching release leave nothing down.
support::Status toggleKey(std::string_view key, const std::vector<std::string>& modifiers, bool down);

// --- Building blocks shared with the typing path ---

enum class KeyDirection { kPress, kRelease };

// One key event for `code` at the server's current time, recorded in the held-input record; waits
// until the server has processed it and reports its error.
support::Status sendKeyCode(const Connection& conn, uint8_t code, KeyDirection direction);

// A pause inside a sequence of events; sequences always run to their end so nothing is left down.
void inputPause(std::chrono::microseconds duration);

// Key events, and other requests that must be ordered with them, sent without waiting for the
// server after each and checked together: a batch costs one round trip however long it is. The
// server processes the requests of one connection in order, so a group lock queued between two
// key events is in force for the second. A press is recorded in the held-input record when it is
// queued, a release once the server has processed it. Not thread-safe; one per operation.
class KeyBatch {
 public:
  explicit KeyBatch(const Connection& conn) : conn_(conn) {}
  KeyBatch(const KeyBatch&) = delete;
  KeyBatch& operator=(const KeyBatch&) = delete;

  void Press(uint8_t code) { key(code, KeyDirection::kPress); }
  void Release(uint8_t code) { key(code, KeyDirection::kRelease); }
  // Another request of the batch, sent with its _checked variant; `what` names it in an error.
  void Add(xcb_void_cookie_t cookie, const char* what);

  // Waits until the server has processed everything queued and reports the first error (the X
  // error as "press key code 38: X error …", or the broken connection). After an error every key
  // the batch pressed since the last check gets a release, so nothing stays down.
  support::Status Check();

 private:
  struct Pending {
    xcb_void_cookie_t cookie;
    const char* what;  // nullptr for a key event
    uint8_t code;
    KeyDirection direction;
  };
  void key(uint8_t code, KeyDirection direction);

  const Connection& conn_;
  std::vector<Pending> pending_;
};

}  // namespace talvane::x11
