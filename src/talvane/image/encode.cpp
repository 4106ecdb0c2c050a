// Checks an image or rows in place and hands them to the PNG or JPEG encoder.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "talvane/image/image.h"
#include "talvane/image/encoders.h"

namespace talvane::image {

// Checks run in order: positive sides first, then each side within the int32 range, then an exact
// byte count, so a 3x2 image passes only with 24 pixel bytes.
support::Status ValidateImage(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0) {
    return support::Error::New("image is empty: " + std::to_string(image.width) + "x" +
                               std::to_string(image.height));
  }
  // PNG stores dimensions in 31 bits; both factors are then small enough that the product cannot overflow.
  constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (image.width > kMaxSide || image.height > kMaxSide) {
    return support::Error::New("image is too large: " + std::to_string(image.width) + "x" +
                               std::to_string(image.height));
  }
  // Each side is at most 2^31-1 here, so the product with 4 stays below 2^64; for example,
  // 1920x1080 wants 8,294,400 bytes.
  const uint64_t want = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) * 4;
  if (image.pixels.size() != want) {
    return support::Error::New("image has " + std::to_string(image.pixels.size()) + " pixel bytes, want " +
                               std::to_string(want) + " for " + std::to_string(image.width) + "x" +
                               std::to_string(image.height));
  }
  return {};
}

support::Status ValidateRows(const PixelRows& rows) {
  if (rows.width <= 0 || rows.height <= 0) {
    return support::Error::New("image is empty: " + std::to_string(rows.width) + "x" + std::to_string(rows.height));
  }
  constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (rows.width > kMaxSide || rows.height > kMaxSide) {
    return support::Error::New("image is too large: " + std::to_string(rows.width) + "x" +
                               std::to_string(rows.height));
  }
  if (rows.data == nullptr) return support::Error::New("image rows have no pixels");
  // The comparison is done in 64 bits, so width*4 cannot overflow; a stride larger than the row,
  // such as padding, is accepted.
  if (rows.stride < static_cast<uint64_t>(rows.width) * 4) {
    return support::Error::New("image rows are " + std::to_string(rows.stride) + " bytes apart, want at least " +
                               std::to_string(rows.width * 4) + " for a width of " + std::to_string(rows.width));
  }
  return {};
}

// The rows point into image.pixels, so the image must outlive them; no awaitRows means encoders
// read every row at once.
PixelRows RowsOf(const RgbaImage& image) {
  return PixelRows{image.width, image.height, image.pixels.data(), static_cast<size_t>(image.width) * 4,
                   PixelOrder::kRGBA, nullptr};
}

namespace {

// All the rows, waited for, as an RGBA image: PNG stores red, green, blue in that order.
support::Result<RgbaImage> toRgba(const PixelRows& rows) {
  // PNG needs every row before it starts, so this waits once for the full height and returns the
  // wait's own error.
  if (rows.awaitRows) {
    if (auto err = rows.awaitRows(rows.height)) return *err;
  }
  RgbaImage out;
  out.width = rows.width;
  out.height = rows.height;
  const size_t w = static_cast<size_t>(rows.width);
  // A huge image can make resize throw, and the throw is turned into an error value here.
  try {
    out.pixels.resize(w * static_cast<size_t>(rows.height) * 4);
  } catch (const std::bad_alloc&) {
    return support::Error::New("image of " + std::to_string(rows.width) + "x" + std::to_string(rows.height) +
                               " pixels: cannot allocate its RGBA copy");
  }
  for (int64_t y = 0; y < rows.height; ++y) {
    const uint8_t* in = rows.data + static_cast<size_t>(y) * rows.stride;
    uint8_t* px = out.pixels.data() + static_cast<size_t>(y) * w * 4;
    // The source advances by stride and the destination by width*4, so padding between source rows
    // is dropped.
    if (rows.order == PixelOrder::kRGBA) {
      std::memcpy(px, in, w * 4);
      continue;
    }
    // BGRX pixels have their blue and red bytes swapped and their unused byte replaced by opaque
    // alpha: 10,20,30,x becomes 30,20,10,255.
    for (size_t x = 0; x < w; ++x, in += 4, px += 4) {
      px[0] = in[2];
      px[1] = in[1];
      px[2] = in[0];
      px[3] = 255;
    }
  }
  return out;
}

}  // namespace

// Only JPEG uses quality; it is clamped, so 0 becomes 1 and 150 becomes 100.
support::Result<std::vector<uint8_t>> EncodeRows(const PixelRows& rows, ImageFormat format, int quality) {
  if (auto err = ValidateRows(rows)) return *err;
  switch (format) {
    case ImageFormat::kPNG: {
      auto image = toRgba(rows);
      if (!image.ok()) return image.error();
      return EncodePNG(*image);
    }
    case ImageFormat::kJPEG:
      return EncodeJPEGRows(rows, std::clamp(quality, 1, 100));
  }
  // This is reached only for a format value other than the two named ones, since both cases
  // return.
  return support::Error::New("unknown image format");
}

support::Result<std::vector<uint8_t>> EncodeImage(const RgbaImage& image, ImageFormat format, int quality) {
  if (auto err = ValidateImage(image)) return *err;
  switch (format) {
    case ImageFormat::kPNG:
      return EncodePNG(image);
    case ImageFormat::kJPEG:
      return EncodeJPEG(image, std::clamp(quality, 1, 100));
  }
  return support::Error::New("unknown image format");
}

}  // namespace talvane::image
