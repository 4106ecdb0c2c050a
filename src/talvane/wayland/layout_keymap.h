// The keyboard layout the compositor gives its clients (wl_keyboard's keymap), for knowing which key symbols the user's keyboard can produce.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "support/context.h"
#include "support/error.h"
#include "talvane/wayland/compositor.h"

struct wl_keyboard;
struct xkb_context;
struct xkb_keymap;

namespace talvane::wayland {

// The seat's keyboard as a client sees it: the keymap the compositor sends (again when the user
// changes layouts), and the key symbols its active layout holds on the levels a compositor reaches
// with Shift and AltGr (1 to 4). Not thread-safe: callers hold the action lock.
class LayoutKeymap {
 public:
  // Errors: the seat has no keyboard within the compositor's bound; no keymap within the compositor's bound; a keymap
  // libxkbcommon cannot read.
  static support::Result<std::unique_ptr<LayoutKeymap>> Create(const support::Context& ctx, Compositor& compositor);
  ~LayoutKeymap();
  LayoutKeymap(const LayoutKeymap&) = delete;
  LayoutKeymap& operator=(const LayoutKeymap&) = delete;

  // Reads what the compositor sent since (a new keymap, a layout switch).
  support::Status Refresh(const support::Context& ctx);
  // Whether a key of the active layout produces `keysym` on level 1 to 4.
  bool Produces(uint32_t keysym) const { return symbols_.count(keysym) != 0; }
  // The evdev code (XKB's minus 8) of the lowest key of the active layout that has `keysym` on its
  // first level, or nothing.
  std::optional<uint32_t> BaseLevelKey(uint32_t keysym) const;

  // Called from the listener.
  void OnKeymap(uint32_t format, int fd, uint32_t size);
  void OnGroup(uint32_t group);

 private:
  explicit LayoutKeymap(Compositor& compositor) : compositor_(compositor) {}
  void collect();

  Compositor& compositor_;
  wl_keyboard* keyboard_ = nullptr;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  uint32_t group_ = 0;
  bool received_ = false;
  std::optional<support::Error> failure_;
  std::unordered_set<uint32_t> symbols_;
  std::unordered_map<uint32_t, uint32_t> baseLevelKeys_;  // key symbol to evdev code
};

}  // namespace talvane::wayland
