// The keyboard as the X server has it now, read through XKB: which key, group and modifiers give a key symbol, and which keys are free.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "support/error.h"
#include "talvane/x11/display.h"
#include "talvane/x11/key_tables.h"

struct xkb_keymap;
struct xkb_state;

namespace talvane::x11 {

// Real modifier bits of the core protocol.
inline constexpr uint8_t kShiftMask = 1u << 0;
inline constexpr uint8_t kLockMask = 1u << 1;

// How to type one key symbol on the keyboard's own keys: the key code, the layout group that must
// be in force (index from 0), and the keys to hold while pressing it (modifier keys such as Shift_L
// or ISO_Level3_Shift, in press order).
struct KeyChoice {
  uint8_t code = 0;
  uint8_t group = 0;
  std::vector<uint8_t> modifierCodes;
};

// A snapshot of the keyboard of one X server: the keymap (every group, level, type and action)
// and the state (active group, locked modifiers) read with libxkbcommon-x11 from the core
// keyboard device. Symbols are looked up in the active group first, then in the other groups,
// with the modifiers that select their level under the locked modifiers as they are, so Caps Lock
// or Num Lock never turn a character into another. Copies share the keymap; not thread-safe.
class KeyboardLayout {
 public:
  // Reads keymap and state over `conn` (a few pipelined requests). Fails when the server has no
  // XKB or the connection is broken.
  static support::Result<KeyboardLayout> Read(const Connection& conn);

  // The keyboard of the server behind `conn`, as Read gives it: a copy of the snapshot kept from
  // the last call while the server has announced no change of the keymap, the compatibility map,
  // the locked modifiers or the group since (XKB events on a connection of the cache's own,
  // collected after one round trip on it, so every change the server made before is seen), else
  // a fresh Read over `conn`. Falls back to a Read per call when that connection cannot be
  // opened. Callers hold the session's action lock; the cache's lock is never held while talking
  // to the server.
  static support::Result<KeyboardLayout> Current(const std::shared_ptr<Connection>& conn);

  KeyboardLayout(const KeyboardLayout&);
  KeyboardLayout& operator=(const KeyboardLayout&);
  KeyboardLayout(KeyboardLayout&&) noexcept;
  KeyboardLayout& operator=(KeyboardLayout&&) noexcept;
  ~KeyboardLayout();

  // The key, group and held modifiers that give `sym` under the locked modifiers assumed by the
  // last Assume (at first the server's own); nullptr when no group has it or only a modifier lock
  // change would reach it. Prefers the active group, then fewer held modifiers, then lower
  // levels, then lower groups.
  const KeyChoice* Find(KeySym sym) const;

  // The key code for a key argument: the key carrying `sym` in the active group, else the one
  // carrying it in another group (shortcuts keep working on a non-Latin layout); nullopt when no
  // key carries it.
  std::optional<uint8_t> KeyCodeFor(KeySym sym) const;

  // Key codes that carry no symbol in any group, ascending: the ones typing may borrow.
  const std::vector<uint8_t>& FreeKeyCodes() const { return free_; }
  // The keyboard's range of key codes (XKB requests that change the map must name it).
  uint8_t MinKeyCode() const { return minKeyCode_; }
  uint8_t MaxKeyCode() const { return maxKeyCode_; }

  // The effective group (index from 0), and the locked group the server holds.
  uint8_t ActiveGroup() const { return static_cast<uint8_t>(group_); }
  uint8_t LockedGroup() const { return lockedGroup_; }

  // Whether key code `code` carries `sym` on the first level of group `group` (index from 0).
  bool Carries(uint8_t code, uint8_t group, KeySym sym) const;

  // Treats `codes` (key codes an earlier text borrowed and has not given back) as free: their
  // symbols are no layout keys, and they join FreeKeyCodes.
  void Lend(const std::vector<uint8_t>& codes);

  // The modifiers the server has locked (core bits: kLockMask for Caps Lock, Mod2 for Num Lock).
  uint8_t LockedModifiers() const { return serverLocked_; }
  // Recomputes Find's choices as if the locked modifiers were `locked`.
  void Assume(uint8_t locked);

  // Whether a Lock modifier left in force would change `sym` when it arrives on a key that does
  // not use Lock itself: clients then turn it into its other case.
  static bool HasCase(KeySym sym);

 private:
  KeyboardLayout() = default;
  void index();

  std::shared_ptr<xkb_keymap> keymap_;  // never changed once read, so copies share it
  uint32_t group_ = 0;
  uint8_t lockedGroup_ = 0;
  uint8_t minKeyCode_ = 8;
  uint8_t maxKeyCode_ = 255;
  uint8_t serverLocked_ = 0;
  uint8_t assumedLocked_ = 0;
  std::vector<uint8_t> modifierKeys_ = std::vector<uint8_t>(8, 0);  // per core modifier bit; 0: none
  std::unordered_map<KeySym, KeyChoice> choices_;
  std::unordered_map<KeySym, uint8_t> anyGroup_;
  std::vector<uint8_t> free_;
  std::vector<uint8_t> lent_;  // key codes Lend made free again
};

}  // namespace talvane::x11
