// The virtual keyboard: slots assigned per call, the keymap sent through a memfd, key events and the held-key list.
#include "talvane/wayland/virtual_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace talvane::wayland {
namespace {

// evdev codes are XKB codes minus 8.
constexpr uint32_t kEvdevOffset = 8;

bool isSlotCode(uint32_t code) { return code >= kFirstSlotCode && code <= kLastSlotCode; }

// The real modifier a fixed key sets, as a bit of XKB's modifier mask (Shift, Lock, Control,
// Mod1 ... Mod5 are indices 0 to 7 in every keymap); 0 for other keys.
uint32_t modifierMask(uint32_t code) {
  switch (static_cast<ModifierKey>(code)) {
    case ModifierKey::kShiftL: case ModifierKey::kShiftR: return 1u << 0;
    case ModifierKey::kControlL: case ModifierKey::kControlR: return 1u << 2;
    case ModifierKey::kAltL: case ModifierKey::kAltR: return 1u << 3;
    case ModifierKey::kSuperL: case ModifierKey::kSuperR: return 1u << 6;
  }
  return 0;
}

// A modifier's own symbol is its fixed key, where the keymap maps it to its modifier: on a slot it
// would be a key without effect.
std::optional<uint32_t> fixedModifierCode(Keysym sym) {
  switch (sym) {
    case 0xffe1: return static_cast<uint32_t>(ModifierKey::kShiftL);
    case 0xffe2: return static_cast<uint32_t>(ModifierKey::kShiftR);
    case 0xffe3: return static_cast<uint32_t>(ModifierKey::kControlL);
    case 0xffe4: return static_cast<uint32_t>(ModifierKey::kControlR);
    case 0xffe9: return static_cast<uint32_t>(ModifierKey::kAltL);
    case 0xffea: return static_cast<uint32_t>(ModifierKey::kAltR);
    case 0xffeb: return static_cast<uint32_t>(ModifierKey::kSuperL);
    case 0xffec: return static_cast<uint32_t>(ModifierKey::kSuperR);
    default: return std::nullopt;
  }
}

}  // namespace

support::Result<std::unique_ptr<VirtualKeyboard>> VirtualKeyboard::Create(const support::Context& ctx,
                                                                          Compositor& compositor) {
  if (compositor.VirtualKeyboardManager() == nullptr) {
    return support::Error::New(std::string("the Wayland compositor does not offer ") + kVirtualKeyboardProtocol);
  }
  if (compositor.Seat() == nullptr) return support::Error::New("the Wayland compositor has no seat");
  std::unique_ptr<VirtualKeyboard> kb(new VirtualKeyboard(compositor));
  kb->keyboard_ =
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(compositor.VirtualKeyboardManager(), compositor.Seat());
  // A key event before any keymap is a protocol error, so the keyboard gets one at once.
  const bool seatHadKeyboard = compositor.SeatHasKeyboard();
  if (auto err = kb->sendKeymap({})) return *err;
  if (auto err = compositor.Roundtrip(ctx)) return *err;
  if (!seatHadKeyboard) {
    // A seat without a keyboard gains one with ours: clients bind their keyboard only when they
    // see that, and key events sent before they have are lost to them. There is no telling when
    // they have, so the first keyboard of a seat gives them a moment.
    if (auto err = compositor.DispatchUntil(ctx, [&] { return compositor.SeatHasKeyboard(); })) return *err;
    if (auto err = support::SleepFor(ctx, std::chrono::milliseconds(300))) return *err;
    if (auto err = compositor.Roundtrip(ctx)) return *err;
  }
  return kb;
}

VirtualKeyboard::~VirtualKeyboard() {
  if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
}

