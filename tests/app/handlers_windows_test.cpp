// Tests of the window, process, launch, terminate and wait tools against the recording fake backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "handler_fixture.h"

namespace talvane::app::testing {
namespace {

using support::Json;
using Texts = std::vector<std::string>;

class WindowTools : public HandlerTest {};

// Listing limits are clamped to their ranges and passed on with the query; the result counts what came back.
TEST_F(WindowTools, ListingLimitsAndQueries) {
  fake_->SetWindows({windowInfo{5, "", "", rect{}, false}, windowInfo{6, "term", "shell", rect{1, 1, 2, 2}, true}});
  fake_->SetProcesses({processInfo{1, "init", ""}, processInfo{2, "", "/bin/x"}});
  struct Case {
    const char* name;
    Handler handler;
    Json::Object args;
    const char* wantCall;
  };
  const Case cases[] = {
      {"windows_default", &computerApplication::listWindows, {}, "Windows(,50)"},
      {"windows_zero", &computerApplication::listWindows, {{"limit", 0}, {"query", " Term "}}, "Windows(Term,1)"},
      {"windows_capped", &computerApplication::listWindows, {{"limit", 1000}}, "Windows(,200)"},
      {"processes_default", &computerApplication::listProcesses, {}, "Processes(,100,false)"},
      {"processes_text_bool", &computerApplication::listProcesses, {{"include_path", "true"}, {"limit", "7"}},
       "Processes(,7,true)"},
      {"processes_capped", &computerApplication::listProcesses, {{"limit", 9999}, {"query", "sh"}},
       "Processes(sh,500,false)"},
      {"processes_negative", &computerApplication::listProcesses, {{"limit", -1}}, "Processes(,1,false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearCalls();
    Data(((*app_).*c.handler)(Bg(), c.args));
    EXPECT_EQ(Calls(), (Texts{c.wantCall}));
  }
  EXPECT_EQ(Compact(Json(Data(app_->listWindows(Bg(), {})))),
            R"({"count":2,"windows":[{"pid":5,"bounds":{"x":0,"y":0,"width":0,"height":0},"active":false},)"
            R"({"pid":6,"process_name":"term","title":"shell","bounds":{"x":1,"y":1,"width":2,"height":2},"active":true}]})");
  EXPECT_EQ(Compact(Json(Data(app_->listProcesses(Bg(), {})))),
            R"({"count":2,"processes":[{"pid":1,"name":"init"},{"pid":2,"name":"","path":"/bin/x"}]})");
}

// active_window returns the window record under "result", or the backend's error when none is active.
TEST_F(WindowTools, ActiveWindow) {
  fake_->SetActiveWindow(windowInfo{9, "ed", "", rect{0, 0, 3, 4}, true});
  auto r = app_->activeWindow(Bg(), {});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(Compact(Json(r.result->Data)),
            R"({"result":{"pid":9,"process_name":"ed","bounds":{"x":0,"y":0,"width":3,"height":4},"active":true}})");
  EXPECT_EQ(r.result->Output.rfind("{\n  \"pid\": 9,\n  \"process_name\"", 0), 0u) << r.result->Output;
  fake_->SetActiveWindow(std::nullopt);
  EXPECT_EQ(Err(app_->activeWindow(Bg(), {})), "active window PID is unavailable");
}

// window_action needs a positive PID, lowers the action and leaves unknown actions to the backend.
TEST_F(WindowTools, WindowAction) {
  EXPECT_EQ(Compact(Json(Data(app_->windowAction(Bg(), {{"pid", 12}, {"action", "ACTIVATE"}})))),
            R"({"action":"activate","pid":12})");
  EXPECT_EQ(Err(app_->windowAction(Bg(), {{"pid", 12}, {"action", "explode"}})),
            "unsupported window action \"explode\"");
  EXPECT_EQ(Calls(), (Texts{"WindowAction(12,activate)", "WindowAction(12,explode)"}));
  fake_->ClearCalls();
  for (const Json& pid : {Json(-3), Json(0), Json("x"), Json()}) {
    EXPECT_EQ(Err(app_->windowAction(Bg(), {{"pid", pid}, {"action", "close"}})), "pid must be positive");
  }
  EXPECT_TRUE(Calls().empty());
}

// launch_application needs a target, a list of arguments (trimmed, blanks dropped) and returns the launch record.
TEST_F(WindowTools, LaunchApplication) {
  auto r = app_->launchApplication(Bg(), {{"target", " gedit "},
                                          {"arguments", Json::Array{" a b ", " ", 5, "--x"}},
                                          {"working_directory", "/tmp"},
                                          {"use_system_opener", "false"}});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(Compact(Json(r.result->Data)),
            R"({"result":{"pid":4242,"target":"gedit","command":"gedit","arguments":["a b","5","--x"],"detached":true}})");
  EXPECT_EQ(r.result->Output.rfind("{\n  \"pid\": 4242,\n  \"target\"", 0), 0u) << r.result->Output;
  EXPECT_EQ(Calls(), (Texts{"Launch(gedit,[a b 5 --x],/tmp,false)"}));
  fake_->ClearCalls();
  EXPECT_EQ(Err(app_->launchApplication(Bg(), {})), "target is required");
  EXPECT_EQ(Err(app_->launchApplication(Bg(), {{"target", "   "}})), "target is required");
  EXPECT_EQ(Err(app_->launchApplication(Bg(), {{"target", "x"}, {"arguments", "-v"}})),
            "arguments must be an array of strings");
  EXPECT_TRUE(Calls().empty());
}

// terminate_process: the read-only guard, then the termination switch, then the PID checks (its own
// process and its host's are refused), then the backend.
TEST_F(WindowTools, TerminateProcessOrderOfChecks) {
  const int64_t self = ::getpid();
  const int64_t parent = ::getppid();  // the host of a real plugin
  const Json::Object allowed{{"allow_process_termination", true}};
  struct Case {
    const char* name;
    Json::Object config;
    Json pid;
    std::string wantErr;  // empty: terminated
  };
  const Case cases[] = {
      {"read_only_first", {{"read_only", true}}, Json(-1), Refusal("terminate_process")},
      {"disabled_even_for_bad_pid", {}, Json(-1),
       "process termination is disabled; reopen with config.allow_process_termination=true"},
      {"zero", allowed, Json(0), "refusing invalid or self PID 0"},
      {"negative", allowed, Json(-7), "refusing invalid or self PID -7"},
      {"missing", allowed, Json(), "refusing invalid or self PID 0"},
      {"self", allowed, Json(self), "refusing invalid or self PID " + std::to_string(self)},
      {"host", allowed, Json(parent),
       "refusing host PID " + std::to_string(parent) + ": it is the parent process of this plugin"},
      // Values that pid_t would truncate to -1 (every process), 0 (this group) and this process.
      {"wraps_to_minus_one", allowed, Json(4294967295.0), "refusing invalid or self PID 4294967295"},
      {"wraps_to_zero", allowed, Json(4294967296.0), "refusing invalid or self PID 4294967296"},
      {"wraps_to_self", allowed, Json(static_cast<double>(4294967296LL + self)),
       "refusing invalid or self PID " + std::to_string(4294967296LL + self)},
      {"just_past_pid_t", allowed, Json("2147483648"), "refusing invalid or self PID 2147483648"},
      {"other", allowed, Json("12345"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.config);
    auto r = app_->terminateProcess(Bg(), {{"pid", c.pid}});
    if (!c.wantErr.empty()) {
      EXPECT_EQ(Err(r), c.wantErr);
      EXPECT_TRUE(Calls().empty());
    } else {
      EXPECT_EQ(Compact(Json(Data(r))), R"({"pid":12345,"terminated":true})");
      EXPECT_EQ(Calls(), (Texts{"TerminateProcess(12345)"}));
    }
  }
}

// In a read-only session window_action and launch_application are refused before their own checks.
TEST_F(WindowTools, ReadOnlyRefusesChangesFirst) {
  Load({{"read_only", true}});
  EXPECT_EQ(Err(app_->windowAction(Bg(), {{"pid", -3}})), Refusal("window_action"));
  EXPECT_EQ(Err(app_->launchApplication(Bg(), {})), Refusal("launch_application"));
  EXPECT_TRUE(Calls().empty());
  Data(app_->listWindows(Bg(), {}));
  Data(app_->listProcesses(Bg(), {}));
  fake_->SetActiveWindow(windowInfo{9, "ed", "", rect{}, true});
  Data(app_->activeWindow(Bg(), {}));
  Data(app_->wait(Bg(), {{"milliseconds", 0}}));
}

// wait clamps to 0..60000 ms and ends with the cancellation error as soon as its call is cancelled.
TEST_F(WindowTools, Wait) {
  EXPECT_EQ(Compact(Json(Data(app_->wait(Bg(), {{"milliseconds", -5}})))), R"({"waited_ms":0})");
  EXPECT_EQ(Compact(Json(Data(app_->wait(Bg(), {{"milliseconds", "20"}})))), R"({"waited_ms":20})");
  auto [ctx, cancel] = support::WithCancel(Bg());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  // Clamped to a minute; only the cancellation can end it within the test's lifetime.
  EXPECT_EQ(Err(app_->wait(ctx, {{"milliseconds", 90000}})), "context canceled");
  canceller.join();
  EXPECT_EQ(Err(app_->wait(Cancelled(), {{"milliseconds", 0}})), "context canceled");
}

}  // namespace
}  // namespace talvane::app::testing
