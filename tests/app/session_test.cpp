// Tests of the session built from configuration, the frame of every tool call, the call guard and the registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/fake_backend.h"
#include "app/test_env.h"
#include "support/context.h"
#include "support/json.h"
#include "talvane/app/backend.h"
#include "talvane/app/computer_application.h"
#include "talvane/app/computer_session.h"
#include "talvane/app/tool_definitions.h"
#include "talvane/app/wait_context.h"

namespace talvane::app {
namespace {

using namespace std::chrono_literals;
using support::Context;
using support::Json;
using testing::ChdirGuard;
using testing::EnvGuard;
using testing::FakeBackend;
using testing::ScratchDir;
namespace fs = std::filesystem;

Context cancelledContext() {
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  cancel();
  return ctx;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", scratch / "home");
    env.Unset("YARVEX_APPLICATION_INSTANCE_ID");
  }
  std::shared_ptr<computerSession> MustSession(const Json::Object& config) {
    auto s = newComputerSession(fake, std::make_shared<std::mutex>(), config);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
    return s.ok() ? *s : std::make_shared<computerSession>();
  }
  std::string DefaultDir(const std::string& instance) {
    return scratch.path() + "/home/.yarvex/application-data/talvane/" + instance;
  }

  ScratchDir scratch;
  EnvGuard env;
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
};

// Limits and switches are coerced from the configuration; bad or missing values take their defaults.
TEST_F(SessionTest, ReadsLimitsAndSwitches) {
  struct Case {
    const char* config;
    int64_t typeChars, pixels;
    bool readOnly, terminate;
  };
  const Case cases[] = {
      {"{}", 20000, 100000000, false, false},
      {R"({"max_type_chars": 0, "max_screenshot_pixels": -1})", 20000, 100000000, false, false},
      {R"({"max_type_chars": "50", "max_screenshot_pixels": "1000"})", 50, 1000, false, false},
      {R"({"max_type_chars": 12.9})", 12, 100000000, false, false},
      {R"({"max_type_chars": "many"})", 20000, 100000000, false, false},
      {R"({"read_only": "true", "allow_process_termination": true})", 20000, 100000000, true, true},
      {R"({"read_only": 1, "allow_process_termination": "1"})", 20000, 100000000, false, true},
      {R"({"read_only": " T "})", 20000, 100000000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto s = MustSession(support::ParseJson(c.config)->AsObject());
    EXPECT_EQ(s->maxTypeChars, c.typeChars);
    EXPECT_EQ(s->maxScreenshotPixels, c.pixels);
    EXPECT_EQ(s->readOnly, c.readOnly);
    EXPECT_EQ(s->allowProcessTermination, c.terminate);
    EXPECT_EQ(s->backend, fake);
  }
}

// The output directory defaults under HOME by sanitized instance ID, honours blanks and "~", and is created.
TEST_F(SessionTest, ChoosesAndCreatesOutputDirectory) {
  EXPECT_EQ(MustSession({})->outputDir, DefaultDir("talvane"));
  EXPECT_TRUE(fs::is_directory(DefaultDir("talvane")));

  env.Set("YARVEX_APPLICATION_INSTANCE_ID", " a b/c ");
  EXPECT_EQ(MustSession({})->outputDir, DefaultDir("a_b_c"));
  EXPECT_EQ(MustSession({{"output_dir", "  \t"}})->outputDir, DefaultDir("a_b_c"));
  env.Set("YARVEX_APPLICATION_INSTANCE_ID", "   ");
  EXPECT_EQ(MustSession({})->outputDir, DefaultDir("talvane"));
  // Instance IDs that name a folder or its parent stay a folder of their own inside the application's folder.
  env.Set("YARVEX_APPLICATION_INSTANCE_ID", "..");
  EXPECT_EQ(MustSession({})->outputDir, DefaultDir("__"));
  env.Set("YARVEX_APPLICATION_INSTANCE_ID", ".");
  EXPECT_EQ(MustSession({})->outputDir, DefaultDir("_"));

  EXPECT_EQ(MustSession({{"output_dir", " ~/shots/ "}})->outputDir, scratch.path() + "/home/shots");
  EXPECT_TRUE(fs::is_directory(scratch / "home/shots"));
  EXPECT_EQ(MustSession({{"output_dir", scratch / "x/../deep/er"}})->outputDir, scratch.path() + "/deep/er");
  EXPECT_TRUE(fs::is_directory(scratch / "deep/er"));
}

// Without a usable HOME the default directory is relative to the working directory.
TEST_F(SessionTest, BlankHomeMeansWorkingDirectory) {
  ChdirGuard cwd(scratch.path());
  for (bool unset : {true, false}) {
    if (unset) env.Unset("HOME");
    else env.Set("HOME", "  ");
    EXPECT_EQ(MustSession({})->outputDir, ".yarvex/application-data/talvane/talvane");
    EXPECT_TRUE(fs::is_directory(scratch / ".yarvex/application-data/talvane/talvane"));
  }
}

// Session creation fails without a backend, and with a directory that cannot be made.
TEST_F(SessionTest, CreationErrors) {
  auto none = newComputerSession(nullptr, std::make_shared<std::mutex>(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "desktop backend is unavailable");

  std::ofstream(scratch / "file") << "x";
  auto blocked = newComputerSession(fake, std::make_shared<std::mutex>(), {{"output_dir", scratch / "file/sub"}});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message(), "create output directory: mkdir " + (scratch / "file") + ": not a directory");
}

class ApplicationTest : public SessionTest {
 protected:
  void Load(Json::Object config) {
    if (!config.count("output_dir")) config.emplace("output_dir", scratch / "out");
    auto err = app->OnLoad(Context::Background(), config);
    ASSERT_FALSE(err.has_value()) << err->Message();
  }
  // Runs `action` in the frame and reports its outcome as (error text or "", output).
  pluginsdk::ExecuteResult Run(Access access, const SessionAction& action, const Context& ctx = Context::Background()) {
    return app->withSession(ctx, access, "mouse_move", action);
  }
  static SessionAction Returns(Json value) {
    return [value](computerSession&) -> support::Result<Json> { return value; };
  }

  std::shared_ptr<computerApplication> app = newComputerApplicationWithBackend(fake);
};

// Before a load and after an unload every call fails with the not-loaded error and runs nothing.
TEST_F(ApplicationTest, NoSessionRefusesCalls) {
  bool ran = false;
  SessionAction action = [&](computerSession&) -> support::Result<Json> {
    ran = true;
    return Json(1);
  };
  auto before = Run(Access::kRead, action);
  ASSERT_TRUE(before.err.has_value());
  EXPECT_EQ(before.err->Message(), "talvane session is not loaded");
  EXPECT_FALSE(before.result.has_value());

  Load({});
  EXPECT_FALSE(Run(Access::kRead, action).err.has_value());
  EXPECT_TRUE(ran);

  ASSERT_FALSE(app->OnUnload(Context::Background()).has_value());
  ran = false;
  auto after = Run(Access::kWrite, action);
  ASSERT_TRUE(after.err.has_value());
  EXPECT_EQ(after.err->Message(), "talvane session is not loaded");
  EXPECT_FALSE(ran);

  // The same through the registry, as the host calls it.
  auto viaTool = app->Execute(Context::Background(), "mouse_position", {});
  ASSERT_TRUE(viaTool.err.has_value());
  EXPECT_EQ(viaTool.err->Message(), "talvane session is not loaded");
  // The unload's release of held input is the only thing that reached the backend.
  ASSERT_EQ(fake->Calls().size(), 1u);
  EXPECT_EQ(fake->Calls()[0].text, "ReleaseHeldInput()");
}

// The end of a session releases held input after the running call's desktop work, never in the
// middle of it; releaseHeldInput without a session releases at once; a release that fails does
// not fail the unload.
TEST_F(ApplicationTest, UnloadReleasesHeldInputAfterTheRunningCall) {
  Load({});
  std::atomic<bool> inside{false};
  std::thread call([&] {
    EXPECT_FALSE(Run(Access::kWrite, [&](computerSession& s) -> support::Result<Json> {
                   if (auto err = s.backend->KeyToggle(Context::Background(), "shift", {}, true)) return *err;
                   inside = true;
                   std::this_thread::sleep_for(100ms);
                   if (auto err = s.backend->Move(Context::Background(), 1, 1)) return *err;
                   return Json(1);
                 }).err.has_value());
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  fake->SetError("ReleaseHeldInput", support::Error::New("display gone"));
  EXPECT_FALSE(app->OnUnload(Context::Background()).has_value());
  call.join();
  std::vector<std::string> order;
  for (const auto& c : fake->Calls()) order.push_back(c.op);
  EXPECT_THAT(order, ::testing::ElementsAre("KeyToggle", "Move", "ReleaseHeldInput"));

  fake->ClearError("ReleaseHeldInput");
  fake->ClearCalls();
  EXPECT_FALSE(app->releaseHeldInput(cancelledContext()).has_value());  // clean-up runs past a cancelled context
  ASSERT_EQ(fake->Calls().size(), 1u);
  EXPECT_EQ(fake->Calls()[0].op, "ReleaseHeldInput");
}

// A read-only session refuses mutating calls with the operation's name and runs read calls.
TEST_F(ApplicationTest, ReadOnlyRefusesWrites) {
  Load({{"read_only", true}});
  bool ran = false;
  SessionAction action = [&](computerSession&) -> support::Result<Json> {
    ran = true;
    return Json(Json::Object{{"ok", true}});
  };
  auto refused = app->withSession(Context::Background(), Access::kWrite, "clipboard write", action);
  ASSERT_TRUE(refused.err.has_value());
  EXPECT_EQ(refused.err->Message(), "clipboard write is disabled because this instance was opened with read_only=true");
  EXPECT_FALSE(ran);

  auto read = Run(Access::kRead, action);
  ASSERT_FALSE(read.err.has_value());
  ASSERT_TRUE(read.result.has_value());
  EXPECT_TRUE(read.result->Success);
  EXPECT_EQ(read.result->Output, "{\n  \"ok\": true\n}");
  EXPECT_TRUE(ran);

  // An update without "read_only" makes the session writable again.
  Load({});
  EXPECT_FALSE(Run(Access::kWrite, action).err.has_value());
}

// An action's error passes unchanged with no result; an unwritable value is a failed result without error.
TEST_F(ApplicationTest, ShapesActionOutcome) {
  Load({});
  const auto cause = support::Error::New("boom");
  auto failed = Run(Access::kRead, [&](computerSession&) -> support::Result<Json> { return cause; });
  ASSERT_TRUE(failed.err.has_value());
  EXPECT_TRUE(failed.err->Is(cause));
  EXPECT_FALSE(failed.result.has_value());

  auto unwritable = Run(Access::kRead, Returns(Json(std::nan(""))));
  EXPECT_FALSE(unwritable.err.has_value());
  ASSERT_TRUE(unwritable.result.has_value());
  EXPECT_FALSE(unwritable.result->Success);
  EXPECT_FALSE(unwritable.result->Error.empty());

  auto record = Run(Access::kRead, Returns(support::ToJson(point{3, 4})));
  ASSERT_TRUE(record.result.has_value());
  EXPECT_EQ(*support::WriteJson(Json(record.result->Data)), R"({"result":{"x":3,"y":4}})");
}

// A failed load keeps the previous session (or none) and the configuration stored before it.
TEST_F(ApplicationTest, FailedLoadKeepsPreviousSession) {
  std::ofstream(scratch / "file") << "x";
  const Json::Object bad{{"output_dir", scratch / "file/sub"}, {"marker", 1}};

  auto first = app->OnLoad(Context::Background(), bad);
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(first->Message(), ::testing::StartsWith("create output directory: "));
  auto none = app->currentSession();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "talvane session is not loaded");

  Load({{"max_type_chars", 7}});
  auto second = app->OnLoad(Context::Background(), bad);
  ASSERT_TRUE(second.has_value());
  auto kept = app->currentSession();
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)->maxTypeChars, 7);
  EXPECT_EQ(app->Base().Config().count("marker"), 0u);
  EXPECT_EQ(app->Base().Config().at("max_type_chars"), Json(7));
}

// A refused call still waits for the action lock: the read-only check runs after the lock is taken.
TEST_F(ApplicationTest, GuardRunsUnderTheLock) {
  Load({{"read_only", true}});
  auto session = *app->currentSession();
  std::unique_lock held(*session->actionMu);
  std::atomic<bool> done{false};
  pluginsdk::ExecuteResult outcome;
  std::thread caller([&] {
    outcome = Run(Access::kWrite, Returns(Json(1)));
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done) << "the refusal came before the lock was free";
  held.unlock();
  caller.join();
  ASSERT_TRUE(outcome.err.has_value());
  EXPECT_EQ(outcome.err->Message(), "mouse_move is disabled because this instance was opened with read_only=true");
}

// Concurrent calls never overlap: each runs alone from its session to its result.
TEST_F(ApplicationTest, CallsNeverOverlap) {
  Load({});
  std::atomic<int> inside{0}, most{0}, finished{0};
  SessionAction action = [&](computerSession& s) -> support::Result<Json> {
    const int now = ++inside;
    most = std::max(most.load(), now);
    if (auto err = s.backend->Move(Context::Background(), now, now)) return *err;
    std::this_thread::sleep_for(2ms);
    --inside;
    ++finished;
    return Json(Json::Object{});
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) EXPECT_FALSE(Run(Access::kWrite, action).err.has_value());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished, 30);
  EXPECT_EQ(most, 1);
  for (const auto& call : fake->CallsOf("Move")) EXPECT_EQ(call.text, "Move(1,1)");
}

// Tool calls never overlap across configuration updates: a call that started on a session that an update has
// replaced still holds the one action lock, so calls on the new session wait for it. Updates run all the while
// beside the calls, as "lifecycle.config.update" does.
TEST_F(ApplicationTest, CallsNeverOverlapAcrossUpdates) {
  Load({});
  std::atomic<int> inside{0}, most{0};
  fake->SetHook("Move", [&](const Context&, const testing::FakeCall&) -> support::Status {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(2ms);
    --inside;
    return {};
  });
  std::atomic<bool> done{false};
  std::thread updater([&] {
    for (int i = 0; !done; ++i) {
      EXPECT_FALSE(app->OnLoad(Context::Background(), {{"output_dir", scratch / "out"}, {"max_type_chars", i + 1}})
                       .has_value());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        auto r = app->Execute(Context::Background(), "mouse_move", {{"x", t}, {"y", k}});
        EXPECT_FALSE(r.err.has_value()) << r.err->Message();
      }
    });
  }
  for (auto& c : callers) c.join();
  done = true;
  updater.join();
  EXPECT_EQ(fake->CallsOf("Move").size(), 40u);
  EXPECT_EQ(most, 1);
}

