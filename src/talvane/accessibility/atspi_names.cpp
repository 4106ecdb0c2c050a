// AT-SPI's role and state numbers and the names toolkits report for them.
#include "talvane/accessibility/atspi_names.h"

#include <array>
#include <cctype>

namespace talvane::accessibility {
namespace {

// Index = role number of AT-SPI's Role enumeration.
constexpr std::array<std::string_view, 131> kRoles = {
    "invalid", "accelerator label", "alert", "animation", "arrow", "calendar", "canvas", "check box",
    "check menu item", "color chooser", "column header", "combo box", "date editor", "desktop icon",
    "desktop frame", "dial", "dialog", "directory pane", "drawing area", "file chooser", "filler",
    "focus traversable", "font chooser", "frame", "glass pane", "html container", "icon", "image",
    "internal frame", "label", "layered pane", "list", "list item", "menu", "menu bar", "menu item",
    "option pane", "page tab", "page tab list", "panel", "password text", "popup menu", "progress bar",
    "push button", "radio button", "radio menu item", "root pane", "row header", "scroll bar", "scroll pane",
    "separator", "slider", "spin button", "split pane", "status bar", "table", "table cell",
    "table column header", "table row header", "tearoff menu item", "terminal", "text", "toggle button",
    "tool bar", "tool tip", "tree", "tree table", "unknown", "viewport", "window", "extended", "header",
    "footer", "paragraph", "ruler", "application", "autocomplete", "editbar", "embedded", "entry", "chart",
    "caption", "document frame", "heading", "page", "section", "redundant object", "form", "link",
    "input method window", "table row", "tree item", "document spreadsheet", "document presentation",
    "document text", "document web", "document email", "comment", "list box", "grouping", "image map",
    "notification", "info bar", "level bar", "title bar", "block quote", "audio", "video", "definition",
    "article", "landmark", "log", "marquee", "math", "rating", "timer", "static", "math fraction", "math root",
    "subscript", "superscript", "description list", "description term", "description value", "footnote",
    "content deletion", "content insertion", "mark", "suggestion", "push button menu", "switch",
};

// Index = state number of AT-SPI's StateType enumeration.
constexpr std::array<std::string_view, 44> kStates = {
    "invalid", "active", "armed", "busy", "checked", "collapsed", "defunct", "editable", "enabled",
    "expandable", "expanded", "focusable", "focused", "has tooltip", "horizontal", "iconified", "modal",
    "multi line", "multiselectable", "opaque", "pressed", "resizable", "selectable", "selected", "sensitive",
    "showing", "single line", "stale", "transient", "vertical", "visible", "manages descendants",
    "indeterminate", "required", "truncated", "animated", "invalid entry", "supports autocompletion",
    "selectable text", "is default", "visited", "checkable", "has popup", "read only",
};

// Compares two names ignoring ASCII letter case only, checking lengths first, so "Push Button"
// equals "push button" but "push  button" does not. Each byte is cast to unsigned char before
// std::tolower, because passing a negative char value to it is undefined.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> RoleNumber(std::string_view name) {
  // "invalid" is no role a toolkit reports: searching for it must not turn into no filter.
  for (uint32_t i = 1; i < kRoles.size(); ++i) {
    // Linear scan where the position in the table is the answer; for example "Push Button" matches
    // at index 43, "push button", and 43 is returned. A name matching no entry, including
    // "invalid", gives no role number.
    if (equalFoldASCII(kRoles[i], name)) return i;
  }
  return std::nullopt;
}

bool HasState(const std::vector<uint32_t>& bits, uint32_t state) {
  // States are packed 32 per word: state s sits in word s/32 at bit s%32. For example, focused
  // (12) is bit 12 of word 0, and checkable (41) is bit 9 of word 1. A state whose word is missing
  // reads as unset, so an empty vector holds no state at all.
  const size_t word = state / 32;
  return word < bits.size() && (bits[word] >> (state % 32)) & 1u;
}

std::vector<std::string> StateNames(const std::vector<uint32_t>& bits) {
  std::vector<std::string> names;
  // Starts at 1 so "invalid" is never listed, and stops at the table's end, so bits set above the
  // last named state are dropped. The names come out in numeric state order, not in the order the
  // bits were set.
  for (uint32_t s = 1; s < kStates.size(); ++s) {
    if (HasState(bits, s)) names.emplace_back(kStates[s]);
  }
  return names;
}

}  // namespace talvane::accessibility