support::Status VirtualKeyboard::sendKeymap(const std::vector<SlotSymbols>& slots) {
  auto text = compileKeymap(keymapSource(slots));
  if (!text.ok()) return text.error();
  const int fd = ::memfd_create("talvane-keymap", MFD_CLOEXEC);
  if (fd < 0) return support::Error::New(std::string("create keymap file: ") + std::strerror(errno));
  const size_t size = text->size() + 1;  // the text travels with its terminating NUL
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, text->c_str() + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return support::Error::New(std::string("write keymap file: ") + std::strerror(e));
    }
    written += static_cast<size_t>(n);
  }
  // libwayland duplicates the descriptor into the request, so ours can go at once.
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  ::close(fd);
  slots_ = slots;
  // A new keymap starts the compositor's state of this keyboard afresh: held modifiers are stated again.
  uint32_t depressed = 0;
  for (uint32_t c : held_) depressed |= modifierMask(c);
  zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
  return std::nullopt;
}

support::Result<std::vector<uint32_t>> VirtualKeyboard::carry(const support::Context&,
                                                              const std::vector<SlotSymbols>& needed) {
  std::vector<SlotSymbols> slots = slots_;
  std::vector<bool> inUse(slots.size(), false);
  for (uint32_t code : held_) {
    if (isSlotCode(code)) inUse[code - kFirstSlotCode] = true;
  }
  std::vector<uint32_t> codes;
  codes.reserve(needed.size());
  size_t nextFree = 0;
  for (const SlotSymbols& want : needed) {
    if (auto fixed = fixedModifierCode(want.base)) {
      codes.push_back(*fixed);
      continue;
    }
    auto it = std::find(slots.begin(), slots.end(), want);
    size_t index = 0;
    if (it != slots.end()) {
      index = static_cast<size_t>(it - slots.begin());
    } else {
      while (nextFree < slots.size() && inUse[nextFree]) ++nextFree;
      if (nextFree < slots.size()) {
        index = nextFree;
      } else if (slots.size() < kSlotCount) {
        slots.emplace_back();
        inUse.push_back(false);
        index = slots.size() - 1;
      } else {
        return support::Error::New("the keymap has no free key for " + std::to_string(needed.size()) +
                                   " symbols beside the keys held down");
      }
      slots[index] = want;
    }
    inUse[index] = true;
    codes.push_back(kFirstSlotCode + static_cast<uint32_t>(index));
  }
  if (slots != slots_) {
    if (auto err = sendKeymap(slots)) return *err;
  }
  return codes;
}

