// Images that captures fill: allocation that fails instead of faulting, and opaque black outside the captured part.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "talvane/app/backend.h"
#include "talvane/image/image.h"

namespace talvane::app {

// An image of `width` x `height` pixels, all bytes zero. Fails with an error instead of
// faulting when a side is not positive, when the byte count overflows, or when the pixels
// need more memory than the machine has or the allocator can give.
support::Result<image::RgbaImage> allocateImage(int64_t width, int64_t height);

// Makes every pixel of `image` outside `inside` (image coordinates, may reach past the image
// or be empty) opaque black, leaving the pixels inside untouched.
void blackenOutside(image::RgbaImage& image, const app::rect& inside);

// The pixels of `full` under `area` (image coordinates) as an image of area's size; opaque black
// where `area` reaches past `full`. Errors: those of allocateImage.
support::Result<image::RgbaImage> cropImage(const image::RgbaImage& full, const app::rect& area);

// The part of `area` that lies within [0, limitWidth) x [0, limitHeight); width or height 0
// when they do not meet. Safe for coordinates anywhere in the 64-bit range.
app::rect clipRect(const app::rect& area, int64_t limitWidth, int64_t limitHeight);

}  // namespace talvane::app
