// The format encoders behind EncodeImage; internal to the image library.
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "talvane/image/image.h"

namespace talvane::image {

// Fails unless the image has positive dimensions and exactly width*height*4 pixel bytes.
support::Status ValidateImage(const RgbaImage& image);
// Fails unless the rows have positive dimensions, data, and a stride of at least width*4 bytes.
support::Status ValidateRows(const PixelRows& rows);
// The whole of `image` as rows in place, with nothing to wait for.
PixelRows RowsOf(const RgbaImage& image);

// Both take a validated image.
support::Result<std::vector<uint8_t>> EncodePNG(const RgbaImage& image);
// Which bands of a PNG libdeflate compresses instead of the screen deflate.
enum class PhotoBands {
  kChoose,  // those a sample shows to be mostly literals (photographs, video)
  kNone,
  kAll,
};
// EncodePNG with the rows split into `stripes` bands (at most one per row), compressed by up to
// one thread per core; EncodePNG makes bands of about a megabyte of pixels.
support::Result<std::vector<uint8_t>> EncodePNGStriped(const RgbaImage& image, int stripes,
                                                       PhotoBands photos = PhotoBands::kChoose);
// EncodeJPEG with the rows split into `bands` bands of whole MCU rows (16 pixel rows), encoded
// by up to one thread per core and joined at restart markers: with more than one band every MCU
// row ends with a restart marker. EncodeJPEG makes a few bands per core of images tall enough.
support::Result<std::vector<uint8_t>> EncodeJPEG(const RgbaImage& image, int quality);
support::Result<std::vector<uint8_t>> EncodeJPEGBanded(const RgbaImage& image, int quality, int bands);
// The same over validated rows in place: BGRX rows are read as they are (libjpeg-turbo takes
// that order), and each band waits through awaitRows for each MCU row before it reads it, so the
// encode keeps pace with rows that are still arriving. A failed wait fails the encode with its error.
support::Result<std::vector<uint8_t>> EncodeJPEGRows(const PixelRows& rows, int quality);
support::Result<std::vector<uint8_t>> EncodeJPEGRowsBanded(const PixelRows& rows, int quality, int bands);

}  // namespace talvane::image
