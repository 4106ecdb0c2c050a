// The keyboard read through libxkbcommon-x11: each group's symbols with the modifiers for their level, modifier keys, free key codes.
#include "talvane/x11/keyboard_layout.h"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <utility>

#include "talvane/x11/xkb_protocol.h"

namespace talvane::x11 {
namespace {

// One context for the process: keymaps read from a server never touch its include paths.
xkb_context* processContext() {
  static xkb_context* context =
      xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  return context;
}

struct StateDeleter {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
using StatePtr = std::unique_ptr<xkb_state, StateDeleter>;

// How good a way of typing a symbol is: the active group, then fewer held modifiers, then a lower
// level, then a lower group, then a lower key code.
using Rank = std::tuple<bool, int, xkb_level_index_t, xkb_layout_index_t, xkb_keycode_t>;

}  // namespace

KeyboardLayout::KeyboardLayout(const KeyboardLayout&) = default;
KeyboardLayout& KeyboardLayout::operator=(const KeyboardLayout&) = default;
KeyboardLayout::KeyboardLayout(KeyboardLayout&&) noexcept = default;
KeyboardLayout& KeyboardLayout::operator=(KeyboardLayout&&) noexcept = default;
KeyboardLayout::~KeyboardLayout() = default;

support::Result<KeyboardLayout> KeyboardLayout::Read(const Connection& conn) {
  xcb_connection_t* c = conn.get();
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    if (auto err = conn.Broken()) return err->Wrap("read keyboard");
    return support::Error::New("read keyboard: the X server does not offer XKB");
  }
  const int32_t device = xkb_x11_get_core_keyboard_device_id(c);
  xkb_keymap* keymap =
      device < 0 ? nullptr : xkb_x11_keymap_new_from_device(processContext(), c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) {
    if (auto err = conn.Broken()) return err->Wrap("read keyboard");
    return support::Error::New("read keyboard: the X server's keymap could not be read");
  }
  KeyboardLayout layout;
  layout.keymap_.reset(keymap, xkb_keymap_unref);
  StatePtr state(xkb_x11_state_new_from_device(keymap, c, device));
  if (!state) {
    if (auto err = conn.Broken()) return err->Wrap("read keyboard");
    return support::Error::New("read keyboard: the X server's keyboard state could not be read");
  }
  layout.group_ = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
  layout.lockedGroup_ = static_cast<uint8_t>(xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_LOCKED) & 3);
  layout.minKeyCode_ = static_cast<uint8_t>(std::min<xkb_keycode_t>(xkb_keymap_min_keycode(keymap), 255));
  layout.maxKeyCode_ = static_cast<uint8_t>(std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255));
  layout.serverLocked_ = static_cast<uint8_t>(xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED) & 0xff);
  layout.assumedLocked_ = layout.serverLocked_;

  const xkb_keycode_t lo = xkb_keymap_min_keycode(keymap), hi = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
  for (xkb_keycode_t kc = lo; kc <= hi; ++kc) {
    // A key that carries nothing in any group is free; one whose press sets exactly one modifier
    // (other than Lock, which cannot be held) is that modifier's key.
    bool carries = false;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, kc);
    for (xkb_layout_index_t g = 0; g < layouts && !carries; ++g) {
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, kc, g);
      for (xkb_level_index_t l = 0; l < levels && !carries; ++l) {
        const xkb_keysym_t* syms = nullptr;
        carries = xkb_keymap_key_get_syms_by_level(keymap, kc, g, l, &syms) > 0;
      }
    }
    if (!carries) {
      layout.free_.push_back(static_cast<uint8_t>(kc));
      continue;
    }
    StatePtr pressed(xkb_state_new(keymap));
    if (!pressed) continue;
    xkb_state_update_key(pressed.get(), kc, XKB_KEY_DOWN);
    const xkb_mod_mask_t mods = xkb_state_serialize_mods(pressed.get(), XKB_STATE_MODS_DEPRESSED) & 0xff;
    if (std::popcount(mods) == 1 && mods != kLockMask) {
      uint8_t& key = layout.modifierKeys_[std::countr_zero(mods)];
      if (key == 0) key = static_cast<uint8_t>(kc);
    }
  }
  layout.index();
  return layout;
}

