// Raster images in memory and their PNG and JPEG encodings.
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"

namespace talvane::image {

// 8-bit RGBA pixels, row-major, top row first, 4 bytes per pixel, no padding.
struct RgbaImage {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
};

enum class ImageFormat { kPNG, kJPEG };

// Encodes `image` as a standard PNG (alpha kept) or JPEG (alpha dropped; quality
// 1..100). Settings favour speed: a desktop-sized PNG encodes in milliseconds.
// Fails for an empty or inconsistent image or an encoder error.
support::Result<std::vector<uint8_t>> EncodeImage(const RgbaImage& image, ImageFormat format, int quality);

// Decodes a PNG into RGBA (used by tests and tools to check what was written).
support::Result<RgbaImage> DecodePNG(const std::vector<uint8_t>& bytes);
// Decodes a JPEG into RGBA with alpha 255 (talvane-mcp scales screenshot files with it).
support::Result<RgbaImage> DecodeJPEG(const std::vector<uint8_t>& bytes);

}  // namespace talvane::image
