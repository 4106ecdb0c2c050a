// Capture images: allocation that refuses what cannot fit in memory, clipping, black outside the captured part, cropping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "talvane/app/capture_image.h"

namespace talvane::app {
namespace {

// A rectangle as a comparable and printable value.
using Box = std::tuple<int64_t, int64_t, int64_t, int64_t>;
Box B(const rect& r) { return {r.X, r.Y, r.Width, r.Height}; }

// Rectangles whose pixels cannot exist in memory are refused with an error before anything is
// allocated: a byte count that overflows, or one beyond the machine's memory.
TEST(CaptureImageTest, RefusesImagesThatCannotBeAllocated) {
  const int64_t physical = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  struct Case {
    const char* name;
    int64_t width, height;
    std::string want;
  };
  const Case cases[] = {
      {"overflow", 4000000000, 4000000000, "capture of 4000000000x4000000000 pixels is too large for this machine's memory"},
      {"beyond_memory", physical / 4 + 1, 1,
       "capture of " + std::to_string(physical / 4 + 1) + "x1 pixels is too large for this machine's memory"},
      {"no_width", 0, 10, "capture bounds must have positive width and height"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = allocateImage(c.width, c.height);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().Message(), c.want);
  }
  auto small = allocateImage(3, 2);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->pixels.size(), 24u);
}

// Clipping is safe at the ends of the 64-bit range, and everything outside the kept part
// becomes opaque black while the inside stays untouched.
TEST(CaptureImageTest, ClipsAndBlackensOutside) {
  EXPECT_EQ(B(clipRect({-50, -10, 100, 30}, 40, 40)), B({0, 0, 40, 20}));
  EXPECT_EQ(clipRect({INT64_MAX - 5, 0, 100, 10}, 40, 40).Width, 0);
  EXPECT_EQ(clipRect({INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX}, 40, 40).Width, 0);
  EXPECT_EQ(B(clipRect({10, 10, INT64_MAX, INT64_MAX}, 40, 40)), B({10, 10, 30, 30}));

  auto image = allocateImage(5, 4);
  ASSERT_TRUE(image.ok());
  std::memset(image->pixels.data(), 7, image->pixels.size());
  blackenOutside(*image, {1, 1, 3, 2});
  for (int64_t y = 0; y < 4; ++y) {
    for (int64_t x = 0; x < 5; ++x) {
      const uint8_t* p = &image->pixels[static_cast<size_t>((y * 5 + x) * 4)];
      const bool inside = x >= 1 && x < 4 && y >= 1 && y < 3;
      const std::vector<uint8_t> want = inside ? std::vector<uint8_t>{7, 7, 7, 7} : std::vector<uint8_t>{0, 0, 0, 255};
      EXPECT_EQ(std::vector<uint8_t>(p, p + 4), want) << x << "," << y;
    }
  }
}

// A crop reaching past the image's left and bottom edges copies what overlaps and is black elsewhere.
TEST(CaptureImageTest, CropsWithBlackOutside) {
  image::RgbaImage full{.width = 4, .height = 3, .pixels = {}};
  for (int i = 0; i < 12; ++i) full.pixels.insert(full.pixels.end(), {static_cast<uint8_t>(i), 1, 2, 255});
  auto cut = cropImage(full, {-1, 1, 3, 3});
  ASSERT_TRUE(cut.ok());
  const std::vector<uint8_t> black{0, 0, 0, 255};
  auto px = [&](int x, int y) {
    const uint8_t* p = &cut->pixels[static_cast<size_t>((y * 3 + x) * 4)];
    return std::vector<uint8_t>(p, p + 4);
  };
  EXPECT_EQ(px(0, 0), black);
  EXPECT_EQ(px(1, 0), (std::vector<uint8_t>{4, 1, 2, 255}));  // full (0, 1)
  EXPECT_EQ(px(2, 1), (std::vector<uint8_t>{9, 1, 2, 255}));  // full (1, 2)
  EXPECT_EQ(px(1, 2), black);                                 // below the image
}

}  // namespace
}  // namespace talvane::app