namespace {

// The cache of KeyboardLayout::Current: the input connection it was read over, the connection that
// receives the keyboard's XKB events, and the snapshot.
struct KeyboardWatch {
  std::weak_ptr<Connection> input;
  std::optional<Connection> events;
  std::optional<KeyboardLayout> layout;
};

// Asks for the XKB events that announce a change Read would see: a new keyboard, a changed
// keymap or compatibility map, a change of the locked modifiers or of the group. (Held modifiers
// are left out: every Shift would announce itself.)
bool watchKeyboard(const Connection& conn) {
  xcb_connection_t* c = conn.get();
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    return false;
  }
  xcb_xkb_select_events_details_t details{};
  details.affectState = details.stateDetails = XCB_XKB_STATE_PART_MODIFIER_LOCK | XCB_XKB_STATE_PART_GROUP_BASE |
                                               XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
  const uint16_t all = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                       XCB_XKB_EVENT_TYPE_COMPAT_MAP_NOTIFY;
  const uint16_t mapParts = 0xff;  // every part of the keymap
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_xkb_select_events_aux_checked(c, XCB_XKB_ID_USE_CORE_KBD, all | XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0, all,
                                           mapParts, mapParts, &details));
  std::free(error);
  return error == nullptr && !conn.Broken();
}

// Whether the server announced a change since the last call: one round trip, so every event the
// server sent before it has arrived, then every event read. A broken connection counts as a
// change.
bool keyboardChanged(const Connection& conn) {
  if (auto err = conn.Sync()) return true;
  bool changed = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(conn.get())) {
    std::free(event);
    changed = true;
  }
  return changed;
}

}  // namespace

support::Result<KeyboardLayout> KeyboardLayout::Current(const std::shared_ptr<Connection>& conn) {
  static std::mutex mu;
  static KeyboardWatch* cache = new KeyboardWatch();  // guarded by mu; never destroyed
  KeyboardWatch watch;
  {
    std::lock_guard<std::mutex> lock(mu);
    watch = std::exchange(*cache, KeyboardWatch{});
  }
  if (watch.input.lock() != conn) watch = KeyboardWatch{};
  watch.input = conn;
  if (!watch.events) {
    watch.layout.reset();
    if (auto events = Connection::OpenNamed(conn->name()); events.ok() && watchKeyboard(*events)) {
      watch.events = std::move(*events);
    }
  } else if (keyboardChanged(*watch.events)) {
    watch.layout.reset();
    if (watch.events->Broken()) watch.events.reset();
  }
  if (!watch.layout) {
    auto layout = Read(*conn);
    if (!layout.ok()) return layout.error();
    // Kept only while events tell of changes; without them each call reads afresh.
    if (!watch.events) return layout;
    watch.layout = std::move(*layout);
  }
  KeyboardLayout copy = *watch.layout;
  {
    std::lock_guard<std::mutex> lock(mu);
    *cache = std::move(watch);
  }
  return copy;
}

bool KeyboardLayout::Carries(uint8_t code, uint8_t group, KeySym sym) const {
  const xkb_keysym_t* syms = nullptr;
  return xkb_keymap_key_get_syms_by_level(keymap_.get(), code, group, 0, &syms) == 1 && syms[0] == sym;
}

void KeyboardLayout::Lend(const std::vector<uint8_t>& codes) {
  lent_.insert(lent_.end(), codes.begin(), codes.end());
  index();
  free_.insert(free_.end(), codes.begin(), codes.end());
  std::sort(free_.begin(), free_.end());
  free_.erase(std::unique(free_.begin(), free_.end()), free_.end());
}

void KeyboardLayout::Assume(uint8_t locked) {
  assumedLocked_ = locked;
  index();
}

bool KeyboardLayout::HasCase(KeySym sym) { return xkb_keysym_to_upper(sym) != xkb_keysym_to_lower(sym); }

