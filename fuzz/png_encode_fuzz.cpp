// Fuzzes the encoders: any bytes, deflated on their own, inflate back (libdeflate); any pixels, in any shape, band count and deflate per band, decode back (libpng); the same pixels as BGRX rows in place give the JPEG of their RGBA image and a PNG of their opaque pixels.
#include <libdeflate.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "talvane/image/encoders.h"
#include "talvane/image/image.h"
#include "talvane/image/run_deflate.h"

using talvane::image::BlockEnd;
using talvane::image::Matches;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The first bytes choose the shape: a width of 1 to 64 pixels, 1 to 8 bands, whether the
  // image is opaque (then RGB is written) or as given, the matches the deflate looks for, and
  // which bands libdeflate takes (as chosen, none or all: joined libdeflate streams in any mix).
  const int64_t width = 1 + data[0] % 64;
  const int bands = 1 + data[1] % 8;
  const bool opaque = (data[2] & 1) != 0;
  constexpr Matches kMatches[3] = {Matches::kChoose, Matches::kRunsOnly, Matches::kNearby};
  const Matches matches = kMatches[(data[2] >> 1) % 3];
  constexpr talvane::image::PhotoBands kPhotos[3] = {talvane::image::PhotoBands::kChoose,
                                                     talvane::image::PhotoBands::kNone,
                                                     talvane::image::PhotoBands::kAll};
  const talvane::image::PhotoBands photos = kPhotos[(data[2] >> 1) / 3 % 3];
  const uint8_t* body = data + 3;
  const size_t bodySize = size - 3;

  if (bodySize > 0) {
    std::vector<uint8_t> out(talvane::image::RunDeflateBound(bodySize));
    out.resize(talvane::image::RunDeflate(body, bodySize, BlockEnd::kFinal, out.data(), matches));
    std::vector<uint8_t> back(bodySize);
    size_t produced = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const auto r = libdeflate_deflate_decompress(d, out.data(), out.size(), back.data(), back.size(), &produced);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS || produced != bodySize || back != std::vector<uint8_t>(body, body + bodySize)) {
      std::abort();
    }
  }

  const int64_t height = static_cast<int64_t>(bodySize / static_cast<size_t>(width * 4));
  if (height == 0) return 0;
  talvane::image::RgbaImage image{width, height, std::vector<uint8_t>(body, body + width * height * 4)};
  if (opaque) {
    for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 0xFF;
  }
  auto png = talvane::image::EncodePNGStriped(image, bands, photos);
  if (!png.ok()) std::abort();
  auto decoded = talvane::image::DecodePNG(*png);
  if (!decoded.ok() || decoded->pixels != image.pixels) std::abort();

  // The rows as the X server lays them out: blue, green, red, a byte of anything, rows padded.
  const size_t pad = data[1] >> 4;
  const size_t stride = static_cast<size_t>(width) * 4 + pad;
  std::vector<uint8_t> bgrx(stride * static_cast<size_t>(height), 0xA5);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* in = &image.pixels[static_cast<size_t>(y * width + x) * 4];
      uint8_t* out = &bgrx[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
    }
  }
  // The bands wait from several threads at once.
  std::atomic<int64_t> awaited{0};
  const talvane::image::PixelRows rows{width, height, bgrx.data(), stride, talvane::image::PixelOrder::kBGRX,
                                       [&](int64_t n) -> talvane::support::Status {
                                         if (n < 1 || n > height) std::abort();  // a wait for rows that do not exist
                                         int64_t seen = awaited.load();
                                         while (n > seen && !awaited.compare_exchange_weak(seen, n)) {
                                         }
                                         return std::nullopt;
                                       }};
  auto jpegRows = talvane::image::EncodeJPEGRowsBanded(rows, 90, bands);
  auto jpegImage = talvane::image::EncodeJPEGBanded(image, 90, bands);
  if (!jpegRows.ok() || !jpegImage.ok() || *jpegRows != *jpegImage || awaited != height) std::abort();
  auto pngRows = talvane::image::EncodeRows(rows, talvane::image::ImageFormat::kPNG, 0);
  if (!pngRows.ok()) std::abort();
  auto rowsDecoded = talvane::image::DecodePNG(*pngRows);
  if (!rowsDecoded.ok()) std::abort();
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    if (rowsDecoded->pixels[i] != (i % 4 == 3 ? 0xFF : image.pixels[i])) std::abort();
  }
  return 0;
}
