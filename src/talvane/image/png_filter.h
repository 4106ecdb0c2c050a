// PNG row filters: rows packed to 3 or 4 bytes per pixel, and the filter chosen for each row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvane::image {

// Row buffers keep this many zero bytes before the row and this many spare bytes after it: the
// filters read one pixel to the left of a row, and the packing stores whole vectors.
constexpr size_t kRowPad = 32;

// Copies one row of `width` RGBA pixels to `out` with `bpp` bytes per pixel: 4 keeps them as
// they are, 3 drops alpha. Returns false when bpp is 3 and a pixel is not fully opaque (the row
// then cannot be stored without alpha).
bool PackRow(const uint8_t* rgba, size_t width, int bpp, uint8_t* out);

// Filters the packed row `row` (`size` bytes, kRowPad zero bytes before it) against `above`, the
// packed row above it (zeros for the first row of the image, padded the same way). Writes the
// filter type byte and then `size` filtered bytes to `out`. The filter is the one of Sub, Up,
// Average and Paeth whose output has the smallest sum of absolute values as signed bytes, the
// usual estimate of what compresses best.
void FilterRow(const uint8_t* row, const uint8_t* above, size_t size, int bpp, uint8_t* out);

// The same two without vector instructions, which PackRow and FilterRow use where the processor
// lacks AVX2; both give byte for byte the same output.
bool PackRowPortable(const uint8_t* rgba, size_t width, int bpp, uint8_t* out);
void FilterRowPortable(const uint8_t* row, const uint8_t* above, size_t size, int bpp, uint8_t* out);

}  // namespace talvane::image