void VirtualKeyboard::key(uint32_t code, bool down) {
  // A modifier is stated, not pressed: clients act on the modifier state, and a key event of a
  // modifier key reaches them as a key of its own, which some take for a shortcut.
  if (modifierMask(code) == 0) {
    zwp_virtual_keyboard_v1_key(keyboard_, eventTime(), code - kEvdevOffset,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  if (down) {
    held_.push_back(code);
  } else {
    auto it = std::find(held_.begin(), held_.end(), code);
    if (it != held_.end()) held_.erase(it);
  }
  // The compositor does not work modifiers out from a virtual keyboard's keys: the client states
  // them, and the focused client gets them before the next key.
  if (modifierMask(code) != 0) {
    uint32_t depressed = 0;
    for (uint32_t c : held_) depressed |= modifierMask(c);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
  }
}

support::Status VirtualKeyboard::Type(const support::Context& ctx, const std::vector<Keysym>& strokes,
                                      int64_t intervalMs) {
  size_t heldSlots = 0;
  for (uint32_t code : held_) heldSlots += isSlotCode(code) ? 1 : 0;
  const size_t capacity = kSlotCount - heldSlots;
  size_t start = 0;
  while (start < strokes.size()) {
    // The longest stretch whose distinct symbols fit the free slots.
    std::vector<SlotSymbols> distinct;
    size_t end = start;
    for (; end < strokes.size(); ++end) {
      const SlotSymbols s{strokes[end], 0};
      if (std::find(distinct.begin(), distinct.end(), s) != distinct.end()) continue;
      if (distinct.size() == capacity) break;
      distinct.push_back(s);
    }
    if (distinct.empty()) return support::Error::New("no key is free for typing beside the keys held down");
    auto codes = carry(ctx, distinct);
    if (!codes.ok()) return codes.error();
    for (size_t i = start; i < end; ++i) {
      if (auto err = ctx.Err()) {
        (void)compositor_.Roundtrip(support::Context::Background());
        return err;
      }
      const SlotSymbols s{strokes[i], 0};
      const uint32_t code = (*codes)[static_cast<size_t>(std::find(distinct.begin(), distinct.end(), s) - distinct.begin())];
      key(code, true);
      key(code, false);
      if (intervalMs > 0) {
        if (auto err = compositor_.Roundtrip(ctx)) return err;
        if (auto err = support::SleepFor(ctx, std::chrono::milliseconds(intervalMs))) return err;
      }
    }
    if (auto err = compositor_.Roundtrip(ctx)) return err;
    start = end;
  }
  return std::nullopt;
}

support::Status VirtualKeyboard::Tap(const support::Context& ctx, SlotSymbols symbols,
                                     const std::vector<ModifierKey>& modifiers) {
  auto codes = carry(ctx, {symbols});
  if (!codes.ok()) return codes.error();
  const uint32_t code = (*codes)[0];
  // The keymap (and the keyboard, the first time) in place at the compositor before the tap.
  if (auto err = compositor_.Roundtrip(ctx)) return err;
  // A modifier that key_toggle holds stays held: the tap neither presses nor releases it.
  std::vector<uint32_t> pressed;
  for (ModifierKey m : modifiers) {
    const uint32_t c = static_cast<uint32_t>(m);
    if (std::find(held_.begin(), held_.end(), c) != held_.end()) continue;
    key(c, true);
    pressed.push_back(c);
  }
  key(code, true);
  if (auto err = compositor_.Roundtrip(ctx)) return err;
  // The sequence runs to its end whatever the context says, so nothing is left down.
  (void)support::SleepFor(support::Context::Background(), std::chrono::milliseconds(3));
  for (uint32_t c : pressed) key(c, false);
  key(code, false);
  if (auto err = compositor_.Roundtrip(support::Context::Background())) return err;
  (void)support::SleepFor(support::Context::Background(), std::chrono::milliseconds(10));
  return std::nullopt;
}

support::Status VirtualKeyboard::Toggle(const support::Context& ctx, SlotSymbols symbols,
                                        const std::vector<ModifierKey>& modifiers, bool down) {
  uint32_t code = 0;
  if (down) {
    auto codes = carry(ctx, {symbols});
    if (!codes.ok()) return codes.error();
    code = (*codes)[0];
  } else {
    // A release finds the key where it was pressed; a key not held has nothing to release.
    auto it = std::find(slots_.begin(), slots_.end(), symbols);
    if (auto fixed = fixedModifierCode(symbols.base)) {
      code = *fixed;
    } else if (it != slots_.end()) {
      code = kFirstSlotCode + static_cast<uint32_t>(it - slots_.begin());
    }
  }
  for (ModifierKey m : modifiers) {
    const uint32_t c = static_cast<uint32_t>(m);
    const bool isHeld = std::find(held_.begin(), held_.end(), c) != held_.end();
    if (down != isHeld) key(c, down);
  }
  if (code != 0) {
    const bool isHeld = std::find(held_.begin(), held_.end(), code) != held_.end();
    if (down != isHeld) key(code, down);
  }
  if (auto err = compositor_.Roundtrip(ctx)) return err;
  (void)support::SleepFor(support::Context::Background(), std::chrono::milliseconds(10));
  return std::nullopt;
}

support::Status VirtualKeyboard::ReleaseHeld(const support::Context& ctx) {
  if (held_.empty()) return std::nullopt;
  const std::vector<uint32_t> held(held_.rbegin(), held_.rend());
  for (uint32_t code : held) key(code, false);
  return compositor_.Roundtrip(ctx);
}

}  // namespace talvane::wayland
