// Fuzzes the tool dispatcher: arbitrary tool names and argument maps, as a "tool.execute" request brings them, run through the application against the recording fake backend with a loaded session.
//
// Input: a JSON object {"name": ..., "args": {...}} read like the params of "tool.execute",
// optionally with "config" (the session's load configuration), "unloaded": true (no session) and
// "desktop" (what the fake desktop reports: displays, windows, processes, frames, ...).
// The harness keeps every file inside its own scratch directory and every pause short; it
// changes arguments only for that, never the product code.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/fake_backend.h"
#include "pluginsdk/payload.h"
#include "pluginsdk/records.h"
#include "support/context.h"
#include "support/json.h"
#include "support/json_record.h"
#include "talvane/app/arguments.h"
#include "talvane/app/backend.h"
#include "talvane/app/computer_application.h"
#include "talvane/app/output_paths.h"
#include "talvane/image/image.h"

namespace talvane::fuzzing {

// One frame the fake desktop captures instead of its own: an image of width x height (or none).
struct FakeFrame {
  int64_t DisplayID = 0;
  app::rect Bounds;
  int64_t Width = 0;
  int64_t Height = 0;
  bool Image = true;
};

// What the fake desktop reports for one input; members left out keep the harness's defaults.
struct FakeDesktop {
  std::vector<app::displayInfo> Displays;
  std::optional<app::windowInfo> Active;
  std::vector<app::windowInfo> Windows;
  std::vector<app::processInfo> Processes;
  app::point Cursor;
  std::string Clipboard;
  std::string Pixel;
  std::optional<std::vector<FakeFrame>> Frames;
  std::optional<app::launchResult> Launch;
};

}  // namespace talvane::fuzzing

namespace talvane::support {

template <>
struct JsonRecord<fuzzing::FakeFrame> {
  using T = fuzzing::FakeFrame;
  static constexpr std::string_view kName = "FakeFrame";
  static constexpr auto kFields =
      std::make_tuple(Field("display_id", &T::DisplayID), Field("bounds", &T::Bounds), Field("width", &T::Width),
                      Field("height", &T::Height), Field("image", &T::Image));
};

template <>
struct JsonRecord<fuzzing::FakeDesktop> {
  using T = fuzzing::FakeDesktop;
  static constexpr std::string_view kName = "FakeDesktop";
  static constexpr auto kFields = std::make_tuple(
      Field("displays", &T::Displays), Field("active", &T::Active), Field("windows", &T::Windows),
      Field("processes", &T::Processes), Field("cursor", &T::Cursor), Field("clipboard", &T::Clipboard),
      Field("pixel", &T::Pixel), Field("frames", &T::Frames), Field("launch", &T::Launch));
};

}  // namespace talvane::support

namespace {

using namespace talvane;
using support::Json;

// A scratch directory for the run, removed when the process exits normally.
struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/talvane-tool-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root = tmpl;
    home = root + "/home";
    out = root + "/out";
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string root, home, out;
};

struct Harness {
  Harness() {
    // "~" expands inside the scratch directory.
    std::filesystem::create_directories(scratch.home);
    ::setenv("HOME", scratch.home.c_str(), 1);
    ::unsetenv("YARVEX_APPLICATION_INSTANCE_ID");

    // Two displays (so "all" saves two files), a few windows and processes, all small.
    defaults.Displays = {app::displayInfo{0, true, app::rect{0, 0, 32, 24}, 1.0, "fake"},
                         app::displayInfo{1, false, app::rect{32, 0, 16, 16}, 2.0, "fake"}};
    app::windowInfo editor{101, "editor", "notes.txt - Editor", app::rect{2, 3, 20, 10}, true};
    app::windowInfo shell{202, "xterm", "shell", app::rect{0, 0, 0, 0}, false};
    defaults.Active = editor;
    defaults.Windows = {editor, shell};
    defaults.Processes = {{101, "editor", "/usr/bin/editor"}, {202, "xterm", "/usr/bin/xterm"}, {1, "init", ""}};
    defaults.Cursor = app::point{5, 5};
    defaults.Clipboard = "clipboard text";
    defaults.Pixel = "#0a141e";
  }

