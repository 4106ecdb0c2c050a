// Tool calls of the application on the real backend across configuration updates, against a private Xvfb: one at a time, as the keys the server receives show.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/context.h"
#include "talvane/app/computer_application.h"
#include "app/test_env.h"
#include "talvane/x11/display.h"
#include "talvane/x11/held_input.h"
#include "talvane/platform/robot_backend.h"
#include "x11/input_recorder.h"
#include "x11/xserver.h"

namespace talvane::x11 {
namespace {

using namespace std::chrono_literals;
using app::testing::EnvGuard;
using app::testing::ScratchDir;
using support::Context;
using support::Json;
using testing::InputRecorder;
using testing::RecordedEvent;
using testing::XServer;

// A call that started before an update still holds the one action lock after it: text typed by a
// call on the new session never lands between the keys of one on the old, and calls of every kind
// running beside repeated updates share the backend's connections one at a time (which the TSan
// build checks as well).
TEST(SessionUpdateTest, CallsStayOneAtATimeAcrossUpdates) {
  auto server = XServer::Start();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->StartWindowManager());  // list_windows reads the window manager's client list
  EnvGuard env;
  env.Set("DISPLAY", server->display());
  SharedInput::Process().ResetForTesting();
  (void)HeldInputRecord::Process().TakeAll();
  auto recorder = InputRecorder::Start(server->display());
  ASSERT_TRUE(recorder);
  ScratchDir scratch;
  auto app = app::newComputerApplicationWithBackend(platform::NewRobotBackend());
  const Json::Object config{{"output_dir", scratch.path()}};
  ASSERT_FALSE(app->OnLoad(Context::Background(), config).has_value());

  auto succeeds = [&](const char* tool, Json::Object args) {
    auto r = app->Execute(Context::Background(), tool, args);
    EXPECT_FALSE(r.err.has_value()) << tool << ": " << r.err->Message();
    if (r.result) {
      EXPECT_TRUE(r.result->Success) << tool << ": " << r.result->Error;
    }
  };
  std::atomic<bool> typing{false};
  std::thread first([&] {
    typing = true;
    succeeds("type_text", {{"text", "aaaaaaaa"}, {"interval_ms", 25}});
  });
  while (!typing) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(30ms);  // the first call is typing now
  ASSERT_FALSE(app->OnLoad(Context::Background(), config).has_value());
  std::thread second([&] { succeeds("type_text", {{"text", "bbbb"}}); });

  std::atomic<bool> done{false};
  std::thread others([&] {
    for (int i = 0; !done; ++i) {
      succeeds("mouse_move", {{"x", 10 + i % 50}, {"y", 20}});
      succeeds("mouse_position", {});
      succeeds("pixel_color", {{"x", 5}, {"y", 5}});
      succeeds("list_windows", {});
    }
  });
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(app->OnLoad(Context::Background(), config).has_value());
    std::this_thread::sleep_for(20ms);
  }
  first.join();
  second.join();
  done = true;
  others.join();

  std::string typed;
  for (const RecordedEvent& e : recorder->Take()) {
    if (e.kind == RecordedEvent::Kind::kKeyPress && (e.detail == XK_a || e.detail == XK_b)) {
      typed += static_cast<char>(e.detail);
    }
  }
  EXPECT_EQ(typed, "aaaaaaaabbbb");
  SharedInput::Process().ResetForTesting();
}

}  // namespace
}  // namespace talvane::x11
