// Writes talvane's keymaps as XKB text and compiles them with libxkbcommon.
#include "talvane/wayland/keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace talvane::wayland {
namespace {

// The symbol's XKB name, for example "a" or "Return". When libxkbcommon has no name (a result of 0
// or less), it is written as a hexadecimal keysym number instead.
std::string symbolName(Keysym sym) {
  char name[64];
  if (xkb_keysym_get_name(sym, name, sizeof name) <= 0) {
    std::snprintf(name, sizeof name, "0x%08x", static_cast<unsigned>(sym));
  }
  return name;
}

// Key names are the code's number, so a code and its name can never disagree.
std::string keyName(uint32_t code) { return "<I" + std::to_string(code) + ">"; }

// One fixed modifier key: its code, the symbol it types, and the real modifier its modifier_map
// entry gives it.
struct ModifierKeyDef {
  ModifierKey key;
  const char* symbol;
  const char* modifier;
};
// Alt goes on Mod1 and Super on Mod4, with each left and right pair sharing one modifier.
constexpr ModifierKeyDef kModifierKeys[] = {
    {ModifierKey::kShiftL, "Shift_L", "Shift"},   {ModifierKey::kControlL, "Control_L", "Control"},
    {ModifierKey::kAltL, "Alt_L", "Mod1"},        {ModifierKey::kSuperL, "Super_L", "Mod4"},
    {ModifierKey::kShiftR, "Shift_R", "Shift"},   {ModifierKey::kControlR, "Control_R", "Control"},
    {ModifierKey::kAltR, "Alt_R", "Mod1"},        {ModifierKey::kSuperR, "Super_R", "Mod4"},
};

}  // namespace

std::string keymapSource(const std::vector<SlotSymbols>& slots) {
  std::string s;
  s.reserve(256 + slots.size() * 48);
  s += "xkb_keymap {\n xkb_keycodes \"talvane\" {\n  minimum = 8;\n  maximum = 255;\n";
  // An exclusive end. For 3 slots it is 20, so the loop declares codes 9 to 19: the eight modifier
  // keys at 9 to 16, then slots at 17, 18 and 19.
  const uint32_t last = kFirstSlotCode + static_cast<uint32_t>(slots.size());
  for (uint32_t code = static_cast<uint32_t>(ModifierKey::kShiftL); code < last; ++code) {
    s += "  " + keyName(code) + " = " + std::to_string(code) + ";\n";
  }
  // ONE_LEVEL and TWO_LEVEL are all the types there are: a slot's symbol does not depend on any
  // modifier but Shift, so a held Control or Alt reaches the client as a modifier of that symbol.
  s += " };\n xkb_types \"talvane\" {\n  virtual_modifiers Alt,Super;\n"
       "  type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
       "  type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2; level_name[Level1] = \"Base\";"
       " level_name[Level2] = \"Shift\"; };\n };\n"
       " xkb_compat \"talvane\" {\n  virtual_modifiers Alt,Super;\n"
       "  interpret Alt_L+AnyOf(all) { virtualModifier = Alt; action = SetMods(modifiers=modMapMods,clearLocks); };\n"
       "  interpret Alt_R+AnyOf(all) { virtualModifier = Alt; action = SetMods(modifiers=modMapMods,clearLocks); };\n"
       "  interpret Super_L+AnyOf(all) { virtualModifier = Super; action = SetMods(modifiers=modMapMods,clearLocks); };\n"
       "  interpret Super_R+AnyOf(all) { virtualModifier = Super; action = SetMods(modifiers=modMapMods,clearLocks); };\n"
       "  interpret Any+AnyOf(all) { action = SetMods(modifiers=modMapMods,clearLocks); };\n };\n"
       " xkb_symbols \"talvane\" {\n";
  for (const ModifierKeyDef& m : kModifierKeys) {
    s += "  key " + keyName(static_cast<uint32_t>(m.key)) + " { [ " + m.symbol + " ] };\n";
  }
  // A slot with a shifted symbol gets TWO_LEVEL, for example base a with shifted A. A shifted
  // value of 0 gives ONE_LEVEL with the base only.
  for (size_t i = 0; i < slots.size(); ++i) {
    const uint32_t code = kFirstSlotCode + static_cast<uint32_t>(i);
    s += "  key " + keyName(code);
    if (slots[i].shifted != 0) {
      s += " { type = \"TWO_LEVEL\", [ " + symbolName(slots[i].base) + ", " + symbolName(slots[i].shifted) + " ] };\n";
    } else {
      s += " { type = \"ONE_LEVEL\", [ " + symbolName(slots[i].base) + " ] };\n";
    }
  }
  // These entries give the modifier keys their real modifiers, which the compat interprets turn
  // into SetMods through modMapMods.
  for (const ModifierKeyDef& m : kModifierKeys) {
    s += std::string("  modifier_map ") + m.modifier + " { " + keyName(static_cast<uint32_t>(m.key)) + " };\n";
  }
  s += " };\n};\n";
  return s;
}

support::Result<std::string> compileKeymap(const std::string& source) {
  // No names from the environment and no include path: the keymap is complete in itself.
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
      xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)),
      xkb_context_unref);
  if (!context) return support::Error::New("libxkbcommon could not make a context");
  // Only critical messages are logged. A keymap that fails to compile is reported through the
  // returned error instead.
  xkb_context_set_log_level(context.get(), XKB_LOG_LEVEL_CRITICAL);
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_string(context.get(), source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS),
      xkb_keymap_unref);
  if (!keymap) return support::Error::New("libxkbcommon rejected the keymap");
  // libxkbcommon allocates the text with malloc, so it is released with free once it has been
  // copied into the result.
  std::unique_ptr<char, decltype(&free)> text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), free);
  if (!text) return support::Error::New("libxkbcommon could not write the keymap");
  return std::string(text.get());
}

// xkb_utf32_to_keysym gives 0 for a character with no keysym, and that 0 is returned as is.
Keysym keysymForCharacter(char32_t c) { return xkb_utf32_to_keysym(static_cast<uint32_t>(c)); }

}  // namespace talvane::wayland
