// Which arguments and result members of each tool are coordinates, and their mapping between screen and desktop space.
#pragma once

#include <string_view>

#include "support/json.h"
#include "talvane_mcp/coordinate_scale.h"

namespace talvane::mcp {

// Rewrites the coordinates a client sent in screen space (pointer targets, a screenshot
// region, a pixel) as desktop pixels, in place. Arguments that are not integers are left
// alone: the plugin's own coercion or the bridge's validation deals with them.
void ArgumentsToDesktop(std::string_view tool, support::Json::Object& args, const CoordinateScale& scale);

// Rewrites the coordinates of a result's data (positions, window and display bounds; not
// screenshot entries, which the screenshot shaping handles) as screen coordinates, in place.
void ResultToScreen(std::string_view tool, support::Json::Object& data, const CoordinateScale& scale);

}  // namespace talvane::mcp
