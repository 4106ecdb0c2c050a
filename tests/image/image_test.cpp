// Tests PNG and JPEG encoding of RGBA images and PNG decoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include <jpeglib.h>

#include "talvane/image/encoders.h"
#include "talvane/image/image.h"

namespace talvane::image {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

RgbaImage randomImage(int64_t w, int64_t h, unsigned seed) {
  RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h * 4))};
  std::mt19937 rng(seed);
  for (auto& b : img.pixels) b = static_cast<uint8_t>(rng());
  return img;
}

RgbaImage solidImage(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  RgbaImage img{w, h, {}};
  for (int64_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, a});
  return img;
}

// Decodes a JPEG with libjpeg into RGB; empty on failure.
struct DecodedJpeg {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

struct JpegTestError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

DecodedJpeg decodeJpeg(const std::vector<uint8_t>& bytes) {
  DecodedJpeg out;
  jpeg_decompress_struct cinfo;
  JpegTestError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegTestError*>(c->err)->jump, 1); };
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return DecodedJpeg{};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.ok = true;
  return out;
}

// PNG output decodes back to exactly the input, alpha included, for widths that exercise every
// tail of the row filter and for byte values whose differences wrap around.
TEST(EncodePNGTest, RoundTripsExactly) {
  struct Case { const char* name; RgbaImage img; };
  const Case cases[] = {
      {"one_pixel", randomImage(1, 1, 1)},
      {"two_wide", randomImage(2, 3, 2)},
      {"odd_width_random", randomImage(5, 7, 3)},
      {"width_17", randomImage(17, 4, 4)},
      {"wide_random", randomImage(641, 9, 5)},
      {"tall_one_column", randomImage(1, 300, 6)},
      {"translucent_solid", solidImage(33, 10, 255, 0, 128, 7)},
      {"transparent_black", solidImage(8, 8, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = EncodeImage(c.img, ImageFormat::kPNG, 90);
    ASSERT_TRUE(png.ok()) << png.error().Message();
    ASSERT_GE(png->size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(png->begin(), png->begin() + 8),
              (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    auto back = DecodePNG(*png);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->width, c.img.width);
    EXPECT_EQ(back->height, c.img.height);
    EXPECT_TRUE(back->pixels == c.img.pixels);
  }
}

// JPEG output is a complete JPEG stream that libjpeg decodes to the source size and colours, with
// the alpha channel ignored (a half-transparent red stays red).
TEST(EncodeJPEGTest, DecodesToSourceColours) {
  const RgbaImage img = solidImage(40, 24, 200, 30, 60, 128);
  auto jpeg = EncodeImage(img, ImageFormat::kJPEG, 90);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().Message();
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);

  DecodedJpeg d = decodeJpeg(*jpeg);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 40);
  EXPECT_EQ(d.height, 24);
  for (size_t i = 0; i < d.rgb.size(); i += 3) {
    ASSERT_NEAR(d.rgb[i], 200, 6) << "pixel " << i / 3;
    ASSERT_NEAR(d.rgb[i + 1], 30, 6) << "pixel " << i / 3;
    ASSERT_NEAR(d.rgb[i + 2], 60, 6) << "pixel " << i / 3;
  }
}

// JPEG bands joined at restart markers decode to exactly the pixels of the one-band encoding
// (every 8x8 block is coded alike; only the restart markers differ), for band counts from two to
// more than there are MCU rows, heights on and off the 16-row MCU grid, and the marker numbers
// wrapping past 7. The banded file stays within a few percent of the one-band size.
TEST(EncodeJPEGTest, BandsDecodeLikeOneBand) {
  struct Case { const char* name; RgbaImage img; };
  const Case cases[] = {
      {"one_pixel", randomImage(1, 1, 21)},
      {"one_mcu_row", randomImage(50, 16, 22)},
      {"ragged_last_band", randomImage(33, 150, 23)},
      {"many_rows", randomImage(64, 16 * 20, 24)},
  };
  for (const auto& c : cases) {
    auto one = EncodeJPEGBanded(c.img, 90, 1);
    ASSERT_TRUE(one.ok()) << one.error().Message();
    const DecodedJpeg want = decodeJpeg(*one);
    ASSERT_TRUE(want.ok);
    for (int bands : {2, 3, 7, 100}) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(bands) + " bands");
      auto banded = EncodeJPEGBanded(c.img, 90, bands);
      ASSERT_TRUE(banded.ok()) << banded.error().Message();
      const DecodedJpeg got = decodeJpeg(*banded);
      ASSERT_TRUE(got.ok);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
      EXPECT_TRUE(got.rgb == want.rgb);
      EXPECT_LT(static_cast<double>(banded->size()), static_cast<double>(one->size()) * 1.05 + 64);
    }
  }
}

