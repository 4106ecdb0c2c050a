// The plugin's tool definitions as MCP tools: each parameter list as a JSON Schema inputSchema, with behaviour annotations.
#pragma once

#include <string_view>

#include "pluginsdk/records.h"
#include "support/json.h"

namespace talvane::mcp {

// The JSON Schema of a tool's arguments: an object whose properties carry each parameter's
// type, description, allowed values, default and item schema, and the list of required
// names. A default is left out where it could mislead a client: on a required parameter (the
// plugin has no value to fall back on) and where it is not one of the allowed values.
support::Json InputSchema(const pluginsdk::ToolDef& tool);

// One entry of a tools/list reply for a client of `protocolVersion`: name, description,
// inputSchema and, from 2025-03-26 on, the annotations readOnlyHint and destructiveHint
// where this bridge knows the tool.
support::Json McpTool(const pluginsdk::ToolDef& tool, std::string_view protocolVersion);

}  // namespace talvane::mcp
