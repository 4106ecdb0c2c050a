// Turns ToolDef records into MCP tool entries: JSON Schema input schemas and the read-only and destructive hints.
#include "talvane_mcp/tool_schema.h"

#include <algorithm>
#include <array>

#include "talvane_mcp/protocol.h"

namespace talvane::mcp {
namespace {

using support::Json;

// What a tool does to the desktop, as the hints tell a client. Read-only tools only look (the
// plugin runs them in a read-only instance too); the others change the desktop, and are
// destructive when what they do may not be undone: a click, a key, a closed window or process,
// an overwritten clipboard.
enum class effect { kReadOnly, kAdditive, kDestructive };

struct toolEffect {
  std::string_view name;
  effect what;
};

constexpr std::array kEffects = {
    toolEffect{"status", effect::kReadOnly},
    toolEffect{"permissions", effect::kAdditive},  // may ask the system for a permission
    toolEffect{"screen_info", effect::kReadOnly},
    toolEffect{"screenshot", effect::kReadOnly},
    toolEffect{"pixel_color", effect::kReadOnly},
    toolEffect{"mouse_position", effect::kReadOnly},
    toolEffect{"mouse_move", effect::kAdditive},
    toolEffect{"mouse_click", effect::kDestructive},
    toolEffect{"mouse_button", effect::kDestructive},
    toolEffect{"mouse_drag", effect::kDestructive},
    toolEffect{"mouse_scroll", effect::kAdditive},
    toolEffect{"type_text", effect::kDestructive},
    toolEffect{"key_press", effect::kDestructive},
    toolEffect{"key_toggle", effect::kDestructive},
    toolEffect{"clipboard", effect::kDestructive},
    toolEffect{"list_windows", effect::kReadOnly},
    toolEffect{"active_window", effect::kReadOnly},
    toolEffect{"window_action", effect::kDestructive},
    toolEffect{"list_processes", effect::kReadOnly},
    toolEffect{"launch_application", effect::kAdditive},
    toolEffect{"terminate_process", effect::kDestructive},
    toolEffect{"wait", effect::kReadOnly},
};

bool schemaType(std::string_view type) {
  static constexpr std::array kTypes = {std::string_view("string"), std::string_view("integer"),
                                        std::string_view("number"), std::string_view("boolean"),
                                        std::string_view("array"),  std::string_view("object"),
                                        std::string_view("null")};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

bool defaultFits(const pluginsdk::ToolParam& param) {
  if (param.Default.IsNull() || param.Required) return false;
  if (param.Enum.empty()) return true;
  return param.Default.IsString() &&
         std::find(param.Enum.begin(), param.Enum.end(), param.Default.AsString()) != param.Enum.end();
}

Json propertySchema(const pluginsdk::ToolParam& param) {
  Json::Members schema;
  // A type word JSON Schema does not know constrains nothing rather than making the schema invalid.
  if (schemaType(param.Type)) schema.emplace_back("type", param.Type);
  if (!param.Description.empty()) schema.emplace_back("description", param.Description);
  if (!param.Enum.empty()) {
    Json::Array values;
    for (const auto& value : param.Enum) values.emplace_back(value);
    schema.emplace_back("enum", std::move(values));
  }
  if (defaultFits(param)) schema.emplace_back("default", param.Default);
  if (!param.Items.empty()) schema.emplace_back("items", Json(param.Items));
  if (!param.Properties.empty()) schema.emplace_back("properties", Json(param.Properties));
  return Json::MakeRecord(std::move(schema));
}

}  // namespace

Json InputSchema(const pluginsdk::ToolDef& tool) {
  Json::Members properties;
  Json::Array required;
  for (const auto& param : tool.Parameters) {
    properties.emplace_back(param.Name, propertySchema(param));
    if (param.Required) required.emplace_back(param.Name);
  }
  Json::Members schema{{"type", "object"}, {"properties", Json::MakeRecord(std::move(properties))}};
  if (!required.empty()) schema.emplace_back("required", std::move(required));
  return Json::MakeRecord(std::move(schema));
}

Json McpTool(const pluginsdk::ToolDef& tool, std::string_view protocolVersion) {
  Json::Members entry{{"name", tool.Name}, {"description", tool.Description}, {"inputSchema", InputSchema(tool)}};
  if (VersionAtLeast(protocolVersion, "2025-03-26")) {
    const auto known = std::find_if(kEffects.begin(), kEffects.end(),
                                    [&](const toolEffect& e) { return e.name == tool.Name; });
    if (known != kEffects.end()) {
      Json::Members hints{{"readOnlyHint", known->what == effect::kReadOnly}};
      if (known->what != effect::kReadOnly) hints.emplace_back("destructiveHint", known->what == effect::kDestructive);
      entry.emplace_back("annotations", Json::MakeRecord(std::move(hints)));
    }
  }
  return Json::MakeRecord(std::move(entry));
}

}  // namespace talvane::mcp