// `img` as BGRX rows `pad` bytes wider than its pixels, every fourth byte `unused` (the X server
// leaves whatever it likes there).
std::vector<uint8_t> bgrxOf(const RgbaImage& img, size_t pad, uint8_t unused) {
  const size_t stride = static_cast<size_t>(img.width) * 4 + pad;
  std::vector<uint8_t> out(stride * static_cast<size_t>(img.height), 0xEE);
  for (int64_t y = 0; y < img.height; ++y) {
    for (int64_t x = 0; x < img.width; ++x) {
      const uint8_t* in = &img.pixels[static_cast<size_t>(y * img.width + x) * 4];
      uint8_t* px = &out[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
      px[0] = in[2];
      px[1] = in[1];
      px[2] = in[0];
      px[3] = unused;
    }
  }
  return out;
}

// Rows that arrive only when awaited: each wait copies the rows up to the count asked for from
// `source` into `target`, which holds a different picture until then. An encoder that read a row
// before waiting for it would encode the wrong picture.
struct ArrivingRows {
  const std::vector<uint8_t>& source;
  std::vector<uint8_t> target;
  size_t stride;
  std::mutex mu;
  int64_t arrived = 0;
  int64_t failAt = -1;  // a wait for more than this many rows fails

  ArrivingRows(const std::vector<uint8_t>& src, size_t rowStride)
      : source(src), target(src.size(), 0x55), stride(rowStride) {}

  support::Status Await(int64_t rows) {
    std::lock_guard<std::mutex> lock(mu);
    if (failAt >= 0 && rows > failAt) return support::Error::New("read screen image: the server went away");
    if (rows > arrived) {
      std::memcpy(target.data() + static_cast<size_t>(arrived) * stride,
                  source.data() + static_cast<size_t>(arrived) * stride, static_cast<size_t>(rows - arrived) * stride);
      arrived = rows;
    }
    return std::nullopt;
  }

  PixelRows Rows(int64_t width, int64_t height) {
    return PixelRows{width, height, target.data(), stride, PixelOrder::kBGRX,
                     [this](int64_t rows) { return Await(rows); }};
  }
};

// BGRX rows read in place, padded and arriving as they are waited for, give exactly the bytes of
// the same picture encoded from RGBA, in one band and in several; the unused byte is ignored.
TEST(EncodeJPEGTest, BgrxRowsInPlaceEncodeLikeRgba) {
  struct Case { const char* name; RgbaImage img; size_t pad; };
  const Case cases[] = {
      {"one_pixel", randomImage(1, 1, 31), 0},
      {"ragged_padded", randomImage(37, 150, 32), 12},
      {"many_mcu_rows", randomImage(64, 16 * 12, 33), 0},
  };
  for (const auto& c : cases) {
    for (int bands : {1, 3, 7}) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(bands) + " bands");
      auto want = EncodeJPEGBanded(c.img, 90, bands);
      ASSERT_TRUE(want.ok()) << want.error().Message();
      const std::vector<uint8_t> bgrx = bgrxOf(c.img, c.pad, static_cast<uint8_t>(bands * 40));
      ArrivingRows arriving(bgrx, static_cast<size_t>(c.img.width) * 4 + c.pad);
      auto got = EncodeJPEGRowsBanded(arriving.Rows(c.img.width, c.img.height), 90, bands);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_TRUE(*got == *want);
      EXPECT_EQ(arriving.arrived, c.img.height);
    }
  }
  // Through the public entry, with the encoder's own choice of bands.
  const RgbaImage img = randomImage(300, 200, 34);
  const std::vector<uint8_t> bgrx = bgrxOf(img, 0, 0);
  ArrivingRows arriving(bgrx, 300 * 4);
  auto got = EncodeRows(arriving.Rows(300, 200), ImageFormat::kJPEG, 90);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(*got == *EncodeImage(img, ImageFormat::kJPEG, 90));
}

