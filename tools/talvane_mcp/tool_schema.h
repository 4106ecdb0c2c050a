// The plugin's tool definitions as MCP tools: each parameter list as a JSON Schema inputSchema, with titles, English texts, ranges, hints and output schemas.
#pragma once

#include <string_view>

#include "pluginsdk/records.h"
#include "support/json.h"

namespace talvane::mcp {

// Whose words describe the tools: this bridge's English guide, written for a model choosing a
// tool, or the plugin's own texts (Chinese) as it registered them.
enum class Descriptions { kEnglish, kPlugin };

// A parameter of screenshot that the bridge adds and serves itself: whether a scaled
// screenshot's file is saved scaled too. It never reaches the plugin.
inline constexpr std::string_view kSaveScaled = "save_scaled";

struct SchemaOptions {
  Descriptions descriptions = Descriptions::kEnglish;
};

// The JSON Schema of a tool's arguments: an object whose properties carry each parameter's
// type, description, allowed values, range, default and item schema, the required names and,
// for a tool the bridge knows, "additionalProperties": false. Pairs that go together (a
// click's x and y) are said in the descriptions and checked by the plugin: the keywords that
// could say them (dependentRequired, anyOf) are not understood alike by every client. A
// default is left out where it could mislead a client: on a required parameter (the plugin
// has no value to fall back on), outside the range, and where it is not an allowed value.
support::Json InputSchema(const pluginsdk::ToolDef& tool, const SchemaOptions& options = {});

// One entry of a tools/list reply for a client of `protocolVersion`: name, title (2025-06-18
// on), description, inputSchema, outputSchema (2025-06-18 on) and, from 2025-03-26 on, the
// annotations title, readOnlyHint, destructiveHint, idempotentHint and openWorldHint where
// this bridge knows the tool.
support::Json McpTool(const pluginsdk::ToolDef& tool, std::string_view protocolVersion, const SchemaOptions& options = {});

}  // namespace talvane::mcp
