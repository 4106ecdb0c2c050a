// Tests the PNG row filters: the vector and the portable code give the same bytes, and each chosen filter undoes exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "talvane/image/png_filter.h"

namespace talvane::image {
namespace {

// A packed row with the zero padding the filters expect on both sides.
struct PaddedRow {
  std::vector<uint8_t> bytes;
  explicit PaddedRow(size_t size) : bytes(kRowPad + size + kRowPad, 0) {}
  uint8_t* data() { return bytes.data() + kRowPad; }
};

// Reverses the filter PNG's way, byte by byte, from the filter type byte.
std::vector<uint8_t> unfilter(const uint8_t* filtered, const uint8_t* above, size_t size, int bpp) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) {
    const int a = i >= static_cast<size_t>(bpp) ? out[i - bpp] : 0, b = above[i];
    const int c = i >= static_cast<size_t>(bpp) ? above[i - bpp] : 0;
    int predicted = 0;
    switch (filtered[0]) {
      case 1: predicted = a; break;
      case 2: predicted = b; break;
      case 3: predicted = (a + b) / 2; break;
      case 4: {
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
        break;
      }
      default: break;
    }
    out[i] = static_cast<uint8_t>(filtered[1 + i] + predicted);
  }
  return out;
}

// For every row shape (noise, flat, gradients that favour each filter, extreme values, a repeated
// row) and widths around the vector width, both ways filter alike, pick a filter that undoes to
// the row, and pack alike.
TEST(PNGFilterTest, VectorAndPortableAgreeAndUndo) {
  std::mt19937 rng(5);
  for (int bpp : {3, 4}) {
    for (size_t pixels : {size_t{1}, size_t{2}, size_t{5}, size_t{6}, size_t{11}, size_t{16}, size_t{17}, size_t{1921}}) {
      for (int shape = 0; shape < 6; ++shape) {
        SCOPED_TRACE("bpp " + std::to_string(bpp) + ", " + std::to_string(pixels) + " pixels, shape " + std::to_string(shape));
        const size_t size = pixels * static_cast<size_t>(bpp);
        PaddedRow above(size), row(size);
        for (size_t i = 0; i < size; ++i) {
          switch (shape) {
            case 0: row.data()[i] = static_cast<uint8_t>(rng()), above.data()[i] = static_cast<uint8_t>(rng()); break;
            case 1: row.data()[i] = 200, above.data()[i] = 17; break;                                     // flat: Sub
            case 2: row.data()[i] = static_cast<uint8_t>(i * 7 + 3), above.data()[i] = static_cast<uint8_t>(i * 7); break;  // Up
            case 3: row.data()[i] = static_cast<uint8_t>(i + i / 5), above.data()[i] = static_cast<uint8_t>(i + rng() % 3); break;
            case 4: {  // few values far apart: ties between the Paeth distances, sums past 255
              static constexpr uint8_t kEdges[] = {0, 1, 127, 128, 129, 254, 255};
              row.data()[i] = kEdges[rng() % 7], above.data()[i] = kEdges[rng() % 7];
              break;
            }
            default: row.data()[i] = above.data()[i] = static_cast<uint8_t>(rng()); break;  // the row above again
          }
        }
        std::vector<uint8_t> fast(size + 1), portable(size + 1);
        FilterRow(row.data(), above.data(), size, bpp, fast.data());
        FilterRowPortable(row.data(), above.data(), size, bpp, portable.data());
        EXPECT_EQ(fast, portable);
        EXPECT_GE(fast[0], 1);
        EXPECT_LE(fast[0], 4);
        EXPECT_EQ(unfilter(fast.data(), above.data(), size, bpp), std::vector<uint8_t>(row.data(), row.data() + size));

        std::vector<uint8_t> rgba(pixels * 4);
        for (auto& b : rgba) b = static_cast<uint8_t>(rng() | (shape == 1 ? 0xFF : 0));
        PaddedRow packedFast(size), packedPortable(size);
        EXPECT_EQ(PackRow(rgba.data(), pixels, bpp, packedFast.data()),
                  PackRowPortable(rgba.data(), pixels, bpp, packedPortable.data()));
        EXPECT_TRUE(std::equal(packedFast.data(), packedFast.data() + size, packedPortable.data()));
      }
    }
  }
}

// Packing to three bytes per pixel reports a translucent pixel wherever it is, the last one of
// a row included, and an opaque row as opaque.
TEST(PNGFilterTest, PackingFindsTranslucentPixels) {
  for (size_t pixels : {size_t{1}, size_t{8}, size_t{9}, size_t{40}}) {
    std::vector<uint8_t> rgba(pixels * 4, 0xFF);
    PaddedRow out(pixels * 3);
    EXPECT_TRUE(PackRow(rgba.data(), pixels, 3, out.data())) << pixels;
    for (size_t at : {size_t{0}, pixels - 1, pixels / 2}) {
      std::vector<uint8_t> one = rgba;
      one[at * 4 + 3] = 0xFE;
      EXPECT_FALSE(PackRow(one.data(), pixels, 3, out.data())) << pixels << " pixels, translucent at " << at;
    }
  }
}

}  // namespace
}  // namespace talvane::image