// Rows that never arrive fail the encode with the wait's own error, whichever band meets it.
TEST(EncodeJPEGTest, RowsThatNeverArriveFailTheEncode) {
  const RgbaImage img = randomImage(48, 16 * 8, 35);
  const std::vector<uint8_t> bgrx = bgrxOf(img, 0, 0);
  for (int64_t failAt : {0, 40, 16 * 8 - 1}) {
    for (int bands : {1, 4}) {
      SCOPED_TRACE("fail after row " + std::to_string(failAt) + " in " + std::to_string(bands) + " bands");
      ArrivingRows arriving(bgrx, 48 * 4);
      arriving.failAt = failAt;
      auto got = EncodeJPEGRowsBanded(arriving.Rows(48, 16 * 8), 90, bands);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "read screen image: the server went away");
    }
  }
  ArrivingRows arriving(bgrx, 48 * 4);
  arriving.failAt = 100;
  auto png = EncodeRows(arriving.Rows(48, 16 * 8), ImageFormat::kPNG, 0);
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().Message(), "read screen image: the server went away");
}

// PNG from rows in place waits for all of them and stores them as RGBA, opaque; RGBA rows with a
// stride keep their alpha.
TEST(EncodePNGTest, RowsInPlaceDecodeToTheirPixels) {
  RgbaImage img = randomImage(33, 21, 36);
  const std::vector<uint8_t> bgrx = bgrxOf(img, 8, 7);
  ArrivingRows arriving(bgrx, 33 * 4 + 8);
  auto png = EncodeRows(arriving.Rows(33, 21), ImageFormat::kPNG, 0);
  ASSERT_TRUE(png.ok()) << png.error().Message();
  auto back = DecodePNG(*png);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  RgbaImage opaque = img;
  for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
  EXPECT_TRUE(back->pixels == opaque.pixels);

  auto rgba = EncodeRows(RowsOf(img), ImageFormat::kPNG, 0);
  ASSERT_TRUE(rgba.ok()) << rgba.error().Message();
  EXPECT_TRUE(DecodePNG(*rgba)->pixels == img.pixels);
}

