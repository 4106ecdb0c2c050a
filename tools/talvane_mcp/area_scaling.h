// Shrinks a captured frame to the screen pixels it covers by area averaging.
#pragma once

#include <cstdint>

#include "talvane/image/image.h"
#include "talvane_mcp/coordinate_scale.h"

namespace talvane::mcp {

// The frame whose top-left pixel lies at desktop (originX, originY), as the screen pixels of
// `scale` that it touches (CoordinateScale::ToScreen of its spans). Each screen pixel is the
// average of the desktop area it covers within the frame, every desktop pixel weighted by the
// share of it inside, so no pixel is skipped and edges stay sharp where the ratio is whole.
// The identity scale returns a copy. `frame` must be a valid image.
image::RgbaImage ScaleArea(const image::RgbaImage& frame, int64_t originX, int64_t originY, const CoordinateScale& scale);

}  // namespace talvane::mcp
