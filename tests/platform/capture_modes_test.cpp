// Capture's five modes over fake sources: which rectangles are captured with which display IDs, and the errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "talvane/platform/capture.h"

namespace talvane::platform {
namespace {

using app::rect;

// A rectangle as a comparable and printable value.
using Box = std::tuple<int64_t, int64_t, int64_t, int64_t>;
Box B(const rect& r) { return {r.X, r.Y, r.Width, r.Height}; }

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
    CaptureSources sources{
        .displays = [&] { return support::Result<std::vector<app::displayInfo>>(mirrored); },
        .activeWindow = [] { return support::Result<app::windowInfo>(app::windowInfo{7, "", "", {10, 20, 30, 40}, true}); },
        .rect = [&](const rect& area, int64_t id) -> support::Result<image::RgbaImage> {
          captured.push_back(id);
          if (c.failOnID && *c.failOnID == id) return support::Error::New("boom");
          return image::RgbaImage{area.Width, area.Height, {}};
        },
    };
    auto frames = captureFrames(c.request, sources);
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

// A request for rows in place takes them for every one-frame mode where the source has them and
// falls back to the image where it has none; "all" and requests without it always take images.
TEST(CaptureFramesTest, RowsInPlaceForOneFrame) {
  const std::vector<app::displayInfo> two = {{0, true, {0, 0, 800, 600}, 1, "xrobot"},
                                             {1, false, {800, 0, 320, 200}, 1, "xrobot"}};
  std::vector<uint8_t> pixels(4);
  bool haveRows = true;
  CaptureSources sources{
      .displays = [&] { return support::Result<std::vector<app::displayInfo>>(two); },
      .activeWindow = [] { return support::Result<app::windowInfo>(app::windowInfo{7, "", "", {10, 20, 30, 40}, true}); },
      .rect = [](const rect& area, int64_t) -> support::Result<image::RgbaImage> {
        return image::RgbaImage{area.Width, area.Height, {}};
      },
      .rows = [&](const rect& area) -> std::shared_ptr<const image::PixelRows> {
        if (!haveRows) return nullptr;
        return std::make_shared<image::PixelRows>(image::PixelRows{area.Width, area.Height, pixels.data(), 4});
      },
  };
  struct Case { const char* name; app::captureRequest request; bool haveRows; bool wantRows; };
  const Case cases[] = {
      {"main", {"main", 0, {}, true}, true, true},
      {"display", {"display", 1, {}, true}, true, true},
      {"region", {"region", 0, {5, 5, 10, 10}, true}, true, true},
      {"active_window", {"active_window", 0, {}, true}, true, true},
      {"all", {"all", 0, {}, true}, true, false},
      {"not_asked", {"main", 0, {}, false}, true, false},
      {"source_has_none", {"main", 0, {}, true}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    haveRows = c.haveRows;
    auto frames = captureFrames(c.request, sources);
    ASSERT_TRUE(frames.ok()) << frames.error().Message();
    for (const app::captureFrame& f : *frames) {
      EXPECT_EQ(f.Rows != nullptr, c.wantRows);
      EXPECT_EQ(f.Image.has_value(), !c.wantRows);
      if (f.Rows) {
        EXPECT_EQ(f.Rows->width, f.Bounds.Width);
      }
    }
  }
}

// Errors of the sources reach the caller unchanged, and an active window without size is refused.
TEST(CaptureFramesTest, SourceErrorsPassThrough) {
  CaptureSources failing{
      .displays = [] { return support::Result<std::vector<app::displayInfo>>(support::Error::New("no desktop displays were detected")); },
      .activeWindow = [] { return support::Result<app::windowInfo>(support::Error::New("active window PID is unavailable")); },
      .rect = [](const rect&, int64_t) -> support::Result<image::RgbaImage> { return support::Error::New("unused"); },
  };
  EXPECT_EQ(captureFrames({"all", 0, {}}, failing).error().Message(), "no desktop displays were detected");
  EXPECT_EQ(captureFrames({"active_window", 0, {}}, failing).error().Message(), "active window PID is unavailable");
  failing.activeWindow = [] { return support::Result<app::windowInfo>(app::windowInfo{7, "", "", {10, 20, 0, 40}, true}); };
  EXPECT_EQ(captureFrames({"active_window", 0, {}}, failing).error().Message(), "active window has no capturable bounds");
}

}  // namespace
}  // namespace talvane::platform
