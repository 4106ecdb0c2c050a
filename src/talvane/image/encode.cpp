// Checks an image and hands it to the PNG or JPEG encoder.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "talvane/image/image.h"
#include "talvane/image/encoders.h"

namespace talvane::image {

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
  const uint64_t want = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) * 4;
  if (image.pixels.size() != want) {
    return support::Error::New("image has " + std::to_string(image.pixels.size()) + " pixel bytes, want " +
                               std::to_string(want) + " for " + std::to_string(image.width) + "x" +
                               std::to_string(image.height));
  }
  return {};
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
