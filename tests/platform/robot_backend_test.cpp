// Tests robotBackend: its call guard, its unavailable operations and its platform reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/test_env.h"
#include "support/context.h"
#include "talvane/platform/platform_report.h"
#include "talvane/platform/robot_backend.h"
#include "talvane/x11/display.h"

namespace talvane::platform {
namespace {

using support::Json;

using app::testing::EnvGuard;
using app::testing::ScratchDir;

// Applies a table of variables to `env`: a value sets, nullopt unsets.
void setAll(EnvGuard& env, const std::map<std::string, std::optional<std::string>>& vars) {
  // Each name in the table is set or unset, so a case starts from a known environment no matter
  // what the test runner inherited.
  for (const auto& [name, value] : vars) {
    if (value) env.Set(name, *value); else env.Unset(name);
  }
}

// Converts a JSON array of strings into a vector, so EXPECT_EQ can compare it and print
// differences.
std::vector<std::string> strings(const Json& array) {
  std::vector<std::string> out;
  for (const auto& v : array.AsArray()) out.push_back(v.AsString());
  return out;
}

// Every case expects this text as the first limitation, even when no session variable is set.
const char* const kFirstLimitation = "xrobot supports input automation on X11 and XWayland sessions.";
const char* const kWaylandLimitation =
    "Native Wayland intentionally blocks generic input injection; use an X11/XWayland session for full control.";

// The session description is read from the environment: the permission status trims and lowers
// the session type, the limitations compare it untrimmed ignoring case, both count WAYLAND_DISPLAY.
TEST(PlatformReportTest, DescribesTheSessionFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> display, waylandDisplay, sessionType;
    std::string wantSessionType;
    bool wantX11, wantLimited;
    size_t wantLimitations;
  };
  // Example: "padded_wayland" reports session_type "wayland" and is limited, yet has one
  // limitation, because " Wayland " compared untrimmed does not match. "wayland_display_only" is
  // limited despite "x11", because WAYLAND_DISPLAY is set. An empty WAYLAND_DISPLAY counts as
  // unset, and x11_available follows whether DISPLAY is given.
  const Case cases[] = {
      {"nothing_set", std::nullopt, std::nullopt, std::nullopt, "", false, false, 1},
      {"x11_session", ":0", std::nullopt, "x11", "x11", true, false, 1},
      {"padded_wayland", std::nullopt, std::nullopt, " Wayland ", "wayland", false, true, 1},
      {"upper_wayland", ":1", std::nullopt, "WAYLAND", "wayland", true, true, 2},
      {"wayland_display_only", ":1", "wayland-0", "x11", "x11", true, true, 2},
      {"empty_wayland_display", ":1", "", "tty", "tty", true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    // All three variables are written in every case, including unsets, so one case's values never
    // leak into the next.
    setAll(env, {{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", c.waylandDisplay}, {"XDG_SESSION_TYPE", c.sessionType}});
    // The argument comes back as request_attempted, while request_supported stays false.
    const Json::Object status = platformPermissionStatus(true);
    EXPECT_EQ(status, (Json::Object{{"platform", "linux"},
                                    {"request_attempted", true},
                                    {"request_supported", false},
                                    {"display", c.display.value_or("")},
                                    {"session_type", c.wantSessionType},
                                    {"x11_available", c.wantX11},
                                    {"native_wayland_limited", c.wantLimited}}));
    const auto limits = platformLimitations();
    ASSERT_EQ(limits.size(), c.wantLimitations);
    EXPECT_EQ(limits[0], kFirstLimitation);
    if (limits.size() == 2) {
      EXPECT_EQ(limits[1], kWaylandLimitation);
    }
  }
}

// Helper commands are found as executable regular files in PATH order; a non-executable file, a
// directory of that name, or an empty PATH finds nothing.
TEST(PlatformReportTest, FindsHelperCommandsOnPath) {
  namespace fs = std::filesystem;
  ScratchDir scratch;
  const fs::path root = scratch.path();
  // PATH directories: "a" holds an executable xclip, "b" an executable xsel, and "c" only decoys.
  const fs::path withClip = root / "a", withSelOnly = root / "b", decoys = root / "c";
  for (const auto& d : {withClip, withSelOnly, decoys}) fs::create_directories(d);
  // The file gets a shebang; mode 0644 leaves out every execute bit, so it must not be found.
  auto makeFile = [](const fs::path& p, bool exec) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), exec ? 0755 : 0644);
  };
  makeFile(withClip / "xclip", true);
  makeFile(withSelOnly / "xsel", true);
  makeFile(decoys / "xclip", false);
  // A directory named xsel carries search bits, so this checks that only regular files count.
  fs::create_directories(decoys / "xsel");

  struct Case { const char* name; std::optional<std::string> path; std::vector<std::string> want; };
  // In "both", PATH lists b before a, yet the result is {"xclip","xsel"}: the output follows the
  // order of the names asked for. "decoys_then_real" shows that a skipped decoy does not stop the
  // search in later directories.
  const Case cases[] = {
      {"both", withSelOnly.string() + ":" + withClip.string(), {"xclip", "xsel"}},
      {"decoys_only", decoys.string(), {}},
      {"decoys_then_real", decoys.string() + ":" + withClip.string(), {"xclip"}},
      {"empty_path", "", {}},
      {"unset_path", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    setAll(env, {{"PATH", c.path}});
    EXPECT_EQ(availableCommands({"xclip", "xsel"}), c.want);
  }
}

// Diagnostics reports the backend, the raw environment, the reports above and the display
// enumeration's error in place of a display list; it never fails.
TEST(RobotBackendTest, DiagnosticsReport) {
  EnvGuard env;
  // The unreachable DISPLAY yields display_error. The padded session type shows raw echoing, and a
  // PATH with no helpers leaves clipboard_helpers empty.
  setAll(env, {{"DISPLAY", ":42"}, {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", " Wayland "},
               {"PATH", "/nonexistent-talvane-dir"}});
  auto backend = NewRobotBackend();
  const Json::Object d = backend->Diagnostics(support::Context::Background());
  EXPECT_EQ(d.at("backend"), Json("xrobot"));
  EXPECT_EQ(d.at("backend_version"), Json("0.1.0"));
  EXPECT_EQ(d.at("os"), Json("linux"));
#if defined(__x86_64__)
  EXPECT_EQ(d.at("arch"), Json("amd64"));
#endif
  EXPECT_EQ(d.at("display"), Json(":42"));
  // An unset WAYLAND_DISPLAY is reported as an empty string, not left out.
  EXPECT_EQ(d.at("wayland_display"), Json(""));
  // The raw value is kept untrimmed. Its untrimmed comparison is why only the first limitation
  // appears, and why xwayland is false.
  EXPECT_EQ(d.at("session_type"), Json(" Wayland "));
  EXPECT_EQ(strings(d.at("limitations")), std::vector<std::string>{kFirstLimitation});
  EXPECT_EQ(strings(d.at("permission_guidance")),
            (std::vector<std::string>{"Install X11 and XTest runtime libraries.",
                                      "Install xclip or xsel for clipboard access."}));
  // Diagnostics embeds the permission status with no request attempted.
  EXPECT_EQ(d.at("permissions"), Json(platformPermissionStatus(false)));
  EXPECT_EQ(d.at("display_error"),
            Json("no desktop displays were detected: no X display: cannot open X display \":42\": socket, pipe or "
                 "stream error"));
  EXPECT_EQ(d.count("displays"), 0u);
  EXPECT_EQ(d.at("xwayland"), Json(false));
  EXPECT_TRUE(d.at("clipboard_helpers").IsArray());
  EXPECT_TRUE(d.at("clipboard_helpers").empty());
  // DISPLAY names an X display (unreachable) and no compositor is named: the X backend.
  EXPECT_EQ(d.at("session_backend"), Json("x11"));
  // Fourteen keys: the thirteen checked above plus arch. "displays" is left out when enumeration
  // fails.
  EXPECT_EQ(d.size(), 14u);
}

// The window and process operations report a cancelled context before touching anything: no
// lookup, no launch, and no signal (TerminateProcess(1) would otherwise reach init).
TEST(RobotBackendTest, WindowAndProcessOperationsCheckTheContextFirst) {
  auto b = NewRobotBackend();
  using Op = std::function<support::Status(const support::Context&)>;
  // TerminateProcess(1) targets PID 1. The test depends on the context check coming first, so no
  // signal is sent.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"ActiveWindow", [&](auto& c) { return b->ActiveWindow(c).status(); }},
      {"Launch", [&](auto& c) { return b->Launch(c, {"/bin/true", {}, "", false}).status(); }},
      {"Processes", [&](auto& c) { return b->Processes(c, "", 10, false).status(); }},
      {"TerminateProcess", [&](auto& c) { return b->TerminateProcess(c, 1); }},
      {"WindowAction", [&](auto& c) { return b->WindowAction(c, 1, "activate"); }},
      {"Windows", [&](auto& c) { return b->Windows(c, "", 10).status(); }},
  };
  // The context is cancelled before any operation runs, so each one has to notice the cancellation
  // on its own.
  auto [cancelled, cancel] = support::WithCancel(support::Context::Background());
  cancel();
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto err = op(cancelled);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "context canceled");
  }
  // Name needs no context and still answers after the cancelled calls.
  EXPECT_EQ(b->Name(), "xrobot");
}

// The input and clipboard operations report a cancelled context before they look for a display
// or a clipboard helper.
TEST(RobotBackendTest, InputOperationsCheckTheContextFirst) {
  EnvGuard env;
  // DISPLAY names a display that cannot be reached, and PATH is unset. Any operation that looked
  // for a display or helper before checking the context would return a different error and fail
  // the test.
  setAll(env, {{"DISPLAY", ":7997"}, {"PATH", std::nullopt}});
  auto b = NewRobotBackend();
  auto [cancelled, cancel] = support::WithCancel(support::Context::Background());
  cancel();
  const std::vector<support::Status> results = {
      b->Click(cancelled, "left", 1),          b->ClipboardRead(cancelled).status(),
      b->ClipboardWrite(cancelled, "x"),       b->KeyPress(cancelled, "a", {}),
      b->KeyToggle(cancelled, "a", {}, true),  b->MouseButton(cancelled, "left", true),
      b->Move(cancelled, 1, 2),                b->PasteText(cancelled, "x"),
      b->Scroll(cancelled, 0, 3),              b->TypeText(cancelled, "x", 0),
  };
  for (const auto& err : results) {
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "context canceled");
  }
}

