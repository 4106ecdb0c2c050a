// Images that captures fill: allocation that fails instead of faulting, and opaque black outside the captured part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/error.h"
#include "talvane/app/backend.h"
#include "talvane/image/image.h"

namespace talvane::app {

// An image of `width` x `height` pixels, all bytes zero. Fails with an error instead of
// faulting when a side is not positive, when the byte count overflows, or when the pixels
// need more memory than the machine has or the allocator can give.
support::Result<image::RgbaImage> allocateImage(int64_t width, int64_t height);

// An image of `width` x `height` pixels for a capture to fill completely: its pixels are left as
// they were. It reuses the buffer that keepImageBuffer kept when that holds exactly as many
// bytes (a repeated capture of the same screen faults no page in), else it is allocateImage's.
// Errors: those of allocateImage. Thread-safe.
support::Result<image::RgbaImage> captureImage(int64_t width, int64_t height);

// Hands the pixels of an image that is no longer needed to the next captureImage. The process
// keeps one buffer: the largest handed back, up to kKeptImageBytes; a smaller one (a region) or
// a larger one is freed. Thread-safe.
void keepImageBuffer(image::RgbaImage&& image);

// The most a kept buffer may hold: a 5K screen (5120x2880) and below stay resident between
// captures; larger screens pay their page faults at every capture instead.
constexpr size_t kKeptImageBytes = size_t{5120} * 2880 * 4;

// The bytes of the buffer kept for the next capture (0 when none is kept).
size_t keptImageBytes();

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
