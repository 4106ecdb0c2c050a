// What talvane-mcp tells a model about each tool: English title and texts, value ranges, behaviour hints and the shape of its result.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace talvane::mcp {

// What a tool does to the desktop. Read-only tools only look (the plugin runs them in a
// read-only instance too); the others change the desktop, and are destructive when what they
// do may not be undone: a click, a key, a closed window or process, an overwritten clipboard.
enum class Effect { kReadOnly, kAdditive, kDestructive };

struct ParamGuide {
  std::string_view name;
  std::string_view description;
  // Inclusive bounds of an integer: the plugin clamps beyond them, so a value outside is a
  // mistake the model should hear about rather than a silent change.
  std::optional<int64_t> minimum;
  std::optional<int64_t> maximum;
  bool nonEmpty = false;  // a text that must hold something besides blanks
};

struct ToolGuide {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  Effect effect = Effect::kReadOnly;
  bool idempotent = false;  // repeating the same call changes nothing more
  bool openWorld = false;   // reaches beyond the desktop (files, URLs, other programs' data)
  std::vector<ParamGuide> params;
};

// The guide of a tool this bridge knows, or nullptr (a tool of a newer plugin: it is served
// with the plugin's own texts and no output schema).
const ToolGuide* FindToolGuide(std::string_view name);
const ParamGuide* FindParamGuide(const ToolGuide& tool, std::string_view param);

// The JSON Schema of the structuredContent of a successful call of `tool` (after the bridge's
// own shaping: a lone "result" record unwrapped, screenshot entries with their scale), or
// null for a tool without a guide.
support::Json OutputSchema(std::string_view tool);

}  // namespace talvane::mcp
