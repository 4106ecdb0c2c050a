// The X screen side without a server: the display rules over screen layouts, the scale, pixel conversion.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "talvane/x11/pixel_format.h"
#include "talvane/x11/screens.h"

namespace talvane::x11 {
namespace {

using app::rect;

// A rectangle as a comparable and printable value.
using Box = std::tuple<int64_t, int64_t, int64_t, int64_t>;
Box B(const rect& r) { return {r.X, r.Y, r.Width, r.Height}; }

struct ShownDisplay {
  int64_t id;
  Box bounds;
  bool main;
  bool operator==(const ShownDisplay&) const = default;
};

std::vector<ShownDisplay> shown(const std::vector<app::displayInfo>& displays) {
  std::vector<ShownDisplay> out;
  for (const auto& d : displays) out.push_back({d.ID, B(d.Bounds), d.Main});
  return out;
}

// The display rules over screen lists: IDs are list indexes with gaps for screens without size,
// bounds are measured from the first screen's origin (even when that screen is left out), a
// display at the origin is main, mirrored screens are all main, and the first display becomes
// main when none sits at the origin.
TEST(DisplaysFromLayoutTest, AppliesTheDisplayRules) {
  struct Case {
    const char* name;
    std::vector<rect> screens;
    std::vector<ShownDisplay> want;
  };
  const Case cases[] = {
      {"side_by_side", {{0, 0, 800, 600}, {800, 0, 640, 480}},
       {{0, {0, 0, 800, 600}, true}, {1, {800, 0, 640, 480}, false}}},
      {"zero_width_second_is_skipped", {{0, 0, 800, 600}, {800, 0, 0, 480}}, {{0, {0, 0, 800, 600}, true}}},
      {"ids_keep_their_gaps", {{0, 0, 800, 600}, {800, 0, 640, 0}, {1440, 0, 320, 200}},
       {{0, {0, 0, 800, 600}, true}, {2, {1440, 0, 320, 200}, false}}},
      {"first_origin_is_subtracted", {{100, 50, 800, 600}, {900, 50, 640, 480}, {100, 650, 800, 600}},
       {{0, {0, 0, 800, 600}, true}, {1, {800, 0, 640, 480}, false}, {2, {0, 600, 800, 600}, false}}},
      {"skipped_first_screen_still_sets_the_origin", {{500, 0, 0, 0}, {0, 0, 800, 600}, {500, 0, 640, 480}},
       {{1, {-500, 0, 800, 600}, false}, {2, {0, 0, 640, 480}, true}}},
      {"none_at_origin_makes_the_first_main", {{500, 0, 0, 100}, {0, 0, 800, 600}},
       {{1, {-500, 0, 800, 600}, true}}},
      {"mirrored_screens_are_all_main", {{0, 0, 800, 600}, {0, 0, 640, 480}},
       {{0, {0, 0, 800, 600}, true}, {1, {0, 0, 640, 480}, true}}},
      {"left_of_the_first", {{0, 0, 800, 600}, {-1024, 0, 1024, 768}},
       {{0, {0, 0, 800, 600}, true}, {1, {-1024, 0, 1024, 768}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenLayout layout;
    layout.screens = c.screens;
    layout.xftDpi = "120";
    auto displays = displaysFromLayout(layout, "xrobot");
    ASSERT_TRUE(displays.ok()) << displays.error().Message();
    EXPECT_EQ(shown(*displays), c.want);
    for (const auto& d : *displays) {
      EXPECT_DOUBLE_EQ(d.Scale, 1.25);
      EXPECT_EQ(d.Backend, "xrobot");
    }
  }
}

TEST(DisplaysFromLayoutTest, FailsWithoutUsableScreens) {
  ScreenLayout none;
  auto empty = displaysFromLayout(none, "xrobot");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "no desktop displays were detected");

  ScreenLayout zero;
  zero.screens = {{0, 0, 0, 600}, {10, 10, 640, 0}};
  auto unusable = displaysFromLayout(zero, "xrobot");
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error().Message(), "display enumeration returned no usable bounds");
}

// Xft.dpi wins when present and is read as a decimal number; otherwise the physical width
// gives the dots per inch; a scale that is not positive reaches the displays as 1.
TEST(DesktopScaleTest, ComesFromXftDpiOrThePhysicalSize) {
  struct Case {
    const char* name;
    std::optional<std::string> xftDpi;
    int64_t px, mm;
    double wantScale, wantDisplayScale;
  };
  const Case cases[] = {
      {"xft_dpi", "144", 1024, 260, 1.5, 1.5},
      {"xft_dpi_with_blanks_and_fraction", " 96.0 ", 1024, 260, 1.0, 1.0},
      {"xft_dpi_wins_over_physical", "192", 1000, 100, 2.0, 2.0},
      {"physical", std::nullopt, 1920, 508, 1920 * 25.4 / 508 / 96, 1920 * 25.4 / 508 / 96},
      {"no_millimetres", std::nullopt, 1024, 0, 0, 1},
      {"xft_dpi_not_a_number", "high", 1024, 260, 0, 1},
      {"xft_dpi_negative", "-96", 1024, 260, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenLayout layout;
    layout.screens = {{0, 0, 1024, 768}};
    layout.xftDpi = c.xftDpi;
    layout.widthPixels = c.px;
    layout.widthMillimetres = c.mm;
    EXPECT_DOUBLE_EQ(desktopScale(layout), c.wantScale);
    auto displays = displaysFromLayout(layout, "xrobot");
    ASSERT_TRUE(displays.ok());
    EXPECT_DOUBLE_EQ(displays->at(0).Scale, c.wantDisplayScale);
  }
}

// The BGRX fast path gives red, green, blue, 255 for every pixel count, whole blocks and tails alike.
TEST(PixelFormatTest, BgrxBecomesRgba) {
  for (size_t count : {0u, 1u, 7u, 8u, 9u, 16u, 37u}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> src(count * 4), dst(count * 4, 0xee);
    for (size_t i = 0; i < count; ++i) {
      src[i * 4 + 0] = static_cast<uint8_t>(i);        // blue
      src[i * 4 + 1] = static_cast<uint8_t>(100 + i);  // green
      src[i * 4 + 2] = static_cast<uint8_t>(200 + i);  // red
      src[i * 4 + 3] = 0x5a;                           // padding, ignored
    }
    convertBgrxToRgba(src.data(), dst.data(), count);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(dst[i * 4 + 0], static_cast<uint8_t>(200 + i)) << i;
      ASSERT_EQ(dst[i * 4 + 1], static_cast<uint8_t>(100 + i)) << i;
      ASSERT_EQ(dst[i * 4 + 2], static_cast<uint8_t>(i)) << i;
      ASSERT_EQ(dst[i * 4 + 3], 255) << i;
    }
  }
}

// Other true-colour layouts (16-bit 565, 24-bit packed, most significant byte first) and padded
// rows convert through the general path; formats that are not true colour are refused.
TEST(PixelFormatTest, ConvertsOtherLayoutsAndRefusesTheRest) {
  struct Case {
    const char* name;
    PixelFormat format;
    std::vector<uint8_t> row;  // two pixels, then padding up to the stride
    std::vector<uint8_t> want;
  };
  const PixelFormat rgb565{.bitsPerPixel = 16, .scanlinePad = 32, .mostSignificantFirst = false,
                           .redMask = 0xf800, .greenMask = 0x07e0, .blueMask = 0x001f};
  const PixelFormat packed24msb{.bitsPerPixel = 24, .scanlinePad = 32, .mostSignificantFirst = true};
  const PixelFormat xrgbMsb{.bitsPerPixel = 32, .scanlinePad = 32, .mostSignificantFirst = true};
  const Case cases[] = {
      {"rgb565_red_and_white", rgb565, {0x00, 0xf8, 0xff, 0xff}, {255, 0, 0, 255, 255, 255, 255, 255}},
      {"rgb565_mid_green", rgb565, {0x00, 0x04, 0x1f, 0x00}, {0, 130, 0, 255, 0, 0, 255, 255}},
      {"packed24_msb_first", packed24msb, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0},
       {0x11, 0x22, 0x33, 255, 0x44, 0x55, 0x66, 255}},
      {"xrgb_msb_first", xrgbMsb, {0, 0x11, 0x22, 0x33, 9, 0x44, 0x55, 0x66},
       {0x11, 0x22, 0x33, 255, 0x44, 0x55, 0x66, 255}},
      {"bgrx", PixelFormat{}, {0x33, 0x22, 0x11, 0, 0x66, 0x55, 0x44, 0},
       {0x11, 0x22, 0x33, 255, 0x44, 0x55, 0x66, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(checkPixelFormat(c.format));
    const size_t stride = rowStride(c.format, 2);
    ASSERT_EQ(stride, c.row.size());
    // Two identical rows, so the row stride is exercised too.
    std::vector<uint8_t> src = c.row;
    src.insert(src.end(), c.row.begin(), c.row.end());
    std::vector<uint8_t> dst(16);
    convertRows(c.format, src.data(), stride, dst.data(), 8, 2, 2);
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 8), c.want);
    EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 8, dst.end()), c.want);
  }
  auto refused = checkPixelFormat({.bitsPerPixel = 8, .redMask = 0, .greenMask = 0, .blueMask = 0});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Message(), "unsupported pixel format: not a true-colour visual");
  auto odd = checkPixelFormat({.bitsPerPixel = 12});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Message(), "unsupported pixel format: 12 bits per pixel");
}

}  // namespace
}  // namespace talvane::x11
