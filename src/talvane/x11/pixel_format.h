// Converting rows of X Z-pixmap images to RGBA: any true-colour layout, and 32-bit BGRX at memory speed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/error.h"

namespace talvane::x11 {

// How the server lays out one pixel of a Z-pixmap image of the root window.
struct PixelFormat {
  int bitsPerPixel = 32;              // 8, 16, 24 or 32
  int scanlinePad = 32;               // rows are padded to a multiple of this many bits
  bool mostSignificantFirst = false;  // the server's image byte order
  uint32_t redMask = 0xff0000;
  uint32_t greenMask = 0xff00;
  uint32_t blueMask = 0xff;
};

// Fails with "unsupported pixel format: …" unless `format` is true colour that convertRows reads:
// 8, 16, 24 or 32 bits per pixel, a scanline pad of 8, 16 or 32 bits, and three non-empty
// contiguous colour masks.
support::Status checkPixelFormat(const PixelFormat& format);

// Whether `format` is the common 32-bit layout whose bytes are blue, green, red, padding.
bool isBgrx(const PixelFormat& format);

// Bytes of one image row of `width` pixels, padding included.
size_t rowStride(const PixelFormat& format, int64_t width);

// Converts `height` rows of `width` pixels from `src` (rows `srcStride` bytes apart, laid out as
// `format`, which checkPixelFormat accepted) to RGBA with alpha 255 at `dst` (rows `dstStride`
// bytes apart). The BGRX layout takes the fast path.
void convertRows(const PixelFormat& format, const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                 int64_t width, int64_t height);

// The fast path: `count` pixels of blue, green, red, padding become red, green, blue, 255.
// Written so that the compiler turns it into vector shuffles; it costs about a memory copy.
void convertBgrxToRgba(const uint8_t* src, uint8_t* dst, size_t count);

}  // namespace talvane::x11