// A call that already has its session keeps it while a reload replaces it, and the application lock is not held meanwhile.
TEST_F(ApplicationTest, CallKeepsItsSessionAcrossReload) {
  Load({{"max_type_chars", 5}});
  auto outcome = Run(Access::kRead, [&](computerSession& s) -> support::Result<Json> {
    const std::string newDir = scratch / "second";
    if (auto err = app->OnLoad(Context::Background(), {{"max_type_chars", 9}, {"output_dir", newDir}})) return *err;
    return Json(Json::Object{{"limit", s.maxTypeChars}});
  });
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_EQ(outcome.result->Data.at("limit"), Json(5));
  EXPECT_EQ((*app->currentSession())->maxTypeChars, 9);
}

// A cancelled call reaches no backend operation: the guard returns the context's error untouched.
TEST_F(ApplicationTest, CancelledCallTouchesNothing) {
  Load({});
  const Context ctx = cancelledContext();
  auto outcome = Run(
      Access::kWrite,
      [&](computerSession& s) -> support::Result<Json> {
        if (auto err = s.backend->Move(ctx, 1, 2)) return *err;
        if (auto err = s.backend->Click(ctx, "left", 1)) return *err;
        return Json(1);
      },
      ctx);
  ASSERT_TRUE(outcome.err.has_value());
  EXPECT_TRUE(outcome.err->Is(support::ErrCanceled()));
  EXPECT_EQ(outcome.err->Message(), "context canceled");
  EXPECT_TRUE(fake->Calls().empty());

  auto viaTool = app->Execute(ctx, "mouse_click", {{"x", 1}, {"y", 2}});
  ASSERT_TRUE(viaTool.err.has_value());
  EXPECT_EQ(viaTool.err->Message(), "context canceled");
  EXPECT_TRUE(fake->Calls().empty());
}

