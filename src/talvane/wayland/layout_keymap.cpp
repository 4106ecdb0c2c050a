// The keyboard layout the compositor gives its clients: wl_keyboard's keymap read with libxkbcommon, its active layout's key symbols.
#include "talvane/wayland/layout_keymap.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>

namespace talvane::wayland {
namespace {

// Levels beyond the fourth need modifiers (Level5, several locks) a compositor does not press for
// a key symbol.
constexpr xkb_level_index_t kReachableLevels = 4;

// The listener's data pointer is the LayoutKeymap registered in Create, so the keymap event
// reaches that object's OnKeymap.
void onKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  static_cast<LayoutKeymap*>(data)->OnKeymap(format, fd, size);
}
void onEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
// Of the modifiers event only the last argument, the effective layout group, is used; the
// depressed, latched and locked modifier masks are ignored.
void onModifiers(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t group) {
  static_cast<LayoutKeymap*>(data)->OnGroup(group);
}

// The fields follow wl_keyboard_listener's order: keymap, enter, leave, key, modifiers,
// repeat_info. Key repeat information is left without a handler.
const wl_keyboard_listener kListener{onKeymap, onEnter, onLeave, onKey, onModifiers, nullptr};

}  // namespace

support::Result<std::unique_ptr<LayoutKeymap>> LayoutKeymap::Create(const support::Context& ctx,
                                                                    Compositor& compositor) {
  // Without a seat there is no keyboard to ask for, so the function fails before waiting on
  // anything.
  if (compositor.Seat() == nullptr) return support::Error::New("the Wayland compositor offers no seat");
  // A seat whose keyboard is a device just made (a remote desktop's) announces it shortly after.
  if (auto err = compositor.DispatchUntil(ctx, [&compositor] { return compositor.SeatHasKeyboard(); })) {
    // If the wait ended and the seat still has no keyboard, the error says so. If the keyboard
    // appeared anyway, the wait's own error (for example the context ending) is returned as it is.
    if (!compositor.SeatHasKeyboard()) return support::Error::Wrapping("the Wayland seat has no keyboard", *err);
    return *err;
  }
  std::unique_ptr<LayoutKeymap> k(new LayoutKeymap(compositor));
  k->xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (k->xkb_ == nullptr) return support::Error::New("libxkbcommon: cannot create a context");
  k->keyboard_ = wl_seat_get_keyboard(compositor.Seat());
  wl_keyboard_add_listener(k->keyboard_, &kListener, k.get());
  // The wait predicate reads the flags through a plain pointer, while `k` stays the owner that is
  // returned at the end.
  auto* raw = k.get();
  // The wait ends on the first keymap event, good or bad, because OnKeymap sets received_ on every
  // path.
  if (auto err = compositor.DispatchUntil(ctx, [raw] { return raw->received_ || raw->failure_.has_value(); })) {
    return err->Wrap("read the keyboard layout");
  }
  // A keymap did arrive but could not be used, so its reason is returned rather than an empty
  // layout.
  if (k->failure_) return *k->failure_;
  return k;
}

LayoutKeymap::~LayoutKeymap() {
  // The keyboard proxy is destroyed first, so no further event can call OnKeymap or OnGroup while
  // the keymap and context are released.
  if (keyboard_ != nullptr) wl_keyboard_destroy(keyboard_);
  if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
  if (xkb_ != nullptr) xkb_context_unref(xkb_);
}

support::Status LayoutKeymap::Refresh(const support::Context& ctx) {
  // The roundtrip dispatches whatever is queued, which may run OnKeymap or OnGroup and rebuild the
  // symbol sets before this returns.
  if (auto err = compositor_.Roundtrip(ctx)) return err;
  // failure_ reflects only the latest keymap, because a keymap that compiles clears it at the end
  // of OnKeymap.
  if (failure_) return *failure_;
  return std::nullopt;
}

void LayoutKeymap::OnKeymap(uint32_t format, int fd, uint32_t size) {
  // Set before any check, so Create's wait also ends on a keymap that is rejected below.
  received_ = true;
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
    ::close(fd);
    failure_ = support::Error::New("the Wayland compositor sent a keymap that is not an XKB keymap");
    return;
  }
  // The descriptor can be closed right after mapping, because the mapping stays valid without it.
  void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (text == MAP_FAILED) {
    failure_ = support::Error::New("cannot map the Wayland compositor's keymap");
    return;
  }
  // The keymap is NUL-terminated within `size`; strnlen keeps a compositor that forgot it in bounds.
  const size_t length = ::strnlen(static_cast<const char*>(text), size);
  // The parser reads the text into a keymap object, so the mapping is released right after.
  xkb_keymap* keymap = xkb_keymap_new_from_buffer(xkb_, static_cast<const char*>(text), length,
                                                  XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ::munmap(text, size);
  if (keymap == nullptr) {
    failure_ = support::Error::New("libxkbcommon cannot read the Wayland compositor's keymap");
    return;
  }
  // A keymap that fails to compile returns earlier and leaves the previous keymap and its symbol
  // sets in place. Only a compiled one replaces it.
  if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
  keymap_ = keymap;
  failure_.reset();
  collect();
}

void LayoutKeymap::OnGroup(uint32_t group) {
  // A modifiers event that keeps the same group (a plain Shift press, say) costs no rebuild.
  if (group == group_) return;
  group_ = group;
  collect();
}

std::optional<uint32_t> LayoutKeymap::BaseLevelKey(uint32_t keysym) const {
  auto it = baseLevelKeys_.find(keysym);
  if (it == baseLevelKeys_.end()) return std::nullopt;
  return it->second;
}

// Rebuilds both lookups from scratch for the current keymap_ and group_. With no keymap yet, both
// stay empty, so Produces is false and BaseLevelKey is empty for every symbol.
void LayoutKeymap::collect() {
  symbols_.clear();
  baseLevelKeys_.clear();
  if (keymap_ == nullptr) return;
  const xkb_keycode_t first = xkb_keymap_min_keycode(keymap_), last = xkb_keymap_max_keycode(keymap_);
  // `code != 0` stops the loop if `last` is the largest keycode value, where `++code` would wrap
  // to 0 and never exceed `last`.
  for (xkb_keycode_t code = first; code <= last && code != 0; ++code) {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap_, code);
    if (layouts == 0) continue;
    // A key with fewer layouts than the active group is read in its first layout. Example: group 1
    // on a key with one layout uses layout 0.
    const xkb_layout_index_t layout = group_ < layouts ? group_ : 0;
    const xkb_level_index_t levels = std::min(xkb_keymap_num_levels_for_key(keymap_, code, layout), kReachableLevels);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap_, code, layout, level, &syms);
      for (int i = 0; i < n; ++i) {
        symbols_.insert(syms[i]);
        // XKB keycodes are evdev codes plus 8, so codes below 8 have no evdev code. emplace keeps
        // the first entry, and codes rise, so the lowest key wins when several share a symbol.
        if (level == 0 && code >= 8) baseLevelKeys_.emplace(syms[i], code - 8);
      }
    }
  }
}

}  // namespace talvane::wayland
