// Unit tests of the coordinate scale: the choice of scale, the exact round trip of screen points, spans, and the arguments mapped per tool.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvane_mcp/area_scaling.h"
#include "talvane_mcp/coordinate_mapping.h"
#include "talvane_mcp/coordinate_scale.h"

namespace talvane::mcp {
namespace {

using support::Json;

// The scale fits the desktop into the target with its aspect kept, never enlarging it.
TEST(CoordinateScaleTest, ChoosesTheScaleThatFits) {
  struct Case {
    const char* name;
    int64_t width, height;
    ScaleTarget target;
    int64_t num, den;
  };
  const Case kCases[] = {
      {"max_edge_4k", 3840, 2160, {.maxEdge = 1280}, 1, 3},
      {"max_edge_portrait", 1080, 1920, {.maxEdge = 1280}, 2, 3},
      {"max_edge_larger_than_desktop", 1280, 800, {.maxEdge = 1920}, 1, 1},
      {"box_by_height", 3840, 2160, {.width = 1280, .height = 800}, 1, 3},
      {"box_by_height_wide", 2560, 1600, {.width = 1366, .height = 768}, 12, 25},
      {"smaller_of_both", 3840, 2160, {.maxEdge = 1920, .width = 1024, .height = 768}, 4, 15},
      {"nothing_asked", 3840, 2160, {}, 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto scale = CoordinateScale::For(c.width, c.height, c.target);
    EXPECT_EQ(scale.Numerator(), c.num);
    EXPECT_EQ(scale.Denominator(), c.den);
  }
}

// Every screen point maps to a desktop pixel inside its own screen pixel, so it maps back to
// itself; negative coordinates (displays left of or above the origin) included.
TEST(CoordinateScaleTest, ScreenPointsRoundTripExactly) {
  for (const auto& [num, den] : {std::pair<int64_t, int64_t>{1, 3}, {2, 3}, {5, 6}, {12, 25}, {999, 1000}, {1, 7}}) {
    const CoordinateScale scale(num, den);
    for (int64_t s = -500; s <= 4000; ++s) {
      const int64_t d = scale.ToDesktop(s);
      ASSERT_EQ(scale.ToScreen(d), s) << num << "/" << den << " at " << s;
    }
  }
  const CoordinateScale third(1, 3);
  EXPECT_EQ(third.ToDesktop(100), 301);  // the centre of desktop pixels 300..302
  EXPECT_EQ(third.ToScreen(-1), -1);     // floor, not truncation
  EXPECT_EQ(third.OffsetToDesktop(-10), -30);
  EXPECT_EQ(CoordinateScale(2, 3).OffsetToDesktop(1), 2);  // 1.5 rounds away from zero
  EXPECT_EQ(third.ToDesktop(INT64_MAX), INT64_MAX);        // saturates instead of overflowing
}

// A desktop span becomes the screen pixels it touches; a screen span the desktop pixels it covers.
TEST(CoordinateScaleTest, Spans) {
  const CoordinateScale third(1, 3);
  using Span = CoordinateScale::Span;
  const auto eq = [](Span a, Span b) { return a.start == b.start && a.length == b.length; };
  EXPECT_TRUE(eq(third.ToScreen(Span{0, 3840}), Span{0, 1280}));
  EXPECT_TRUE(eq(third.ToScreen(Span{101, 2}), Span{33, 2}));  // desktop 101 lies in 33, 102 in 34
  EXPECT_TRUE(eq(third.ToScreen(Span{5, 0}), Span{1, 0}));
  EXPECT_TRUE(eq(third.ToDesktop(Span{10, 20}), Span{30, 60}));
  EXPECT_TRUE(eq(CoordinateScale(2, 3).ToDesktop(Span{1, 1}), Span{2, 1}));
}

// The pointer, pixel and region arguments of each tool are mapped; other values are left alone.
TEST(CoordinateMappingTest, ArgumentsOfEachTool) {
  const CoordinateScale third(1, 3);
  struct Case {
    const char* tool;
    Json::Object args;
    Json::Object want;
  };
  const Case kCases[] = {
      {"mouse_click", {{"x", 100.0}, {"y", 50.0}, {"count", 2.0}}, {{"x", 301.0}, {"y", 151.0}, {"count", 2.0}}},
      {"mouse_move", {{"x", 10.0}, {"y", -4.0}, {"relative", true}}, {{"x", 30.0}, {"y", -12.0}, {"relative", true}}},
      {"mouse_drag",
       {{"from_x", 0.0}, {"from_y", 0.0}, {"to_x", 2.0}, {"to_y", 3.0}},
       {{"from_x", 1.0}, {"from_y", 1.0}, {"to_x", 7.0}, {"to_y", 10.0}}},
      {"pixel_color", {{"x", "7"}, {"y", 1.0}}, {{"x", "7"}, {"y", 4.0}}},
      {"screenshot",
       {{"mode", "region"}, {"x", 10.0}, {"y", 20.0}, {"width", 100.0}, {"height", 50.0}},
       {{"mode", "region"}, {"x", 30.0}, {"y", 60.0}, {"width", 300.0}, {"height", 150.0}}},
      {"mouse_scroll", {{"x", 1.0}, {"y", -3.0}}, {{"x", 1.0}, {"y", -3.0}}},
      {"wait_for_change",
       {{"x", 10.0}, {"y", 20.0}, {"width", 100.0}, {"height", 50.0}, {"settle_ms", 300.0}},
       {{"x", 30.0}, {"y", 60.0}, {"width", 300.0}, {"height", 150.0}, {"settle_ms", 300.0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tool);
    Json::Object args = c.args;
    ArgumentsToDesktop(c.tool, args, third);
    EXPECT_EQ(Json(args), Json(c.want));
  }
  Json::Object windows{{"windows", Json::Array{Json::Object{
                                       {"pid", 7.0},
                                       {"bounds", Json::Object{{"x", 300.0}, {"y", 30.0}, {"width", 600.0}, {"height", 301.0}}}}}}};
  ResultToScreen("list_windows", windows, third);
  EXPECT_EQ(*windows["windows"].AsArray().at(0).Find("bounds"),
            Json(Json::Object{{"x", 100}, {"y", 10}, {"width", 200}, {"height", 101}}));
  // The waits' regions and window come back in screen coordinates too.
  Json::Object changes{{"changed", true},
                       {"regions", Json::Array{Json::Object{{"x", 300.0}, {"y", 30.0}, {"width", 600.0}, {"height", 301.0}}}}};
  ResultToScreen("wait_for_change", changes, third);
  EXPECT_EQ(changes["regions"].AsArray().at(0), Json(Json::Object{{"x", 100}, {"y", 10}, {"width", 200}, {"height", 101}}));
  Json::Object window{{"window", Json::Object{{"bounds", Json::Object{{"x", 3.0}, {"y", 6.0}, {"width", 9.0}, {"height", 12.0}}}}}};
  ResultToScreen("wait_for_window", window, third);
  EXPECT_EQ(*window["window"].Find("bounds"), Json(Json::Object{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}));
}

// Element bounds are mapped in find_elements' list, at every depth of element_tree and in
// element_action's and wait_for_element's element; an element without bounds stays without.
TEST(CoordinateMappingTest, ElementBoundsAtEveryDepth) {
  const CoordinateScale third(1, 3);
  const auto bounds = [](double x, double y, double w, double h) {
    return Json(Json::Object{{"x", x}, {"y", y}, {"width", w}, {"height", h}});
  };
  const Json desktop = bounds(300, 30, 600, 301);
  const Json screen = Json(Json::Object{{"x", 100}, {"y", 10}, {"width", 200}, {"height", 101}});
  const Json leaf = Json::Object{{"id", ":1.1/a"}, {"bounds", desktop}};
  const Json bare = Json::Object{{"id", ":1.1/b"}};
  Json::Object tree{{"elements", Json::Array{Json::Object{
                                     {"bounds", desktop},
                                     {"children", Json::Array{Json::Object{{"children", Json::Array{leaf, bare}}}}}}}}};
  ResultToScreen("element_tree", tree, third);
  const Json& root = tree["elements"].AsArray().at(0);
  EXPECT_EQ(*root.Find("bounds"), screen);
  const Json::Array& inner = root.Find("children")->AsArray().at(0).Find("children")->AsArray();
  EXPECT_EQ(*inner.at(0).Find("bounds"), screen);
  EXPECT_EQ(inner.at(1), bare);

  Json::Object found{{"elements", Json::Array{leaf}}, {"count", 1}};
  ResultToScreen("find_elements", found, third);
  EXPECT_EQ(*found["elements"].AsArray().at(0).Find("bounds"), screen);
  Json::Object acted{{"element", leaf}};
  ResultToScreen("element_action", acted, third);
  EXPECT_EQ(*acted["element"].Find("bounds"), screen);
  Json::Object awaited{{"element", leaf}, {"elapsed_ms", 5}};
  ResultToScreen("wait_for_element", awaited, third);
  EXPECT_EQ(*awaited["element"].Find("bounds"), screen);
}

// Area averaging: whole blocks at a whole ratio, shares of pixels at a fractional one.
TEST(AreaScalingTest, AveragesTheAreaEachPixelCovers) {
  image::RgbaImage row;
  row.width = 3;
  row.height = 1;
  row.pixels = {0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255};
  // 2/3: screen pixel 0 covers desktop [0, 1.5), pixel 1 covers [1.5, 3).
  const image::RgbaImage two = ScaleArea(row, 0, 0, CoordinateScale(2, 3));
  ASSERT_EQ(two.width, 2);
  ASSERT_EQ(two.height, 1);
  EXPECT_EQ(two.pixels[0], 30);   // (0 * 1 + 90 * 0.5) / 1.5
  EXPECT_EQ(two.pixels[4], 150);  // (90 * 0.5 + 180 * 1) / 1.5
  EXPECT_EQ(two.pixels[3], 255);
  // A frame that starts inside a screen pixel gives that pixel only its own share.
  const image::RgbaImage offset = ScaleArea(row, 1, 0, CoordinateScale(1, 3));
  ASSERT_EQ(offset.width, 2);
  EXPECT_EQ(offset.pixels[0], 45);
  EXPECT_EQ(offset.pixels[4], 180);

  // A whole ratio on the block grid: each pixel the rounded mean of its block, the partial
  // blocks at the far edges included.
  image::RgbaImage noise;
  noise.width = 7;
  noise.height = 5;
  for (int i = 0; i < 7 * 5 * 4; ++i) noise.pixels.push_back(static_cast<uint8_t>((i * 73 + 11) % 256));
  const image::RgbaImage whole = ScaleArea(noise, 3, 0, CoordinateScale(1, 3));
  ASSERT_EQ(whole.width, 3);
  ASSERT_EQ(whole.height, 2);
  for (int by = 0; by < 2; ++by) {
    for (int bx = 0; bx < 3; ++bx) {
      for (int c = 0; c < 4; ++c) {
        unsigned sum = 0, count = 0;
        for (int y = by * 3; y < std::min(by * 3 + 3, 5); ++y) {
          for (int x = bx * 3; x < std::min(bx * 3 + 3, 7); ++x, ++count) sum += noise.pixels[(y * 7 + x) * 4 + c];
        }
        EXPECT_EQ(whole.pixels[(by * 3 + bx) * 4 + c], (sum + count / 2) / count) << bx << "," << by << "," << c;
      }
    }
  }
}

}  // namespace
}  // namespace talvane::mcp
