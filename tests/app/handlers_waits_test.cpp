// Tests of wait_for_change and wait_for_window against the fake backend: argument checks before any watch, the data, the timeout texts, no action lock while waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/handler_fixture.h"
#include "talvane/app/change_regions.h"

namespace talvane::app::testing {
namespace {

using support::Json;

class WaitToolsTest : public HandlerTest {};

std::string compact(const support::Json& value) { return *support::WriteJson(value); }

// Every bad argument is refused with a reason naming it, and no watch is started.
TEST_F(WaitToolsTest, BadArgumentsAreRefusedBeforeWatching) {
  struct Case {
    Handler tool;
    Json::Object args;
    std::string error;  // a part of the error text
  };
  const Handler change = &computerApplication::waitForChange;
  const Handler window = &computerApplication::waitForWindow;
  const std::vector<Case> cases = {
      {change, {{"timeout_ms", -5}}, "timeout_ms must be an integer from 1 to 600000, not -5"},
      {change, {{"timeout_ms", 0}}, "timeout_ms must be an integer from 1 to 600000, not 0"},
      {change, {{"timeout_ms", 600001}}, "not 600001"},
      {change, {{"timeout_ms", 1e300}}, "not 1e+300"},
      {change, {{"timeout_ms", "soon"}}, "timeout_ms must be an integer from 1 to 600000, not \"soon\""},
      {change, {{"timeout_ms", true}}, "not true"},
      {change, {{"settle_ms", -1}}, "settle_ms must be an integer from 0 to 600000, not -1"},
      {change, {{"settle_ms", 2000}, {"timeout_ms", 2000}}, "settle_ms (2000) must be less than timeout_ms (2000)"},
      {change, {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}}, "region width and height must be positive"},
      {change, {{"x", 0}, {"y", 0}, {"width", 10}, {"height", -4}}, "region width and height must be positive"},
      {change, {{"x", 5}, {"width", 10}}, "a region needs width and height"},
      {change, {{"x", "left"}, {"width", 10}, {"height", 10}}, "x must be an integer"},
      {change, {{"width", 10}, {"height", 10}, {"display_id", 0}}, "give a region (x, y, width, height) or display_id, not both"},
      {change, {{"display_id", -1}}, "display_id must be an integer from 0"},
      {window, {}, "give a title, a pid or both"},
      {window, {{"title", "   "}}, "give a title, a pid or both"},
      {window, {{"pid", 0}}, "pid must be an integer from 1"},
      {window, {{"pid", -3}, {"title", "x"}}, "pid must be an integer from 1"},
      {window, {{"title", "x"}, {"state", "closed"}}, "state must be present, active or gone, not \"closed\""},
      {window, {{"title", "x"}, {"timeout_ms", 700000}}, "timeout_ms must be an integer from 1 to 600000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Compact(Json(c.args)));
    const std::string err = Err((app_.get()->*c.tool)(Bg(), c.args));
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  EXPECT_TRUE(Calls().empty());
}

// Areas are resolved against the displays: a region off them and an unknown display are refused
// (before any wait); a region is handed on as given.
TEST_F(WaitToolsTest, RegionAndDisplayAreResolvedAgainstTheDisplays) {
  EXPECT_EQ(Err(app_->waitForChange(Bg(), {{"x", 100}, {"y", 0}, {"width", 10}, {"height", 10}})),
            "region 100,0 10x10 lies off every display");
  EXPECT_EQ(Err(app_->waitForChange(Bg(), {{"display_id", 3}})), "display 3 was not found");
  fake_->SetChangeWait([](const support::Context&, support::Clock::time_point, std::chrono::milliseconds) {
    return support::Result<changeReport>(changeReport{true, {rect{1, 2, 3, 4}}});
  });
  fake_->ClearCalls();
  auto data = Data(app_->waitForChange(Bg(), {{"x", -5}, {"y", 1}, {"width", "20"}, {"height", 30}}));
  EXPECT_EQ(Compact(data.at("regions")), R"([{"x":1,"y":2,"width":3,"height":4}])");
  EXPECT_EQ(data.at("changed"), Json(true));
  EXPECT_TRUE(data.at("elapsed_ms").IsNumber());
  EXPECT_EQ(Calls(), std::vector<std::string>{"WatchChanges(map[height:30 width:20 x:-5 y:1],<nil>)"});
}

// The watch gets the call's deadline (timeout_ms after the call began) and settle_ms; with no
// change it reports changed false, a success.
TEST_F(WaitToolsTest, TimeoutAndSettleReachTheWatch) {
  std::chrono::milliseconds seenSettle{-1};
  support::Clock::duration seenLeft{};
  fake_->SetChangeWait([&](const support::Context&, support::Clock::time_point deadline, std::chrono::milliseconds settle) {
    seenSettle = settle;
    seenLeft = deadline - support::Clock::now();
    return support::Result<changeReport>(changeReport{});
  });
  auto data = Data(app_->waitForChange(Bg(), {{"timeout_ms", 5000}, {"settle_ms", 250}}));
  EXPECT_EQ(data.at("changed"), Json(false));
  EXPECT_EQ(Compact(data.at("regions")), "[]");
  EXPECT_EQ(seenSettle, std::chrono::milliseconds(250));
  EXPECT_GT(seenLeft, support::Clock::duration::zero());
  EXPECT_LE(seenLeft, std::chrono::milliseconds(5000));
}

// A wait holds no action lock: another tool runs to its end while the wait is blocked.
TEST_F(WaitToolsTest, OtherToolsRunWhileAWaitWaits) {
  support::Event release;
  fake_->SetChangeWait([&](const support::Context& ctx, support::Clock::time_point, std::chrono::milliseconds) {
    if (auto err = release.Wait(ctx)) return support::Result<changeReport>(*err);
    return support::Result<changeReport>(changeReport{});
  });
  auto waiting = std::async(std::launch::async, [&] { return app_->waitForChange(Bg(), {{"timeout_ms", 600000}}); });
  auto other = std::async(std::launch::async, [&] { return app_->mousePosition(Bg(), {}); });
  const bool otherDone = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.Set();
  EXPECT_TRUE(otherDone) << "mouse_position waited for wait_for_change";
  Data(waiting.get());
  if (otherDone) Data(other.get());
}

// Read-only sessions may wait; cancellation ends a wait with the context's error.
TEST_F(WaitToolsTest, AllowedReadOnlyAndCancellable) {
  Load({{"read_only", true}});
  fake_->SetWindowWait([](const support::Context&, support::Clock::time_point) {
    return support::Result<windowReport>(windowReport{true, windowInfo{7, "xterm", "Term", rect{1, 2, 3, 4}, true}});
  });
  auto data = Data(app_->waitForWindow(Bg(), {{"title", "term"}, {"state", " ACTIVE "}}));
  EXPECT_EQ(Compact(data.at("window")),
            R"({"pid":7,"process_name":"xterm","title":"Term","bounds":{"x":1,"y":2,"width":3,"height":4},"active":true})");
  EXPECT_EQ(Calls(), std::vector<std::string>{"WatchWindows(term,0,active)"});
  EXPECT_EQ(Err(app_->waitForChange(Cancelled(), {})), "context canceled");
}

// A window wait that times out fails with a text naming what was awaited; "gone" with nothing
// left to go succeeds without a window.
TEST_F(WaitToolsTest, WindowTimeoutsNameWhatWasAwaited) {
  struct Case {
    Json::Object args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"title", "Save As"}, {"timeout_ms", 20}}, "no window with title \"Save As\" appeared within 20 ms"},
      {{{"pid", 42}, {"state", "active"}, {"timeout_ms", 20}}, "no window of process 42 became active within 20 ms"},
      {{{"title", "Edit"}, {"pid", 9}, {"state", "gone"}, {"timeout_ms", 20}},
       "a window with title \"Edit\" of process 9 was still open after 20 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Compact(Json(c.args)));
    EXPECT_EQ(Err(app_->waitForWindow(Bg(), c.args)), c.error);
  }
  fake_->SetWindowWait([](const support::Context&, support::Clock::time_point) {
    return support::Result<windowReport>(windowReport{true, std::nullopt});
  });
  auto data = Data(app_->waitForWindow(Bg(), {{"title", "x"}, {"state", "gone"}}));
  EXPECT_EQ(data.count("window"), 0u);
  EXPECT_EQ(data.count("elapsed_ms"), 1u);
}

// The watched areas: a region cut to each display it overlaps, one display, or all of them.
TEST(ChangeRegionsTest, WatchedAreas) {
  const std::vector<displayInfo> displays = {{0, true, rect{0, 0, 100, 50}, 1, ""},
                                             {1, false, rect{100, 0, 80, 60}, 1, ""}};
  const auto areas = [&](changeWatchRequest r) { return compact(support::ToJson(*watchedAreas(displays, r))); };
  EXPECT_EQ(areas({rect{90, -10, 20, 20}, std::nullopt}),
            R"([{"x":90,"y":0,"width":10,"height":10},{"x":100,"y":0,"width":10,"height":10}])");
  EXPECT_EQ(areas({std::nullopt, 1}), R"([{"x":100,"y":0,"width":80,"height":60}])");
  EXPECT_EQ(areas({}), R"([{"x":0,"y":0,"width":100,"height":50},{"x":100,"y":0,"width":80,"height":60}])");
  // Below the first display and beside the second's lower part: off both.
  EXPECT_EQ(watchedAreas(displays, {rect{0, 50, 100, 20}, std::nullopt}).error().Message(),
            "region 0,50 100x20 lies off every display");
}

// Changed rectangles merge when they overlap or touch (also through a chain), never lose
// coverage, and stay at most at the limit.
TEST(ChangeRegionsTest, MergesAndLimits) {
  std::vector<rect> regions;
  addChangedRegion(regions, rect{0, 0, 10, 10});
  addChangedRegion(regions, rect{30, 0, 10, 10});
  addChangedRegion(regions, rect{10, 0, 5, 5});   // touches the first
  EXPECT_EQ(compact(support::ToJson(regions)), R"([{"x":30,"y":0,"width":10,"height":10},{"x":0,"y":0,"width":15,"height":10}])");
  addChangedRegion(regions, rect{15, 0, 15, 1});  // bridges both
  EXPECT_EQ(compact(support::ToJson(regions)), R"([{"x":0,"y":0,"width":40,"height":10}])");

  std::vector<rect> many;
  std::vector<rect> added;
  for (int i = 0; i < 100; ++i) {
    added.push_back(rect{(i % 10) * 100, (i / 10) * 100, 3, 3});
    addChangedRegion(many, added.back(), 64);
  }
  EXPECT_LE(many.size(), 64u);
  for (const rect& a : added) {
    bool covered = false;
    for (const rect& r : many) covered = covered || (intersection(a, r).Width == 3 && intersection(a, r).Height == 3);
    EXPECT_TRUE(covered) << a.X << "," << a.Y;
  }
}

}  // namespace
}  // namespace talvane::app::testing
