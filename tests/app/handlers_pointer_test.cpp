// Tests of the pointer tools and the smooth pointer move against the recording fake backend.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "handler_fixture.h"

namespace talvane::app::testing {
namespace {

using support::Json;
using Texts = std::vector<std::string>;

class PointerTools : public HandlerTest {};

// A 100 ms move from (100,100) to (300,200) reads the start once and makes ten straight-line steps ending on the target.
TEST_F(PointerTools, MovePointerStepsAlongTheLine) {
  fake_->SetCursor(point{100, 100});
  ASSERT_FALSE(movePointer(Bg(), *fake_, point{300, 200}, 100).has_value());
  EXPECT_EQ(Calls(), (Texts{"Cursor()", "Move(120,110)", "Move(140,120)", "Move(160,130)", "Move(180,140)",
                            "Move(200,150)", "Move(220,160)", "Move(240,170)", "Move(260,180)", "Move(280,190)",
                            "Move(300,200)"}));
}

// Step counts follow duration/10 within 2..240, positions truncate toward zero, and no duration means one move.
TEST_F(PointerTools, MovePointerStepCounts) {
  struct Case {
    const char* name;
    int64_t durationMs;
    Texts want;
  };
  const Case cases[] = {
      {"zero_moves_at_once", 0, {"Move(-3,7)"}},
      {"negative_moves_at_once", -5, {"Move(-3,7)"}},
      // From (0,0) to (-3,7) in two halves: -1.5 and 3.5 truncate to -1 and 3.
      {"five_ms_gives_two_steps", 5, {"Cursor()", "Move(-1,3)", "Move(-3,7)"}},
      {"twenty_ms_gives_two_steps", 20, {"Cursor()", "Move(-1,3)", "Move(-3,7)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetCursor(point{0, 0});
    fake_->ClearCalls();
    ASSERT_FALSE(movePointer(Bg(), *fake_, point{-3, 7}, c.durationMs).has_value());
    EXPECT_EQ(Calls(), c.want);
  }
  // Long moves are capped at 240 steps: the first step's size shows the count without waiting for the whole move.
  for (int64_t duration : {3000, 30000}) {
    SCOPED_TRACE(duration);
    auto [ctx, cancel] = support::WithCancel(Bg());
    fake_->SetHook("Move", [cancel = cancel](const support::Context&, const FakeCall&) -> support::Status {
      cancel();
      return {};
    });
    fake_->SetCursor(point{0, 0});
    fake_->ClearCalls();
    auto err = movePointer(ctx, *fake_, point{2400, -240}, duration);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "context canceled");
    EXPECT_EQ(Calls(), (Texts{"Cursor()", "Move(10,-1)"}));
  }
}

// Coordinates at the ends of the 64-bit range move without overflow and still end exactly on the target.
TEST_F(PointerTools, MovePointerExtremeCoordinates) {
  fake_->SetCursor(point{100, -100});
  ASSERT_FALSE(movePointer(Bg(), *fake_, point{INT64_MIN, INT64_MAX}, 20).has_value());
  auto moves = fake_->CallsOf("Move");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].args.at("x"), Json(INT64_MIN));
  EXPECT_EQ(moves[1].args.at("y"), Json(INT64_MAX));
  fake_->SetCursor(point{100, -100});
  fake_->ClearCalls();
  // 1e300 reads as the smallest integer; a relative move from (100,-100) wraps instead of overflowing.
  Data(app_->mouseMove(Bg(), {{"x", 1e300}, {"y", 0}, {"relative", true}}));
  EXPECT_EQ(Calls(), (Texts{"Cursor()", "Move(-9223372036854775708,-100)"}));
}

// movePointer stops at the first failing move or cancelled pause, and does not pause after its last step.
TEST_F(PointerTools, MovePointerStopsAtFailuresButNotAfterTheLastStep) {
  auto [ctx, cancel] = support::WithCancel(Bg());
  std::atomic<int> moves{0};
  // Cancelling during the last move only matters if a pause followed it.
  fake_->SetHook("Move", [&, cancel = cancel](const support::Context&, const FakeCall&) -> support::Status {
    if (++moves == 10) cancel();
    return {};
  });
  EXPECT_FALSE(movePointer(ctx, *fake_, point{300, 200}, 100).has_value());

  moves = 0;
  auto [ctx2, cancel2] = support::WithCancel(Bg());
  fake_->SetHook("Move", [&, cancel2 = cancel2](const support::Context&, const FakeCall&) -> support::Status {
    if (++moves == 3) cancel2();
    return {};
  });
  auto err = movePointer(ctx2, *fake_, point{300, 200}, 100);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "context canceled");
  EXPECT_EQ(moves.load(), 3);

