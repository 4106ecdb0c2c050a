// Tests the screen side of robotBackend without an X server: display rules, scale, pixel conversion, capture images and modes, portal URIs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "talvane/app/capture_image.h"
#include "talvane/platform/capture.h"
#include "talvane/wayland/portal_capture.h"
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
    auto image = app::allocateImage(c.width, c.height);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().Message(), c.want);
  }
  auto small = app::allocateImage(3, 2);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->pixels.size(), 24u);
}

// Clipping is safe at the ends of the 64-bit range, and everything outside the kept part
// becomes opaque black while the inside stays untouched.
TEST(CaptureImageTest, ClipsAndBlackensOutside) {
  EXPECT_EQ(B(app::clipRect({-50, -10, 100, 30}, 40, 40)), B({0, 0, 40, 20}));
  EXPECT_EQ(app::clipRect({INT64_MAX - 5, 0, 100, 10}, 40, 40).Width, 0);
  EXPECT_EQ(app::clipRect({INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX}, 40, 40).Width, 0);
  EXPECT_EQ(B(app::clipRect({10, 10, INT64_MAX, INT64_MAX}, 40, 40)), B({10, 10, 30, 30}));

  auto image = app::allocateImage(5, 4);
  ASSERT_TRUE(image.ok());
  std::memset(image->pixels.data(), 7, image->pixels.size());
  app::blackenOutside(*image, {1, 1, 3, 2});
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
  auto cut = app::cropImage(full, {-1, 1, 3, 3});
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

// Capture's modes over fake sources: which rectangles are captured with which IDs, and the
// exact errors, including that a failed "all" returns no frames and a bad region captures nothing.
TEST(CaptureFramesTest, ModesAndTheirErrors) {
  const std::vector<app::displayInfo> mirrored = {{0, true, {0, 0, 800, 600}, 1, "xrobot"},
                                                  {1, true, {0, 0, 640, 480}, 1, "xrobot"},
                                                  {3, false, {800, 0, 320, 200}, 1, "xrobot"}};
  struct Case {
    const char* name;
    app::captureRequest request;
    std::optional<int64_t> failOnID;  // the rectangle capture fails for this display ID
    std::vector<std::pair<int64_t, rect>> wantFrames;
    std::string wantError;
    std::vector<int64_t> wantCaptured;  // display IDs handed to the rectangle capture
  };
  const Case cases[] = {
      {"main_takes_the_first_main", {"main", 0, {}}, {}, {{0, {0, 0, 800, 600}}}, "", {0}},
      {"display_by_id", {"display", 3, {}}, {}, {{3, {800, 0, 320, 200}}}, "", {3}},
      {"display_missing", {"display", 2, {}}, {}, {}, "display 2 was not found", {}},
      {"all_in_list_order", {"all", 0, {}}, {},
       {{0, {0, 0, 800, 600}}, {1, {0, 0, 640, 480}}, {3, {800, 0, 320, 200}}}, "", {0, 1, 3}},
      {"all_fails_at_the_second", {"all", 0, {}}, 1, {}, "capture display 1: boom", {0, 1}},
      {"region", {"region", 9, {-50, 20, 100, 50}}, {}, {{-1, {-50, 20, 100, 50}}}, "", {-1}},
      {"region_without_height", {"region", 0, {0, 0, 100, 0}}, {}, {}, "region width and height must be positive", {}},
      {"active_window", {"active_window", 0, {}}, {}, {{-1, {10, 20, 30, 40}}}, "", {-1}},
      {"mode_is_case_sensitive", {"Main", 0, {}}, {}, {}, "unsupported capture mode \"Main\"", {}},
      {"display_failure_unchanged", {"display", 0, {}}, 0, {}, "boom", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> captured;
    platform::CaptureSources sources{
        .displays = [&] { return support::Result<std::vector<app::displayInfo>>(mirrored); },
        .activeWindow = [] { return support::Result<app::windowInfo>(app::windowInfo{7, "", "", {10, 20, 30, 40}, true}); },
        .rect = [&](const rect& area, int64_t id) -> support::Result<image::RgbaImage> {
          captured.push_back(id);
          if (c.failOnID && *c.failOnID == id) return support::Error::New("boom");
          return image::RgbaImage{area.Width, area.Height, {}};
        },
    };
    auto frames = platform::captureFrames(c.request, sources);
    EXPECT_EQ(captured, c.wantCaptured);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(frames.ok());
      EXPECT_EQ(frames.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(frames.ok()) << frames.error().Message();
    ASSERT_EQ(frames->size(), c.wantFrames.size());
    for (size_t i = 0; i < frames->size(); ++i) {
      EXPECT_EQ((*frames)[i].DisplayID, c.wantFrames[i].first);
      EXPECT_EQ(B((*frames)[i].Bounds), B(c.wantFrames[i].second));
      ASSERT_TRUE((*frames)[i].Image.has_value());
      EXPECT_EQ((*frames)[i].Image->width, c.wantFrames[i].second.Width);
    }
  }
}

// Errors of the sources reach the caller unchanged, and an active window without size is refused.
TEST(CaptureFramesTest, SourceErrorsPassThrough) {
  using platform::captureFrames;
  platform::CaptureSources failing{
      .displays = [] { return support::Result<std::vector<app::displayInfo>>(support::Error::New("no desktop displays were detected")); },
      .activeWindow = [] { return support::Result<app::windowInfo>(support::Error::New("active window PID is unavailable")); },
      .rect = [](const rect&, int64_t) -> support::Result<image::RgbaImage> { return support::Error::New("unused"); },
  };
  EXPECT_EQ(captureFrames({"all", 0, {}}, failing).error().Message(), "no desktop displays were detected");
  EXPECT_EQ(captureFrames({"active_window", 0, {}}, failing).error().Message(), "active window PID is unavailable");
  failing.activeWindow = [] { return support::Result<app::windowInfo>(app::windowInfo{7, "", "", {10, 20, 0, 40}, true}); };
  EXPECT_EQ(captureFrames({"active_window", 0, {}}, failing).error().Message(), "active window has no capturable bounds");
}

TEST(PortalTest, FilePathsFromURIs) {
  struct Case {
    const char* uri;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"file:///tmp/Screenshot.png", "/tmp/Screenshot.png"},
      {"FILE:///tmp/a.png", "/tmp/a.png"},
      {"file://localhost/home/u/Bilder/Bildschirmfoto%20vom%202024.png", "/home/u/Bilder/Bildschirmfoto vom 2024.png"},
      {"file:///tmp/%E5%B1%8F%E5%B9%95.png", "/tmp/\xe5\xb1\x8f\xe5\xb9\x95.png"},
      {"file://otherhost/tmp/a.png", std::nullopt},
      {"https://example.com/a.png", std::nullopt},
      {"file:/tmp/a.png", std::nullopt},
      {"file:///tmp/bad%2", std::nullopt},
      {"file:///tmp/bad%zz", std::nullopt},
      {"file:///tmp/nul%00.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(wayland::filePathFromURI(c.uri), c.want);
  }
}

}  // namespace
}  // namespace talvane::x11
