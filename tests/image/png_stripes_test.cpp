// Tests PNG encoding in parallel bands: the joined checksum, and images that decode back exactly.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/random_bytes.h"
#include "talvane/image/adler32.h"
#include "talvane/image/encoders.h"
#include "talvane/image/image.h"

namespace talvane::image {
namespace {

// The combined checksum equals the checksum of the whole, for splits at the ends, in the middle
// and past the modulus in length.
TEST(Adler32Test, CombinesChecksumsOfParts) {
  const std::vector<uint8_t> data = randomBytes(200000, 5);
  const uint32_t whole = libdeflate_adler32(1, data.data(), data.size());
  for (size_t split : {size_t{0}, size_t{1}, size_t{65521}, size_t{100000}, data.size() - 1, data.size()}) {
    const uint32_t a = libdeflate_adler32(1, data.data(), split);
    const uint32_t b = libdeflate_adler32(1, data.data() + split, data.size() - split);
    EXPECT_EQ(CombineAdler32(a, b, data.size() - split), whole) << "split at " << split;
  }
}

// A desktop-like picture: gradient, flat panels, text-like dots, a noisy photo band, and some
// translucency, so bands see runs, matches and incompressible rows.
RgbaImage desktopLike(int64_t w, int64_t h, unsigned seed) {
  RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h * 4))};
  std::mt19937 rng(seed);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[static_cast<size_t>((y * w + x) * 4)];
      const bool panel = y % 37 < 20 && x % 50 < 35;
      const bool noisy = y % 11 == 3;
      p[0] = static_cast<uint8_t>(panel ? 250 : (noisy ? rng() : x * 3));
      p[1] = static_cast<uint8_t>(panel ? (rng() % 9 == 0 ? 20 : 250) : y * 5);
      p[2] = static_cast<uint8_t>(panel ? 250 : x + y);
      p[3] = static_cast<uint8_t>(x % 13 == 0 ? 128 : 255);
    }
  }
  return img;
}

// A terminal: one glyph set repeated along lines of text on a flat background, opaque.
RgbaImage terminalLike(int64_t w, int64_t h) {
  RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h * 4), 255)};
  std::mt19937 rng(11);
  std::vector<uint8_t> glyphs(8 * 7 * 10);
  // Ink in the upper six of ten lines and five of seven columns of a cell: few literals, so the
  // bands take the path with nearby matches.
  for (size_t i = 0; i < glyphs.size(); ++i) glyphs[i] = (i % 70) / 7 < 6 && i % 7 < 5 && rng() % 4 == 0 ? 30 : 250;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const int64_t glyph = (x / 7 * 5 + y / 10 * 3) % 8;
      const uint8_t v = glyphs[static_cast<size_t>(glyph * 70 + (y % 10) * 7 + x % 7)];
      uint8_t* p = &img.pixels[static_cast<size_t>((y * w + x) * 4)];
      p[0] = p[1] = p[2] = v;
    }
  }
  return img;
}

// Every band count, from one to more bands than rows, decodes back to exactly the input; single-row
// and single-column images included, flat and noisy bands alike. One band gives the same bytes as the plain encoder on an
// image too small to be split.
TEST(PNGStripesTest, EveryBandCountDecodesExactly) {
  struct Case { const char* name; RgbaImage img; };
  const Case cases[] = {
      {"one_pixel", desktopLike(1, 1, 1)},
      {"one_row", desktopLike(300, 1, 2)},
      {"one_column", desktopLike(1, 97, 3)},
      {"small", desktopLike(17, 5, 4)},
      {"wide", desktopLike(1920, 23, 5)},
      {"screen_part", desktopLike(640, 360, 6)},
      {"noise", RgbaImage{200, 50, randomBytes(200 * 50 * 4, 9)}},
      {"terminal_text", terminalLike(400, 120)},  // bands with nearby matches
  };
  for (const auto& c : cases) {
    for (int stripes : {1, 2, 3, 4, 7, 8, 1000}) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(stripes) + " bands");
      auto png = EncodePNGStriped(c.img, stripes);
      ASSERT_TRUE(png.ok()) << png.error().Message();
      auto back = DecodePNG(*png);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ(back->width, c.img.width);
      EXPECT_EQ(back->height, c.img.height);
      EXPECT_TRUE(back->pixels == c.img.pixels);
    }
  }
  const RgbaImage small = desktopLike(64, 48, 7);
  EXPECT_EQ(*EncodePNGStriped(small, 1), *EncodeImage(small, ImageFormat::kPNG, 90));
}

// A screen-sized image takes the parallel path of the plain encoder and still decodes exactly;
// a band boundary costs little size against one band.
TEST(PNGStripesTest, ScreenSizedImageUsesBandsAndDecodesExactly) {
  const RgbaImage img = desktopLike(1280, 720, 8);
  auto png = EncodeImage(img, ImageFormat::kPNG, 90);
  ASSERT_TRUE(png.ok()) << png.error().Message();
  auto back = DecodePNG(*png);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(back->pixels == img.pixels);
  auto one = EncodePNGStriped(img, 1);
  auto eight = EncodePNGStriped(img, 8);
  ASSERT_TRUE(one.ok() && eight.ok());
  EXPECT_LT(static_cast<double>(eight->size()), static_cast<double>(one->size()) * 1.05);
}

}  // namespace
}  // namespace talvane::image