  fake_->SetHook("Move", nullptr);
  fake_->SetError("Move", support::Error::New("move mouse failed: boom"));
  fake_->ClearCalls();
  err = movePointer(Bg(), *fake_, point{300, 200}, 100);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "move mouse failed: boom");
  EXPECT_EQ(fake_->CallsOf("Move").size(), 1u);
}

// mouse_move takes absolute or relative targets, missing coordinates as 0, and reports the target.
TEST_F(PointerTools, MouseMove) {
  struct Case {
    const char* name;
    Json::Object args;
    Texts want;
    const char* wantData;
  };
  const Case cases[] = {
      {"relative", {{"x", 10}, {"y", -5}, {"relative", true}}, {"Cursor()", "Move(110,95)"},
       R"({"position":{"x":110,"y":95}})"},
      {"relative_text_bool", {{"x", 1}, {"y", 1}, {"relative", "t"}}, {"Cursor()", "Move(101,101)"},
       R"({"position":{"x":101,"y":101}})"},
      {"no_coordinates", {}, {"Move(0,0)"}, R"({"position":{"x":0,"y":0}})"},
      {"negative_duration_at_once", {{"x", 5}, {"y", 6}, {"duration_ms", -5}}, {"Move(5,6)"},
       R"({"position":{"x":5,"y":6}})"},
      {"smooth", {{"x", 120}, {"y", 100}, {"duration_ms", "20"}}, {"Cursor()", "Move(110,100)", "Move(120,100)"},
       R"({"position":{"x":120,"y":100}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetCursor(point{100, 100});
    fake_->ClearCalls();
    EXPECT_EQ(Compact(Json(Data(app_->mouseMove(Bg(), c.args)))), c.wantData);
    EXPECT_EQ(Calls(), c.want);
  }
}

// mouse_click checks the coordinate pair first, clamps the count, lowers the button and reports the pointer afterwards.
TEST_F(PointerTools, MouseClick) {
  struct Case {
    const char* name;
    Json::Object args;
    Texts want;
    const char* wantData;  // nullptr: the call fails with wantErr
    const char* wantErr;
  };
  const Case cases[] = {
      {"only_x", {{"x", 10}}, {}, nullptr, "x and y must be provided together"},
      {"only_y_null_x", {{"x", nullptr}, {"y", 3}}, {}, nullptr, "x and y must be provided together"},
      {"count_zero_is_one", {{"x", 10}, {"y", 20}, {"count", 0}}, {"Move(10,20)", "Click(left,1)", "Cursor()"},
       R"({"button":"left","count":1,"position":{"x":10,"y":20}})", nullptr},
      {"count_capped", {{"count", 99}}, {"Click(left,10)", "Cursor()"},
       R"({"button":"left","count":10,"position":{"x":7,"y":8}})", nullptr},
      {"button_trimmed_lowered", {{"button", " Right "}}, {"Click(right,1)", "Cursor()"},
       R"({"button":"right","count":1,"position":{"x":7,"y":8}})", nullptr},
      {"text_coordinate_counts_as_given", {{"x", "abc"}, {"y", 5}}, {"Move(0,5)", "Click(left,1)", "Cursor()"},
       R"({"button":"left","count":1,"position":{"x":0,"y":5}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetCursor(point{7, 8});
    fake_->ClearCalls();
    auto r = app_->mouseClick(Bg(), c.args);
    if (c.wantData) EXPECT_EQ(Compact(Json(Data(r))), c.wantData);
    else EXPECT_EQ(Err(r), c.wantErr);
    EXPECT_EQ(Calls(), c.want);
  }
}

// After the clicks an unreadable pointer is reported as (0,0); a failed click ends the call.
TEST_F(PointerTools, MouseClickBackendFailures) {
  fake_->SetCursor(point{7, 8});
  fake_->SetError("Cursor", support::Error::New("read cursor failed: gone"));
  EXPECT_EQ(Compact(Json(Data(app_->mouseClick(Bg(), {})))),
            R"({"button":"left","count":1,"position":{"x":0,"y":0}})");
  fake_->SetError("Click", support::Error::New("click mouse failed: stuck"));
  EXPECT_EQ(Err(app_->mouseClick(Bg(), {})), "click mouse failed: stuck");
}

// mouse_button needs state down or up (trimmed, any case) and sends nothing otherwise.
TEST_F(PointerTools, MouseButton) {
  struct Case {
    const char* name;
    Json::Object args;
    Texts want;
    const char* wantData;
  };
  const Case cases[] = {
      {"down_in_capitals", {{"state", "DOWN"}}, {"MouseButton(left,true)"}, R"({"button":"left","state":"down"})"},
      {"middle_up", {{"button", "Middle"}, {"state", " up "}}, {"MouseButton(middle,false)"},
       R"({"button":"middle","state":"up"})"},
      {"no_state", {}, {}, nullptr},
      {"bad_state", {{"state", "pressed"}}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearCalls();
    auto r = app_->mouseButton(Bg(), c.args);
    if (c.wantData) EXPECT_EQ(Compact(Json(Data(r))), c.wantData);
    else EXPECT_EQ(Err(r), "state must be down or up");
    EXPECT_EQ(Calls(), c.want);
  }
}

// mouse_drag moves to the start, presses, moves to the target and releases; a lone from_x sends nothing.
TEST_F(PointerTools, MouseDragSequence) {
  EXPECT_EQ(Compact(Json(Data(app_->mouseDrag(
                Bg(), {{"from_x", 1}, {"from_y", 2}, {"to_x", 21}, {"to_y", 2}, {"button", "RIGHT"}, {"duration_ms", 20}})))),
            R"({"button":"right","position":{"x":21,"y":2}})");
  EXPECT_EQ(Calls(), (Texts{"Move(1,2)", "MouseButton(right,true)", "Cursor()", "Move(11,2)", "Move(21,2)",
                            "MouseButton(right,false)"}));
  fake_->ClearCalls();
  EXPECT_EQ(Err(app_->mouseDrag(Bg(), {{"from_x", 1}, {"to_x", 5}, {"to_y", 5}})),
            "from_x and from_y must be provided together");
  EXPECT_TRUE(Calls().empty());
}

// A drag cancelled during its move still releases the button, with a context that is not the cancelled one.
TEST_F(PointerTools, MouseDragCancelledMidMoveReleases) {
  auto [ctx, cancel] = support::WithCancel(Bg());
  std::atomic<int> moves{0};
  fake_->SetHook("Move", [&, cancel = cancel](const support::Context&, const FakeCall&) -> support::Status {
    if (++moves == 2) cancel();
    return {};
  });
  EXPECT_EQ(Err(app_->mouseDrag(ctx, {{"to_x", 100}, {"to_y", 0}, {"duration_ms", 100}})), "context canceled");
  EXPECT_EQ(Calls(), (Texts{"MouseButton(left,true)", "Cursor()", "Move(10,0)", "Move(20,0)", "MouseButton(left,false)"}));
  EXPECT_EQ(fake_->CursorNow().X, 20);  // released where the move stopped
}

// Press and release failures: a failed press sends no release; a release error shows only when nothing failed before.
TEST_F(PointerTools, MouseDragPressAndReleaseFailures) {
  fake_->SetError("MouseButton", support::Error::New("toggle mouse button failed: busy"));
  EXPECT_EQ(Err(app_->mouseDrag(Bg(), {{"to_x", 5}, {"to_y", 5}, {"duration_ms", 0}})),
            "toggle mouse button failed: busy");
  EXPECT_EQ(Calls(), (Texts{"MouseButton(left,true)"}));

  fake_->ClearError("MouseButton");
  fake_->SetHook("MouseButton", [](const support::Context&, const FakeCall& call) -> support::Status {
    if (call.args.at("down") == Json(false)) return support::Error::New("release failed");
    return {};
  });
  fake_->ClearCalls();
  EXPECT_EQ(Err(app_->mouseDrag(Bg(), {{"to_x", 5}, {"to_y", 5}, {"duration_ms", 0}})), "release failed");
  EXPECT_EQ(Calls(), (Texts{"MouseButton(left,true)", "Move(5,5)", "MouseButton(left,false)"}));

  fake_->SetError("Move", support::Error::New("move mouse failed: off screen"));
  fake_->ClearCalls();
  EXPECT_EQ(Err(app_->mouseDrag(Bg(), {{"to_x", 5}, {"to_y", 5}, {"duration_ms", 0}})),
            "move mouse failed: off screen");
  EXPECT_EQ(Calls(), (Texts{"MouseButton(left,true)", "Move(5,5)", "MouseButton(left,false)"}));
}

// mouse_scroll passes both axes and reports them; mouse_position returns the bare point wrapped under "result".
TEST_F(PointerTools, ScrollAndPosition) {
  EXPECT_EQ(Compact(Json(Data(app_->mouseScroll(Bg(), {{"y", -3}})))), R"({"x":0,"y":-3})");
  EXPECT_EQ(Calls(), (Texts{"Scroll(0,-3)"}));

  fake_->SetCursor(point{3, 4});
  auto r = app_->mousePosition(Bg(), {});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->Output, "{\n  \"x\": 3,\n  \"y\": 4\n}");
  EXPECT_EQ(Compact(Json(r.result->Data)), R"({"result":{"x":3,"y":4}})");
  fake_->SetError("Cursor", support::Error::New("read cursor failed: gone"));
  EXPECT_EQ(Err(app_->mousePosition(Bg(), {})), "read cursor failed: gone");
}

// In a read-only session every pointer tool but mouse_position is refused by name before anything moves.
TEST_F(PointerTools, ReadOnlyRefusesAllButPosition) {
  Load({{"read_only", true}});
  const std::pair<const char*, Handler> guarded[] = {
      {"mouse_move", &computerApplication::mouseMove},     {"mouse_click", &computerApplication::mouseClick},
      {"mouse_button", &computerApplication::mouseButton}, {"mouse_drag", &computerApplication::mouseDrag},
      {"mouse_scroll", &computerApplication::mouseScroll},
  };
  // Arguments that would fail the tools' own checks: the guard comes first.
  const Json::Object args{{"x", 1}, {"from_x", 1}, {"state", "sideways"}};
  for (const auto& [name, handler] : guarded) EXPECT_EQ(Err(((*app_).*handler)(Bg(), args)), Refusal(name)) << name;
  EXPECT_TRUE(Calls().empty());
  Data(app_->mousePosition(Bg(), {}));
}

// A call cancelled before it reaches the backend returns the cancellation and moves nothing.
TEST_F(PointerTools, CancelledCallsTouchNothing) {
  EXPECT_EQ(Err(app_->mouseClick(Cancelled(), {{"x", 1}, {"y", 2}})), "context canceled");
  EXPECT_EQ(Err(app_->mouseDrag(Cancelled(), {{"to_x", 1}, {"to_y", 2}})), "context canceled");
  EXPECT_EQ(Err(app_->mouseMove(Cancelled(), {{"x", 1}, {"y", 2}, {"duration_ms", 50}})), "context canceled");
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace talvane::app::testing
