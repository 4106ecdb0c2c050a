// Reads a PNG of any colour type into RGBA through libpng's simplified API.
#include <png.h>

#include <cstdint>
#include <string>

#include "talvane/image/image.h"

namespace talvane::image {

support::Result<RgbaImage> DecodePNG(const std::vector<uint8_t>& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    std::string msg = png.message;
    png_image_free(&png);
    return support::Error::New("png: " + msg);
  }
  png.format = PNG_FORMAT_RGBA;
  // Refuse headers that promise more than 2^28 pixels (1 GiB of RGBA) before allocating for them.
  const uint64_t pixels = static_cast<uint64_t>(png.width) * png.height;
  if (pixels == 0 || pixels > (uint64_t{1} << 28)) {
    png_image_free(&png);
    return support::Error::New("png: unsupported dimensions " + std::to_string(png.width) + "x" +
                               std::to_string(png.height));
  }
  RgbaImage out;
  out.width = png.width;
  out.height = png.height;
  out.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string msg = png.message;
    png_image_free(&png);
    return support::Error::New("png: " + msg);
  }
  return out;
}

}  // namespace talvane::image