  // Puts the fake desktop in the input's state: the defaults with whatever "desktop" gives.
  // Images stay within 64 x 64 pixels, so a capture never allocates much.
  void SetDesktop(const Json* given) {
    fuzzing::FakeDesktop desktop = defaults;
    if (given) (void)support::FromJson(*given, desktop);  // a member of the wrong type ends the reading there
    auto small = [](app::rect r) {
      r.Width = std::min<int64_t>(r.Width, 64);
      r.Height = std::min<int64_t>(r.Height, 64);
      return r;
    };
    for (auto& display : desktop.Displays) display.Bounds = small(display.Bounds);
    if (desktop.Active) desktop.Active->Bounds = small(desktop.Active->Bounds);
    fake->SetDisplays(desktop.Displays);
    fake->SetActiveWindow(desktop.Active);
    fake->SetWindows(desktop.Windows);
    fake->SetProcesses(desktop.Processes);
    fake->SetCursor(desktop.Cursor);
    fake->SetClipboard(desktop.Clipboard);
    fake->SetPixel(desktop.Pixel);
    fake->SetLaunchResult(desktop.Launch);
    std::optional<std::vector<app::captureFrame>> frames;
    if (desktop.Frames) {
      frames.emplace();
      for (const fuzzing::FakeFrame& f : *desktop.Frames) {
        app::captureFrame frame{f.DisplayID, f.Bounds, std::nullopt};
        if (f.Image) {
          image::RgbaImage img{std::clamp<int64_t>(f.Width, -1, 64), std::clamp<int64_t>(f.Height, -1, 64), {}};
          if (img.width > 0 && img.height > 0) img.pixels.assign(static_cast<size_t>(img.width * img.height * 4), 0x80);
          frame.Image = std::move(img);
        }
        frames->push_back(std::move(frame));
      }
    }
    fake->SetFrames(std::move(frames));
  }

  // Every file a call may write lies under the scratch directory: a requested
  // path that would leave it is replaced by a name inside the output directory.
  void ConfineWrites(Json::Object& args) const {
    const std::string requested = app::stringValue(args, "path", "");
    if (requested.empty()) return;
    std::string target = app::expandHome(requested);
    if (target.empty() || target[0] != '/') target = app::joinPath(scratch.out, target);
    if (app::cleanPath(target).rfind(scratch.root + "/", 0) != 0) args["path"] = app::sanitizePathSegment(requested);
  }

  // Pauses stay around a millisecond and captures small, so each input runs fast.
  static void KeepFast(const std::string& name, Json::Object& args) {
    auto cap = [&](const char* key, int64_t def, int64_t most) {
      if (app::intValue(args, key, def) > most) args[key] = most;
    };
    if (name == "wait") cap("milliseconds", 0, 2);
    if (name == "mouse_move") cap("duration_ms", 0, 2);
    if (name == "mouse_drag") cap("duration_ms", 500, 2);
    if (name == "key_press" && app::intValue(args, "repeat", 1) > 1) cap("interval_ms", 30, 0);
    if (name == "screenshot") {
      cap("width", 0, 64);
      cap("height", 0, 64);
    }
  }

  // Keeps the scratch directory small: output files are removed every few hundred calls.
  void Tidy() {
    if (++calls % 512 != 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(scratch.out, ignored);
    for (const auto& entry : std::filesystem::directory_iterator(scratch.home, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }

  Scratch scratch;
  fuzzing::FakeDesktop defaults;
  std::shared_ptr<app::testing::FakeBackend> fake = std::make_shared<app::testing::FakeBackend>();
  std::shared_ptr<app::computerApplication> application = app::newComputerApplicationWithBackend(fake);
  uint64_t calls = 0;
};

Harness& TheHarness() {
  static Harness harness;
  return harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = TheHarness();
  auto input = support::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input) return 0;
  pluginsdk::ToolExecuteParams params;
  if (pluginsdk::decodePayload(*input, params)) return 0;

  const support::Context ctx = support::Context::Background();
  Json::Object config;
  if (const Json* given = input->Find("config"); given && given->IsObject()) config = given->ToObject();
  config["output_dir"] = h.scratch.out;
  if (auto err = h.application->OnLoad(ctx, config)) __builtin_trap();  // the scratch directory is always usable
  if (const Json* unloaded = input->Find("unloaded"); unloaded && unloaded->IsBool() && unloaded->AsBool()) {
    (void)h.application->OnUnload(ctx);
  }

  h.SetDesktop(input->Find("desktop"));
  h.ConfineWrites(params.Args);
  Harness::KeepFast(params.Name, params.Args);
  const pluginsdk::ExecuteResult executed = h.application->Execute(ctx, params.Name, params.Args);

  // Shaped as the SDK shapes the reply to "tool.execute": the reply must always be writable.
  pluginsdk::ToolResult result;
  if (executed.result) result = *executed.result;
  if (executed.err) {
    result.Success = false;
    if (result.Error.empty()) result.Error = executed.err->Message();
  }
  if (!executed.result && !executed.err) __builtin_trap();  // every call answers with something
  if (!result.Success && result.Error.empty()) __builtin_trap();  // a failure always says why
  if (!support::EncodeJson(result).ok()) __builtin_trap();

  h.fake->ClearCalls();
  h.Tidy();
  return 0;
}