// Rows without pixels, size or room for their width are refused before anything is read.
TEST(EncodeImageTest, RejectsBadRows) {
  const std::vector<uint8_t> pixels(64);
  struct Case { const char* name; PixelRows rows; const char* want; };
  const Case cases[] = {
      {"empty", PixelRows{0, 4, pixels.data(), 16}, "image is empty: 0x4"},
      {"no_data", PixelRows{4, 4, nullptr, 16}, "image rows have no pixels"},
      {"short_stride", PixelRows{4, 4, pixels.data(), 12},
       "image rows are 12 bytes apart, want at least 16 for a width of 4"},
  };
  for (const auto& c : cases) {
    for (ImageFormat format : {ImageFormat::kPNG, ImageFormat::kJPEG}) {
      SCOPED_TRACE(c.name);
      auto r = EncodeRows(c.rows, format, 90);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// An opaque image is stored as RGB (colour type 2), one with any translucent pixel as RGBA
// (type 6); both decode back exactly.
TEST(EncodePNGTest, StoresAlphaOnlyWhenNeeded) {
  RgbaImage opaque = solidImage(40, 30, 10, 200, 30, 255);
  RgbaImage oneTranslucent = opaque;
  oneTranslucent.pixels[(29 * 40 + 39) * 4 + 3] = 254;  // the very last pixel
  struct Case { const char* name; const RgbaImage& img; uint8_t colourType; };
  for (const Case& c : {Case{"opaque", opaque, 2}, Case{"last_pixel_translucent", oneTranslucent, 6}}) {
    SCOPED_TRACE(c.name);
    auto png = EncodeImage(c.img, ImageFormat::kPNG, 90);
    ASSERT_TRUE(png.ok()) << png.error().Message();
    ASSERT_GT(png->size(), 25u);
    EXPECT_EQ((*png)[25], c.colourType);  // IHDR: signature 8, length 4, type 4, width 4, height 4, depth 1
    auto back = DecodePNG(*png);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE(back->pixels == c.img.pixels);
  }
}

// Quality is clamped to 1..100: out-of-range values encode exactly like the nearest bound, and the
// bounds differ from each other.
TEST(EncodeJPEGTest, ClampsQuality) {
  const RgbaImage img = randomImage(64, 48, 9);
  auto encode = [&](int q) {
    auto r = EncodeImage(img, ImageFormat::kJPEG, q);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<uint8_t>{};
  };
  const auto q1 = encode(1), q100 = encode(100);
  EXPECT_EQ(encode(0), q1);
  EXPECT_EQ(encode(-5), q1);
  EXPECT_EQ(encode(150), q100);
  EXPECT_LT(q1.size(), q100.size());
  EXPECT_TRUE(decodeJpeg(q1).ok);
}

// Empty and inconsistent images are refused by both encoders with a text naming the problem.
TEST(EncodeImageTest, RejectsBadImages) {
  struct Case { const char* name; RgbaImage img; const char* want; };
  const Case cases[] = {
      {"empty", RgbaImage{}, "image is empty: 0x0"},
      {"zero_height", RgbaImage{4, 0, {}}, "image is empty: 4x0"},
      {"negative", RgbaImage{-2, 3, std::vector<uint8_t>(24)}, "image is empty: -2x3"},
      {"short_pixels", RgbaImage{2, 2, std::vector<uint8_t>(15)}, "image has 15 pixel bytes, want 16 for 2x2"},
      {"long_pixels", RgbaImage{1, 1, std::vector<uint8_t>(5)}, "image has 5 pixel bytes, want 4 for 1x1"},
      {"huge_side", RgbaImage{int64_t{1} << 31, 1, {}}, "image is too large: 2147483648x1"},
  };
  for (const auto& c : cases) {
    for (ImageFormat f : {ImageFormat::kPNG, ImageFormat::kJPEG}) {
      SCOPED_TRACE(std::string(c.name) + (f == ImageFormat::kPNG ? " png" : " jpeg"));
      auto r = EncodeImage(c.img, f, 90);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// JPEG cannot hold sides above 65500 pixels; such an image is refused before libjpeg sees it.
TEST(EncodeImageTest, RejectsJpegBeyondItsLimit) {
  auto r = EncodeImage(solidImage(65501, 1, 1, 2, 3, 4), ImageFormat::kJPEG, 90);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), StartsWith("jpeg: image is too large: 65501x1"));
}

// Bytes that are not a PNG, and a PNG cut short, fail to decode with a "png: " error.
TEST(DecodePNGTest, RejectsBrokenInput) {
  auto png = EncodeImage(randomImage(30, 30, 11), ImageFormat::kPNG, 0);
  ASSERT_TRUE(png.ok());
  std::vector<uint8_t> truncated(png->begin(), png->begin() + static_cast<std::ptrdiff_t>(png->size() / 2));
  std::vector<uint8_t> corrupted = *png;
  corrupted[40] ^= 0xFF;  // inside the compressed data: the chunk CRC no longer matches
  for (const auto& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{'n', 'o', 'p', 'e'}, truncated, corrupted}) {
    auto r = DecodePNG(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), StartsWith("png: "));
  }
}

}  // namespace
}  // namespace talvane::image
