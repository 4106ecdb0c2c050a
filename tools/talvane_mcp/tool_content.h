// A plugin ToolResult as the result of an MCP tools/call: the text, the error flag, structured data in screen coordinates and screenshot images.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pluginsdk/records.h"
#include "support/json.h"
#include "talvane_mcp/coordinate_scale.h"

namespace talvane::mcp {

struct ContentOptions {
  // Most bytes of image files attached to one result; 0 attaches none. Images past the budget
  // are named by their path only.
  int64_t maxImageBytes = 3 * 1024 * 1024;
  // Whether the client understands structuredContent (protocol 2025-06-18 and later).
  bool structuredContent = true;
  // Between the desktop and the coordinates the client sees.
  CoordinateScale scale;
  // Whether a scaled screenshot also replaces its file (the file is full size otherwise).
  bool saveScaled = false;
  // JPEG quality of a scaled JPEG screenshot.
  int quality = 90;
};

// The CallToolResult of one call of `tool`. A failed call has one text item, the error text,
// and isError true. A successful call's data is shaped first: a lone "result" record stands
// for the data itself (so mouse_position is {x, y}), coordinates become screen coordinates,
// and screenshot entries get their scale and file size. The first content item is that data
// as indented JSON, the same shape as structuredContent (sent when the client takes it). For
// every entry of a "screenshots" list the image follows as an image item (base64, image/png
// or image/jpeg, judged by the file's own signature; scaled to screen pixels unless the scale
// is the identity) while the budget allows; an image that is too large, unreadable, or not a
// PNG or JPEG gets a text item saying so instead.
support::Json CallToolResult(std::string_view tool, const pluginsdk::ToolResult& result, const ContentOptions& options);

// A failed call that got no ToolResult (the plugin ended or stopped answering), as a result
// with isError true, so the model reads what happened.
support::Json ErrorToolResult(std::string_view text);

// Standard base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace talvane::mcp
