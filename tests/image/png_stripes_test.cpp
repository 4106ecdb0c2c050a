// Tests PNG encoding in parallel bands: libdeflate streams made joinable, the joined checksum, and images that decode back exactly by either deflate.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/random_bytes.h"
#include "talvane/image/adler32.h"
#include "talvane/image/deflate_join.h"
#include "talvane/image/encoders.h"
#include "talvane/image/image.h"

namespace talvane::image {
namespace {

// Text-like bytes: a small alphabet with repeats, so every block type and long matches occur.
std::vector<uint8_t> textBytes(size_t n, unsigned seed) {
  std::vector<uint8_t> out(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) {
    out[i] = (i >= 64 && rng() % 4 == 0) ? out[i - 1 - rng() % 64] : static_cast<uint8_t>('a' + rng() % 6);
  }
  return out;
}

std::vector<uint8_t> rawDeflate(const std::vector<uint8_t>& in, int level, size_t slack) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c, in.size()) + slack);
  const size_t n = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

// Streams of every kind libdeflate writes (stored, fixed and dynamic blocks, one block or many)
// end exactly where the walk says, and once made joinable they concatenate into one stream that
// inflates to the concatenated inputs.
TEST(DeflateJoinTest, JoinedStreamsInflateToTheConcatenatedInputs) {
  struct Piece { const char* name; std::vector<uint8_t> data; };
  const std::vector<Piece> pieces = {
      {"empty", {}},
      {"one_byte", {42}},
      {"short_text", textBytes(40, 1)},
      {"random", randomBytes(70000, 2)},
      {"long_text", textBytes(600000, 3)},
      {"zeros", std::vector<uint8_t>(300000, 0)},
  };
  for (int level : {0, 1, 3, 6, 12}) {
    std::vector<uint8_t> joined, expected;
    for (size_t i = 0; i < pieces.size(); ++i) {
      SCOPED_TRACE(std::string(pieces[i].name) + " level " + std::to_string(level));
      std::vector<uint8_t> stream = rawDeflate(pieces[i].data, level, 8);
      ASSERT_FALSE(stream.empty());
      auto end = FindDeflateEnd(stream.data(), stream.size());
      ASSERT_TRUE(end.ok()) << end.error().Message();
      EXPECT_EQ((end->endBit + 7) / 8, stream.size());
      EXPECT_NE(stream[end->finalFlagBit / 8] & (1u << (end->finalFlagBit % 8)), 0u);
      const bool last = i + 1 == pieces.size();
      if (!last) {
        const size_t size = stream.size();
        stream.resize(size + 5);
        auto joinable = MakeDeflateJoinable(stream.data(), size, stream.size());
        ASSERT_TRUE(joinable.ok()) << joinable.error().Message();
        stream.resize(*joinable);
        EXPECT_EQ(std::vector<uint8_t>(stream.end() - 4, stream.end()), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
      }
      joined.insert(joined.end(), stream.begin(), stream.end());
      expected.insert(expected.end(), pieces[i].data.begin(), pieces[i].data.end());
    }
    std::vector<uint8_t> inflated(expected.size() + 1);
    size_t inflatedSize = 0, consumed = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const auto r = libdeflate_deflate_decompress_ex(d, joined.data(), joined.size(), inflated.data(), inflated.size(),
                                                    &consumed, &inflatedSize);
    libdeflate_free_decompressor(d);
    ASSERT_EQ(r, LIBDEFLATE_SUCCESS) << "level " << level;
    EXPECT_EQ(consumed, joined.size());
    inflated.resize(inflatedSize);
    EXPECT_TRUE(inflated == expected) << "level " << level;
  }
}

// Streams cut short or carrying an invalid block type are refused, as is a join without room
// for the closing stored block.
TEST(DeflateJoinTest, RefusesBrokenStreams) {
  const std::vector<uint8_t> good = rawDeflate(textBytes(20000, 4), 6, 0);
  for (size_t keep : {size_t{0}, size_t{1}, good.size() / 2, good.size() - 1}) {
    auto end = FindDeflateEnd(good.data(), keep);
    EXPECT_FALSE(end.ok()) << "kept " << keep << " of " << good.size();
  }
  const uint8_t reservedType[] = {0x07, 0x00};  // final, type 3
  EXPECT_FALSE(FindDeflateEnd(reservedType, sizeof reservedType).ok());
  const uint8_t badStored[] = {0x01, 0x05, 0x00, 0x00, 0x00};  // final stored block, NLEN wrong
  EXPECT_FALSE(FindDeflateEnd(badStored, sizeof badStored).ok());

  std::vector<uint8_t> copy = good;
  auto r = MakeDeflateJoinable(copy.data(), copy.size(), copy.size() + 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "deflate: no room to end the stream on a byte boundary");
}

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

// A photograph's look: smooth gradients with noise of up to `noise` either way. Noise that moves
// the channels alike leaves triples of one residue, which recur: the bands libdeflate takes.
// Noise on each channel of its own, as a noise-heavy photograph has, hardly repeats.
RgbaImage photoLike(int64_t w, int64_t h, int noise, bool channelsAlike = true) {
  RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h * 4), 255)};
  std::mt19937 rng(13);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[static_cast<size_t>((y * w + x) * 4)];
      auto draw = [&] { return static_cast<int>(rng() % static_cast<unsigned>(2 * noise + 1)) - noise; };
      const int n = draw();
      const int base[3] = {static_cast<int>(60 + 120 * x / w), static_cast<int>(90 + 100 * y / h),
                           static_cast<int>(200 - 80 * (x + y) / (w + h))};
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(base[c] + (channelsAlike ? n : draw()), 0, 255));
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
      {"photo", photoLike(300, 90, 3)},
  };
  // Bands of the screen deflate and libdeflate's, alone and mixed.
  const PhotoBands modes[] = {PhotoBands::kChoose, PhotoBands::kNone, PhotoBands::kAll};
  for (const auto& c : cases) {
    for (int stripes : {1, 2, 3, 4, 7, 8, 1000}) {
      for (PhotoBands photos : modes) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(stripes) + " bands, photo mode " +
                   std::to_string(static_cast<int>(photos)));
      auto png = EncodePNGStriped(c.img, stripes, photos);
      ASSERT_TRUE(png.ok()) << png.error().Message();
      auto back = DecodePNG(*png);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ(back->width, c.img.width);
      EXPECT_EQ(back->height, c.img.height);
      EXPECT_TRUE(back->pixels == c.img.pixels);
      }
    }
  }
  const RgbaImage small = desktopLike(64, 48, 7);
  EXPECT_EQ(*EncodePNGStriped(small, 1), *EncodeImage(small, ImageFormat::kPNG, 90));
}

// Photo-like bands go to libdeflate, which makes them smaller by a fifth or more, with small
// noise or large; bands of noise on each channel of its own, where it finds next to nothing,
// and text bands stay with the screen deflate.
TEST(PNGStripesTest, PhotoLikeBandsAloneGoToLibdeflate) {
  auto sizeOf = [](const RgbaImage& img, PhotoBands photos) {
    auto png = EncodePNGStriped(img, 4, photos);
    EXPECT_TRUE(png.ok());
    return png.ok() ? png->size() : 0;
  };
  for (const RgbaImage& photo : {photoLike(640, 200, 3), photoLike(640, 200, 12)}) {
    EXPECT_EQ(sizeOf(photo, PhotoBands::kChoose), sizeOf(photo, PhotoBands::kAll));
    EXPECT_LT(static_cast<double>(sizeOf(photo, PhotoBands::kChoose)),
              0.85 * static_cast<double>(sizeOf(photo, PhotoBands::kNone)));
  }
  for (const RgbaImage& img : {photoLike(640, 200, 12, false), terminalLike(640, 200)}) {
    EXPECT_EQ(sizeOf(img, PhotoBands::kChoose), sizeOf(img, PhotoBands::kNone));
  }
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
