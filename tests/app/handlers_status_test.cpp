// Tests of the status, permissions and screen_info tools against the recording fake backend.
#include <gtest/gtest.h>

#include "handler_fixture.h"

namespace talvane::app::testing {
namespace {

using support::Json;

class StatusTools : public HandlerTest {};

// status reports the session's switches, the backend name, the fixed isolation sentence and the diagnostics report.
TEST_F(StatusTools, StatusReportsSessionSettingsAndDiagnostics) {
  Load({{"read_only", true}, {"allow_process_termination", "true"}});
  fake_->SetDiagnostics({{"display_error", "no X server"}});
  auto data = Data(app_->status(Bg(), {}));
  EXPECT_EQ(data["backend"], Json("fake"));
  EXPECT_EQ(data["output_dir"], Json(dir_));
  EXPECT_EQ(data["read_only"], Json(true));
  EXPECT_EQ(data["allow_process_termination"], Json(true));
  EXPECT_EQ(data["desktop_isolation"],
            Json("Desktop state is global to the logged-in OS session; multiple Talvane instances are not "
                 "isolated desktops."));
  EXPECT_EQ(Compact(data["diagnostics"]), R"({"backend":"fake","display_error":"no X server"})");
  EXPECT_EQ(data.size(), 6u);
}

// screen_info keeps the display layout when the pointer or the active window cannot be read, and reports why.
TEST_F(StatusTools, ScreenInfoReportsPartialFailuresInsideTheResult) {
  const windowInfo editor{77, "editor", "notes", rect{1, 2, 30, 40}, true};
  struct Case {
    const char* name;
    bool cursorFails;
    bool hasWindow;
    const char* want;
  };
  const Case cases[] = {
      {"all_readable", false, true,
       R"({"active_window":{"pid":77,"process_name":"editor","title":"notes","bounds":{"x":1,"y":2,"width":30,"height":40},"active":true},)"
       R"("cursor":{"x":5,"y":6},"displays":[{"id":0,"main":true,"bounds":{"x":0,"y":0,"width":64,"height":48},"scale":1,"backend":"fake"}]})"},
      {"cursor_and_window_fail", true, false,
       R"({"active_window_error":"active window PID is unavailable","cursor":{"x":0,"y":0},"cursor_error":"pointer gone",)"
       R"("displays":[{"id":0,"main":true,"bounds":{"x":0,"y":0,"width":64,"height":48},"scale":1,"backend":"fake"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetCursor(point{5, 6});
    if (c.cursorFails) fake_->SetError("Cursor", support::Error::New("pointer gone"));
    else fake_->ClearError("Cursor");
    fake_->SetActiveWindow(c.hasWindow ? std::optional<windowInfo>(editor) : std::nullopt);
    fake_->ClearCalls();
    EXPECT_EQ(Compact(Json(Data(app_->screenInfo(Bg(), {})))), c.want);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"Displays()", "Cursor()", "ActiveWindow()"}));
  }
}

// Without displays screen_info fails as a whole and reads neither the pointer nor the window.
TEST_F(StatusTools, ScreenInfoFailsWhenDisplaysCannotBeListed) {
  fake_->SetDisplays({});
  EXPECT_EQ(Err(app_->screenInfo(Bg(), {})), "no desktop displays were detected");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Displays()"}));
}

// permissions is refused in a read-only session only when it actually requests, read from "request" as a boolean.
TEST_F(StatusTools, PermissionsGuardDependsOnRequest) {
  struct Case {
    const char* name;
    bool readOnly;
    Json::Object args;
    const char* wantErr;  // nullptr: succeeds
    bool wantAttempted;
  };
  const Case cases[] = {
      {"read_only_query", true, {}, nullptr, false},
      {"read_only_request", true, {{"request", true}}, "request permissions", false},
      {"read_only_request_text", true, {{"request", " true "}}, "request permissions", false},
      {"read_only_number_is_not_bool", true, {{"request", 1}}, nullptr, false},
      {"writable_request", false, {{"request", true}}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load({{"read_only", c.readOnly}});
    auto r = app_->permissions(Bg(), c.args);
    if (c.wantErr) {
      EXPECT_EQ(Err(r), Refusal(c.wantErr));
      EXPECT_TRUE(Calls().empty());
      continue;
    }
    auto data = Data(r);
    EXPECT_EQ(data["request_attempted"], Json(c.wantAttempted));
    EXPECT_EQ(data["request_supported"], Json(false));
    EXPECT_EQ(data["platform"], Json("linux"));
  }
}

// A cancelled call fails with the context's error before anything is read from the desktop.
TEST_F(StatusTools, CancelledCallsTouchNothing) {
  EXPECT_EQ(Err(app_->screenInfo(Cancelled(), {})), "context canceled");
  EXPECT_EQ(Err(app_->permissions(Cancelled(), {})), "context canceled");
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace talvane::app::testing
