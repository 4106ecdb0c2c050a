// Raster images in memory and their PNG and JPEG encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The byte order of a 4-byte pixel in rows an encoder reads where they lie.
enum class PixelOrder {
  kRGBA,  // red, green, blue, alpha
  kBGRX,  // blue, green, red, one unused byte: the X server's usual 32-bit layout
};

// Rows of 4-byte pixels that an encoder reads in place (a capture's shared segment), top row
// first, `stride` bytes apart. Whoever hands them over keeps them valid until the encode returns.
struct PixelRows {
  int64_t width = 0;
  int64_t height = 0;
  const uint8_t* data = nullptr;
  size_t stride = 0;
  PixelOrder order = PixelOrder::kRGBA;
  // Set when the rows are still arriving (a capture delivered band by band): before reading rows
  // an encoder calls it with how many rows from the top it needs, and it returns once they are in
  // place or with the error that stopped them. Called from several threads of one encode at once.
  std::function<support::Status(int64_t rows)> awaitRows;
};

// Encodes `image` as a standard PNG (alpha kept) or JPEG (alpha dropped; quality
// 1..100). Settings favour speed: a desktop-sized PNG encodes in milliseconds.
// Fails for an empty or inconsistent image or an encoder error.
support::Result<std::vector<uint8_t>> EncodeImage(const RgbaImage& image, ImageFormat format, int quality);

// Encodes rows in place as EncodeImage encodes an image. JPEG reads them as they lie, band by band
// as they arrive; PNG waits for all of them and converts them to RGBA first. Errors: as
// EncodeImage's (checking width, height, data and stride), and awaitRows's, kept as the cause.
support::Result<std::vector<uint8_t>> EncodeRows(const PixelRows& rows, ImageFormat format, int quality);

// Decodes a PNG into RGBA (used by tests and tools to check what was written).
support::Result<RgbaImage> DecodePNG(const std::vector<uint8_t>& bytes);
// Decodes a JPEG into RGBA with alpha 255 (talvane-mcp scales screenshot files with it).
support::Result<RgbaImage> DecodeJPEG(const std::vector<uint8_t>& bytes);

}  // namespace talvane::image