void KeyboardLayout::index() {
  choices_.clear();
  anyGroup_.clear();
  xkb_keymap* keymap = keymap_.get();
  StatePtr scratch(xkb_state_new(keymap));
  if (!scratch) return;
  const xkb_mod_index_t lockIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
  const xkb_layout_index_t groups = std::max<xkb_layout_index_t>(xkb_keymap_num_layouts(keymap), 1);
  std::unordered_map<KeySym, Rank> ranks;
  const xkb_keycode_t lo = xkb_keymap_min_keycode(keymap), hi = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
  for (xkb_keycode_t kc = lo; kc <= hi; ++kc) {
    if (std::find(lent_.begin(), lent_.end(), kc) != lent_.end()) continue;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, kc);
    for (xkb_layout_index_t g = 0; g < layouts; ++g) {
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, kc, g);
      for (xkb_level_index_t l = 0; l < levels; ++l) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap, kc, g, l, &syms) != 1) continue;
        anyGroup_.try_emplace(syms[0], static_cast<uint8_t>(kc));
      }
    }
    // Each group of the keyboard in force in turn; the key's own group follows from it (a key
    // with fewer groups wraps or clamps).
    for (xkb_layout_index_t effective = 0; effective < groups; ++effective) {
      xkb_state_update_mask(scratch.get(), 0, 0, assumedLocked_, 0, 0, effective);
      const xkb_layout_index_t g = xkb_state_key_get_layout(scratch.get(), kc);
      if (g == XKB_LAYOUT_INVALID) continue;
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, kc, g);
      for (xkb_level_index_t l = 0; l < levels; ++l) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap, kc, g, l, &syms) != 1) continue;
        const KeySym sym = syms[0];
        xkb_mod_mask_t masks[16];
        const size_t n = xkb_keymap_key_get_mods_for_level(keymap, kc, g, l, masks, std::size(masks));
        for (size_t i = 0; i < n; ++i) {
          // The type's own combination, or it with Shift added or taken away: under Caps Lock the
          // lower-case letter is Shift plus the key.
          for (xkb_mod_mask_t m : {masks[i], masks[i] | kShiftMask, masks[i] & ~xkb_mod_mask_t{kShiftMask}}) {
            // A modifier already locked need not be held; one that cannot be held rules the way out.
            const xkb_mod_mask_t held = m & 0xff & ~xkb_mod_mask_t{assumedLocked_};
            bool pressable = (held & kLockMask) == 0;
            for (int bit = 0; bit < 8 && pressable; ++bit) pressable = !(held & (1u << bit)) || modifierKeys_[bit] != 0;
            if (!pressable) continue;
            // What the server will make of it: the key's symbol under the held and locked modifiers.
            xkb_state_update_mask(scratch.get(), held, 0, assumedLocked_, 0, 0, effective);
            const xkb_keysym_t* got = nullptr;
            if (xkb_state_key_get_syms(scratch.get(), kc, &got) != 1 || got[0] != sym) continue;
            // Lock that the key does not use makes clients change the case of what it gives.
            if ((assumedLocked_ & kLockMask) && lockIndex != XKB_MOD_INVALID && HasCase(sym) &&
                !xkb_state_mod_index_is_consumed(scratch.get(), kc, lockIndex)) {
              continue;
            }
            const Rank rank{effective != group_, std::popcount(held), l, effective, kc};
            auto [it, added] = ranks.try_emplace(sym, rank);
            if (!added && !(rank < it->second)) continue;
            it->second = rank;
            KeyChoice choice{static_cast<uint8_t>(kc), static_cast<uint8_t>(effective), {}};
            for (int bit = 0; bit < 8; ++bit) {
              if (held & (1u << bit)) choice.modifierCodes.push_back(modifierKeys_[bit]);
            }
            choices_[sym] = std::move(choice);
          }
        }
      }
    }
  }
}

const KeyChoice* KeyboardLayout::Find(KeySym sym) const {
  auto it = choices_.find(sym);
  return it == choices_.end() ? nullptr : &it->second;
}

std::optional<uint8_t> KeyboardLayout::KeyCodeFor(KeySym sym) const {
  if (const KeyChoice* choice = Find(sym)) return choice->code;
  if (auto it = anyGroup_.find(sym); it != anyGroup_.end()) return it->second;
  return std::nullopt;
}

}  // namespace talvane::x11
