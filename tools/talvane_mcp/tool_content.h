// A plugin ToolResult as the result of an MCP tools/call: the text, the error flag, structured data and screenshot images.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pluginsdk/records.h"
#include "support/json.h"

namespace talvane::mcp {

struct ContentOptions {
  // Most bytes of image files attached to one result; 0 attaches none. Images past the budget
  // are named by their path only.
  int64_t maxImageBytes = 3 * 1024 * 1024;
  // Whether the client understands structuredContent (protocol 2025-06-18 and later).
  bool structuredContent = true;
};

// The CallToolResult of one tool call. Its first content item is the tool's output text (the
// error text when it failed, then isError is true). For every entry of a "screenshots" list
// in the data, the file at its "path" follows as an image item (base64, image/png or
// image/jpeg, judged by the file's own signature) while the budget allows; a file that is too
// large, unreadable, or not a PNG or JPEG image gets a text item saying so instead. A
// successful result also carries its data as structuredContent when the client takes it.
support::Json CallToolResult(const pluginsdk::ToolResult& result, const ContentOptions& options);

// A failed call that got no ToolResult (the plugin ended or stopped answering), as a result
// with isError true, so the model reads what happened.
support::Json ErrorToolResult(std::string_view text);

// Standard base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace talvane::mcp
