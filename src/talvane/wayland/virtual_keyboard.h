// talvane's virtual keyboard on a wlroots compositor: a keymap of its own for the symbols each call needs, key events, held keys.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/wayland/compositor.h"
#include "talvane/wayland/keymap.h"

struct zwp_virtual_keyboard_v1;

namespace talvane::wayland {

// A keyboard device of this client's own (zwp_virtual_keyboard_v1). Its keymap is sent with it and
// applies to its own key events only: the compositor hands it to the focused client with them, in
// order, so the user's keyboard and its keymap are never touched, and a client reads a key event
// in the keymap that was current when it was sent. Not thread-safe: callers hold the action lock.
class VirtualKeyboard {
 public:
  // Errors: the compositor lacks the protocol or a seat; the keymap's and the round trip's errors.
  static support::Result<std::unique_ptr<VirtualKeyboard>> Create(const support::Context& ctx, Compositor& compositor);
  ~VirtualKeyboard();
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  // Taps one key per symbol of `strokes`, in order, pausing `intervalMs` after each. The keymap
  // carries the distinct symbols of a stretch of text, up to the slots free beside held keys; a
  // longer variety sends the next keymap between two stretches. One round trip per stretch, or
  // per stroke with an interval. A cancelled context stops between strokes.
  support::Status Type(const support::Context& ctx, const std::vector<Keysym>& strokes, int64_t intervalMs);

  // Presses the modifier keys in order, then the key; holds it 3 ms; releases the modifiers in the
  // same order, then the key; 10 ms. The key carries `key` (level 2 is reached with Shift).
  support::Status Tap(const support::Context& ctx, SlotSymbols key, const std::vector<ModifierKey>& modifiers);
  // Presses (`down`) the modifiers then the key, or releases them in the same order; 10 ms. A key
  // left down keeps its key code and symbols in every later keymap until it is released.
  support::Status Toggle(const support::Context& ctx, SlotSymbols key, const std::vector<ModifierKey>& modifiers,
                         bool down);
  // Releases every key this keyboard holds, last pressed first, and waits until the compositor
  // has them.
  support::Status ReleaseHeld(const support::Context& ctx);
  bool HoldsKeys() const { return !held_.empty(); }

 private:
  explicit VirtualKeyboard(Compositor& compositor) : compositor_(compositor) {}
  // Makes the keymap carry every symbol set of `needed` (held keys keep theirs) and sends it when
  // it changed; returns the XKB code of each in order.
  support::Result<std::vector<uint32_t>> carry(const support::Context& ctx, const std::vector<SlotSymbols>& needed);
  support::Status sendKeymap(const std::vector<SlotSymbols>& slots);
  void key(uint32_t code, bool down);

  Compositor& compositor_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  std::vector<SlotSymbols> slots_;  // the keymap sent last: slot i is key code kFirstSlotCode + i
  std::vector<uint32_t> held_;      // XKB codes pressed and not released, in press order
};

}  // namespace talvane::wayland
