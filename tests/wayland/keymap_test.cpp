// The virtual keyboard's keymaps: what libxkbcommon makes of them, key by key and level by level.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

#include "talvane/wayland/keymap.h"

namespace talvane::wayland {
namespace {

// Every slot gives its symbols at the levels asked for, the modifier keys set their modifiers,
// and the text that travels to the compositor compiles again to the same keymap.
TEST(KeymapTest, SlotsAndModifiersCompileAsWritten) {
  const std::vector<SlotSymbols> slots{
      {keysymForCharacter(U'a'), keysymForCharacter(U'A')},
      {keysymForCharacter(U'1'), keysymForCharacter(U'!')},
      {keysymForCharacter(U'中'), 0},
      {keysymForCharacter(U'😀'), 0},
      {keysymForCharacter(U'é'), 0},
      {0xff0d, 0},  // Return
  };
  auto text = compileKeymap(keymapSource(slots));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  auto* ctx = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  auto* keymap = xkb_keymap_new_from_string(ctx, text->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(keymap, nullptr);
  auto* state = xkb_state_new(keymap);
  for (size_t i = 0; i < slots.size(); ++i) {
    const xkb_keycode_t code = kFirstSlotCode + static_cast<xkb_keycode_t>(i);
    EXPECT_EQ(xkb_state_key_get_one_sym(state, code), slots[i].base) << i;
  }
  char utf8[16];
  xkb_state_key_get_utf8(state, kFirstSlotCode + 3, utf8, sizeof utf8);
  EXPECT_STREQ(utf8, "😀");
  // Shift from its fixed key reaches level 2; Control does not change the symbol.
  xkb_state_update_key(state, static_cast<xkb_keycode_t>(ModifierKey::kShiftL), XKB_KEY_DOWN);
  EXPECT_EQ(xkb_state_key_get_one_sym(state, kFirstSlotCode), keysymForCharacter(U'A'));
  EXPECT_EQ(xkb_state_key_get_one_sym(state, kFirstSlotCode + 1), keysymForCharacter(U'!'));
  EXPECT_EQ(xkb_state_key_get_one_sym(state, kFirstSlotCode + 2), keysymForCharacter(U'中'));
  xkb_state_update_key(state, static_cast<xkb_keycode_t>(ModifierKey::kShiftL), XKB_KEY_UP);
  const struct {
    ModifierKey key;
    const char* modifier;
  } mods[] = {{ModifierKey::kControlL, XKB_MOD_NAME_CTRL},
              {ModifierKey::kAltL, XKB_MOD_NAME_ALT},
              {ModifierKey::kSuperL, XKB_MOD_NAME_LOGO},
              {ModifierKey::kShiftR, XKB_MOD_NAME_SHIFT}};
  for (const auto& m : mods) {
    xkb_state_update_key(state, static_cast<xkb_keycode_t>(m.key), XKB_KEY_DOWN);
    EXPECT_EQ(xkb_state_mod_name_is_active(state, m.modifier, XKB_STATE_MODS_EFFECTIVE), 1) << m.modifier;
    EXPECT_EQ(xkb_state_key_get_one_sym(state, kFirstSlotCode + 2), keysymForCharacter(U'中'));
    xkb_state_update_key(state, static_cast<xkb_keycode_t>(m.key), XKB_KEY_UP);
  }
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  xkb_context_unref(ctx);
}

// A keymap of every slot the keyboard has still compiles.
TEST(KeymapTest, FullKeymapCompiles) {
  std::vector<SlotSymbols> slots;
  for (size_t i = 0; i < kSlotCount; ++i) slots.push_back({keysymForCharacter(0x4E00 + static_cast<char32_t>(i)), 0});
  EXPECT_TRUE(compileKeymap(keymapSource(slots)).ok());
}

}  // namespace
}  // namespace talvane::wayland