// A fault inside a guarded operation becomes "<action> failed: <text>" and the next call works.
TEST(RecoverDesktopPanic, TurnsFaultsIntoErrors) {
  FakeBackend fake;
  fake.ThrowNext("Displays", "boom");
  auto first = fake.Displays(Context::Background());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "list displays failed: boom");
  auto second = fake.Displays(Context::Background());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->size(), 1u);

  auto unknown = recoverDesktopPanic<support::Status>(Context::Background(), "press key",
                                                      []() -> support::Status { throw 42; });
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->Message(), "press key failed: unknown fault");

  const auto own = support::Error::New("own error");
  auto passed = recoverDesktopPanic<support::Result<int>>(Context::Background(), "read pixel",
                                                          [&]() -> support::Result<int> { return own; });
  ASSERT_FALSE(passed.ok());
  EXPECT_TRUE(passed.error().Is(own));

  bool ran = false;
  auto [expired, cancel] = support::WithTimeout(Context::Background(), -1s);
  auto late = recoverDesktopPanic<support::Result<int>>(expired, "read cursor", [&]() -> support::Result<int> {
    ran = true;
    return 1;
  });
  cancel();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(support::ErrDeadlineExceeded()));
  EXPECT_FALSE(ran);
}

// waitContext returns at once for no duration, and on cancellation with the context's error.
TEST(WaitContext, ReturnsOnTimerOrCancellation) {
  EXPECT_FALSE(waitContext(Context::Background(), 0ns).has_value());
  EXPECT_FALSE(waitContext(Context::Background(), -5ms).has_value());
  EXPECT_FALSE(waitContext(Context::Background(), 5ms).has_value());

  auto zero = waitContext(cancelledContext(), 0ns);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->Message(), "context canceled");
  auto [expired, cancelExpired] = support::WithTimeout(Context::Background(), -1s);
  auto late = waitContext(expired, 0ns);
  cancelExpired();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->Message(), "context deadline exceeded");

  // Cancelled midway through a long wait: it ends with the cancellation, long before the timer.
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto midway = waitContext(ctx, 60s);
  canceller.join();
  ASSERT_TRUE(midway.has_value());
  EXPECT_EQ(midway->Message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// The registry announces the tools in registration order, with well-formed parameters.
TEST(ToolRegistry, ListsToolsInOrder) {
  auto app = newComputerApplicationWithBackend(std::make_shared<FakeBackend>());
  EXPECT_EQ(app->PluginID(), "talvane");
  std::vector<std::string> names;
  for (const auto& def : app->GetTools()) names.push_back(def.Name);
  EXPECT_THAT(names, ::testing::ElementsAre("status", "permissions", "screen_info", "screenshot", "pixel_color",
                                            "mouse_position", "mouse_move", "mouse_click", "mouse_button",
                                            "mouse_drag", "mouse_scroll", "type_text", "key_press", "key_toggle",
                                            "clipboard", "list_windows", "active_window", "window_action",
                                            "list_processes", "launch_application", "terminate_process", "wait",
                                            "find_elements", "element_tree", "element_action",
                                            "wait_for_change", "wait_for_window", "wait_for_element"));

  std::vector<std::string> withoutParameters, arrays, enums;
  for (const auto& def : app->GetTools()) {
    SCOPED_TRACE(def.Name);
    EXPECT_FALSE(def.Description.empty());
    EXPECT_FALSE(def.ParallelGroup.has_value());
    EXPECT_FALSE(def.Internal || def.CleanupSupported);
    if (def.Parameters.empty()) withoutParameters.push_back(def.Name);
    for (const auto& p : def.Parameters) {
      EXPECT_THAT(p.Type, ::testing::AnyOf("string", "integer", "boolean", "array"));
      EXPECT_TRUE(p.Properties.empty());
      if (p.Type == "array") {
        arrays.push_back(def.Name + "." + p.Name);
        EXPECT_EQ(Json(p.Items), Json(Json::Object{{"type", "string"}}));
      } else {
        EXPECT_TRUE(p.Items.empty()) << p.Name;
      }
      if (!p.Enum.empty()) enums.push_back(def.Name + "." + p.Name);
      // A default, where there is one, has the parameter's own type.
      if (!p.Default.IsNull()) {
        EXPECT_EQ(p.Default.IsString(), p.Type == "string") << p.Name;
        EXPECT_EQ(p.Default.IsBool(), p.Type == "boolean") << p.Name;
        EXPECT_EQ(p.Default.IsExactInteger(), p.Type == "integer") << p.Name;
      }
    }
  }
  EXPECT_THAT(withoutParameters, ::testing::ElementsAre("status", "screen_info", "mouse_position", "active_window"));
  EXPECT_THAT(arrays, ::testing::ElementsAre("key_press.modifiers", "key_toggle.modifiers", "launch_application.arguments"));
  EXPECT_THAT(enums, ::testing::ElementsAre("screenshot.mode", "screenshot.format", "mouse_click.button",
                                            "mouse_button.button", "mouse_button.state", "mouse_drag.button",
                                            "type_text.method", "key_toggle.state", "clipboard.action",
                                            "window_action.action", "wait_for_window.state",
                                            "wait_for_element.state"));
}

}  // namespace
}  // namespace talvane::app
