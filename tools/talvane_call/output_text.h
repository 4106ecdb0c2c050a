// talvane-call's printed forms: the tool list, one tool's usage, and a call's result with the files it wrote.
#pragma once

#include <string>
#include <vector>

#include "pluginsdk/records.h"

namespace talvane::call {

// Whose texts describe the tools: the English guide talvane-mcp gives models (the plugin's own
// for a tool it does not know), or the plugin's registered texts (Chinese).
enum class Descriptions { kEnglish, kPlugin };

// Every tool with its description and one line per parameter (type, required, allowed values,
// default, description), in registration order.
std::string ListText(const std::vector<pluginsdk::ToolDef>& tools, Descriptions descriptions);

// "usage: talvane-call TOOL ..." and the tool's parameter lines.
std::string ToolHelpText(const pluginsdk::ToolDef& tool, Descriptions descriptions);

// What a successful call prints: its output text, then for each file a screenshot wrote a line
// "wrote PATH (WIDTHxHEIGHT FORMAT, N bytes)".
std::string ResultText(const pluginsdk::ToolResult& result);

// A result as one line of JSON (the ToolResult record).
std::string ResultJsonLine(const pluginsdk::ToolResult& result);

}  // namespace talvane::call