// Without an X server the screen operations fail with their own errors, and a cancelled context
// is reported before any of them looks for a display.
TEST(RobotBackendTest, ScreenOperationsWithoutAServer) {
  EnvGuard env;
  setAll(env, {{"DISPLAY", ":7998"}, {"XDG_SESSION_TYPE", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  auto b = NewRobotBackend();
  const auto bg = support::Context::Background();
  auto displays = b->Displays(bg);
  ASSERT_FALSE(displays.ok());
  const std::string noDisplays =
      "no desktop displays were detected: no X display: cannot open X display \":7998\": socket, pipe or stream error";
  EXPECT_EQ(displays.error().Message(), noDisplays);
  // The wrapped error still matches x11::ErrDisplayUnavailable through both message prefixes.
  EXPECT_TRUE(displays.error().Is(x11::ErrDisplayUnavailable));
  // Each of these modes first enumerates displays, so each surfaces the same enumeration error.
  for (const char* mode : {"main", "display", "all"}) {
    EXPECT_EQ(b->Capture(bg, {mode, 0, {}}).error().Message(), noDisplays) << mode;
  }
  // Mode and region validation fail before any X connection is tried.
  EXPECT_EQ(b->Capture(bg, {"Main", 0, {}}).error().Message(), "unsupported capture mode \"Main\"");
  EXPECT_EQ(b->Capture(bg, {"region", 0, {0, 0, 0, 5}}).error().Message(), "region width and height must be positive");
  auto region = b->Capture(bg, {"region", 0, {0, 0, 10, 10}});
  ASSERT_FALSE(region.ok());
  // A region capture opens the display directly, so its error lacks the "no desktop displays were
  // detected" prefix.
  EXPECT_EQ(region.error().Message(), "cannot open X display \":7998\": socket, pipe or stream error");
  // Display 0 goes through enumeration. Display -1 fails the same way a region capture does.
  EXPECT_EQ(b->PixelColor(bg, 0, 0, 0).error().Message(), noDisplays);
  EXPECT_EQ(b->PixelColor(bg, 0, 0, -1).error().Message(), region.error().Message());
  // Once DISPLAY is unset, the innermost cause changes, while the wrapping prefixes stay the same.
  env.Unset("DISPLAY");
  EXPECT_EQ(b->Capture(bg, {"region", 0, {0, 0, 10, 10}}).error().Message(), "no X display: DISPLAY is not set");
  EXPECT_EQ(b->Displays(bg).error().Message(), "no desktop displays were detected: no X display: DISPLAY is not set");

  auto [cancelled, cancel] = support::WithCancel(bg);
  cancel();
  // A cancelled context wins over the missing display in every one of these operations.
  EXPECT_EQ(b->Displays(cancelled).error().Message(), "context canceled");
  EXPECT_EQ(b->Capture(cancelled, {"region", 0, {0, 0, 10, 10}}).error().Message(), "context canceled");
  EXPECT_EQ(b->Cursor(cancelled).error().Message(), "context canceled");
  EXPECT_EQ(b->PixelColor(cancelled, 0, 0, -1).error().Message(), "context canceled");
}

// Permissions echoes the request and requests nothing; only a cancelled context makes it fail.
TEST(RobotBackendTest, PermissionsEchoesTheRequest) {
  auto b = NewRobotBackend();
  // Both request values succeed. The echoed flag follows the argument, and request_supported is
  // always false.
  for (bool request : {false, true}) {
    auto status = b->Permissions(support::Context::Background(), request);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->at("request_attempted"), Json(request));
    EXPECT_EQ(status->at("request_supported"), Json(false));
    // xwayland is only checked to be a boolean; its value depends on the host.
    EXPECT_TRUE(status->at("xwayland").IsBool());
  }
  auto [cancelled, cancel] = support::WithCancel(support::Context::Background());
  cancel();
  // Cancellation is the only failure shown; the same call succeeds on a background context.
  auto failed = b->Permissions(cancelled, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "context canceled");
}

}  // namespace
}  // namespace talvane::platform
