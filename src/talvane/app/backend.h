// The desktopBackend contract between the tool handlers and the desktop, its records, and the call guard.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "support/json.h"
#include "support/json_record.h"
#include "talvane/image/image.h"

namespace talvane::app {

// Positions and sizes are pixels of the one global desktop plane; they may be negative.
struct point {
  int64_t X = 0;
  int64_t Y = 0;
};

// A rectangle whose top-left corner is (X, Y).
struct rect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

// One display as one enumeration saw it.
struct displayInfo {
  int64_t ID = 0;       // index in the windowing system's screen list; gaps are kept
  bool Main = false;    // a successful enumeration has at least one main display
  rect Bounds;          // global area; width and height positive
  double Scale = 0;     // 1 = 96 dots per inch
  std::string Backend;  // Name() of the backend that produced the record
};

// One top-level window.
struct windowInfo {
  int64_t PID = 0;
  std::string ProcessName;
  std::string Title;  // trimmed
  rect Bounds;        // all zero when the geometry is unavailable
  bool Active = false;
};

// One process; Path is filled only on request.
struct processInfo {
  int64_t PID = 0;
  std::string Name;
  std::string Path;
};

// What Capture is to take. Mode is one of "main", "display", "all", "active_window", "region".
struct captureRequest {
  std::string Mode;
  int64_t DisplayID = 0;  // used by mode "display"
  rect Region;            // used by mode "region"
  // The caller can encode rows where the backend holds them: a one-frame capture may then come
  // as Rows instead of Image (see captureFrame).
  bool RowsInPlace = false;
};

// One captured image; the caller owns it.
struct captureFrame {
  int64_t DisplayID = 0;  // -1 for a region or window capture
  rect Bounds;            // the global rectangle the frame shows
  std::optional<image::RgbaImage> Image;  // Bounds.Width x Bounds.Height when present
  // Instead of Image, when the request asked for rows in place and the backend has them: the
  // pixels where the backend holds them (the X server's shared segment), possibly still
  // arriving, valid while the frame lives. Bounds.Width x Bounds.Height.
  std::shared_ptr<const image::PixelRows> Rows;
};

// What Launch is to start.
struct launchRequest {
  std::string Target;
  std::vector<std::string> Arguments;
  std::string WorkingDir;  // empty keeps the plugin's own
  bool UseOpener = false;  // open Target through the system opener
};

// What Launch started.
struct launchResult {
  int64_t PID = 0;
  std::string Target;   // exactly as requested
  std::string Command;  // the program that was executed
  std::vector<std::string> Args;
  bool Detached = false;
};

// What WatchChanges is to watch: Region, else the display DisplayID, else every display.
struct changeWatchRequest {
  std::optional<rect> Region;        // positive width and height when present
  std::optional<int64_t> DisplayID;  // used when there is no region
};

// What a change watch saw: whether any watched pixel changed, and where (merged, within the
// watched areas, at most kMaxChangeRegions).
struct changeReport {
  bool Changed = false;
  std::vector<rect> Regions;
};

// One started observation of the screen's pixels, made by WatchChanges. It runs without the
// action lock, on an X connection of its own, used by the one thread that waits on it.
class changeWatch {
 public:
  virtual ~changeWatch() = default;
  // Waits for the first change in the watched areas, then, when `settle` is positive, until
  // they have had no change for `settle`; never past `deadline`, where it reports what it saw
  // (Changed false when nothing changed). Ends at once with the context's error when the
  // context ends. Errors: the display's, the context's.
  virtual support::Result<changeReport> Wait(const support::Context& ctx, support::Clock::time_point deadline,
                                             std::chrono::milliseconds settle) = 0;
};

// Which windows WatchWindows waits for, and for what: "present" (a matching window exists),
// "active" (a matching window is the active one) or "gone" (none exists).
struct windowQuery {
  std::string Title;  // a part of the window's title, letter case ignored; empty matches any
  int64_t PID = 0;    // the process that owns the window; 0 matches any
  std::string State;  // "present", "active" or "gone"
};

// What a window watch saw when it ended.
struct windowReport {
  bool Met = false;  // the state was reached
  // The matching window (for "gone": the last one seen before it went, if any was seen), in
  // the form list_windows gives it.
  std::optional<windowInfo> Window;
};

// One started observation of the window manager's client list and the windows' titles, made by
// WatchWindows; like changeWatch, it runs without the action lock on a connection of its own.
class windowWatch {
 public:
  virtual ~windowWatch() = default;
  // Returns as soon as the query's state holds (also when it holds at once), or at `deadline`
  // with Met false. Ends at once with the context's error when the context ends.
  virtual support::Result<windowReport> Wait(const support::Context& ctx, support::Clock::time_point deadline) = 0;
};

// The most regions a changeReport holds; more are merged into their nearest neighbours.
inline constexpr size_t kMaxChangeRegions = 64;

// The one seam between tool handlers and the operating system. Every operation
// but Name and Diagnostics checks the call's context first; the guarded ones also
// turn a fault of the platform layer into "<action> failed: <text>" (see
// recoverDesktopPanic). Implementations lock nothing: callers hold the session's
// action lock, so at most one operation drives the desktop at a time.
// When an operation fails, its other results carry no meaning.
class desktopBackend {
 public:
  virtual ~desktopBackend() = default;
  // Slot order of the contract; guard action names in the comments.
  virtual support::Result<windowInfo> ActiveWindow(const support::Context&) = 0;  // "read active window"
  virtual support::Result<std::vector<captureFrame>> Capture(const support::Context&,
                                                             const captureRequest&) = 0;  // "capture screen"
  virtual support::Status Click(const support::Context&, const std::string& button,
                                int64_t count) = 0;                                // "click mouse"
  virtual support::Result<std::string> ClipboardRead(const support::Context&) = 0;  // "read clipboard"
  virtual support::Status ClipboardWrite(const support::Context&, const std::string& text) = 0;  // "write clipboard"
  virtual support::Result<point> Cursor(const support::Context&) = 0;               // "read cursor"
  // Where Cursor's position comes from when it is not the desktop's own report: "last_set" where
  // the desktop tells no client where the pointer is (Wayland) and Cursor gives the position this
  // backend moved it to last. Empty (the default) when Cursor reads the pointer itself.
  virtual std::string CursorSource(const support::Context&) { return {}; }
  // Never fails; no guard and no context check.
  virtual support::Json::Object Diagnostics(const support::Context&) = 0;
  virtual support::Result<std::vector<displayInfo>> Displays(const support::Context&) = 0;  // "list displays"
  virtual support::Status KeyPress(const support::Context&, const std::string& key,
                                   const std::vector<std::string>& modifiers) = 0;  // "press key"
  virtual support::Status KeyToggle(const support::Context&, const std::string& key,
                                    const std::vector<std::string>& modifiers, bool down) = 0;  // "toggle key"
  // Context check only.
  virtual support::Result<launchResult> Launch(const support::Context&, const launchRequest&) = 0;
  virtual support::Status MouseButton(const support::Context&, const std::string& button,
                                      bool down) = 0;  // "toggle mouse button"
  virtual support::Status Move(const support::Context&, int64_t x, int64_t y) = 0;  // "move mouse"
  // A short lower-case identifier of the input layer; no guard.
  virtual std::string Name() const = 0;
  virtual support::Status PasteText(const support::Context&, const std::string& text) = 0;  // "paste text"
  // Context check only.
  virtual support::Result<support::Json::Object> Permissions(const support::Context&, bool request) = 0;
  // "#rrggbb"; displayID -1 means no particular display.
  virtual support::Result<std::string> PixelColor(const support::Context&, int64_t x, int64_t y,
                                                  int64_t displayID) = 0;  // "read pixel"
  virtual support::Result<std::vector<processInfo>> Processes(const support::Context&, const std::string& query,
                                                              int64_t limit, bool includePath) = 0;  // "list processes"
  virtual support::Status Scroll(const support::Context&, int64_t x, int64_t y) = 0;  // "scroll mouse"
  virtual support::Status TerminateProcess(const support::Context&, int64_t pid) = 0;  // "terminate process"
  virtual support::Status TypeText(const support::Context&, const std::string& text,
                                   int64_t intervalMs) = 0;  // "type text"
  virtual support::Status WindowAction(const support::Context&, int64_t pid,
                                       const std::string& action) = 0;  // "control window"
  virtual support::Result<std::vector<windowInfo>> Windows(const support::Context&, const std::string& query,
                                                           int64_t limit) = 0;  // "list windows"

  // Releases every key and button this backend pressed and has not released: KeyToggle and
  // MouseButton leave them down from one call to the next, and the end of the session (unload, the
  // end of input, a termination signal) lets them go, so an agent that stops mid-action leaves no
  // modifier held on the user's desktop. No context check and no guard: it is clean-up and runs
  // even when the context has ended. A backend that presses nothing keeps this default.
  virtual support::Status ReleaseHeldInput(const support::Context&) { return std::nullopt; }
  // Pays now, when a session loads, what the process's first calls would otherwise pay: the
  // screen connection, the capture's shared memory and pixel buffer, the encoder's buffers and
  // first pages, for a capture of the main display of at most `maxScreenshotPixels` pixels. It
  // asks no one (no portal dialog) and changes nothing on the desktop. Best effort: a desktop it
  // cannot reach is left to the calls to report. Callers hold the action lock. A backend with
  // nothing to prepare keeps this default.
  virtual void Prepare(const support::Context&, int64_t /*maxScreenshotPixels*/) {}

  // Starts watching the screen's pixels for a wait: resolves the request against the displays
  // (errors "display N was not found", "the region … lies off every display") and begins
  // recording changes before it returns, so nothing drawn after the call is missed. Called under
  // the action lock; the returned watch is waited on after it is released. Guard action "watch
  // screen changes". A backend that cannot watch keeps this default, which says so.
  virtual support::Result<std::unique_ptr<changeWatch>> WatchChanges(const support::Context& ctx,
                                                                     const changeWatchRequest& request);
  // Starts watching the windows for a wait, like WatchChanges. Guard action "watch windows".
  virtual support::Result<std::unique_ptr<windowWatch>> WatchWindows(const support::Context& ctx,
                                                                     const windowQuery& query);
};

// The text of a fault caught by the call guard: what() of a standard exception,
// "unknown fault" for anything else. Call only from inside a catch block.
std::string currentFaultText();

// The call guard of a backend operation. Checks `ctx` first: an ended context
// returns its error untouched and `work` does not run. Otherwise runs `work`,
// whose own errors pass unchanged; an exception escaping it becomes the error
// "<action> failed: <what()>" and goes no further. R is support::Status or
// support::Result<T>; name it at the call: recoverDesktopPanic<support::Status>(...).
template <class R>
R recoverDesktopPanic(const support::Context& ctx, std::string_view action, const std::function<R()>& work) {
  if (auto err = ctx.Err()) return R(*err);
  try {
    return work();
  } catch (...) {
    return R(support::Error::New(std::string(action) + " failed: " + currentFaultText()));
  }
}

}  // namespace talvane::app

namespace talvane::support {

template <>
struct JsonRecord<app::point> {
  static constexpr std::string_view kName = "point";
  static constexpr auto kFields = std::make_tuple(Field("x", &app::point::X), Field("y", &app::point::Y));
};

template <>
struct JsonRecord<app::rect> {
  static constexpr std::string_view kName = "rect";
  static constexpr auto kFields =
      std::make_tuple(Field("x", &app::rect::X), Field("y", &app::rect::Y), Field("width", &app::rect::Width),
                      Field("height", &app::rect::Height));
};

template <>
struct JsonRecord<app::displayInfo> {
  static constexpr std::string_view kName = "displayInfo";
  static constexpr auto kFields = std::make_tuple(
      Field("id", &app::displayInfo::ID), Field("main", &app::displayInfo::Main),
      Field("bounds", &app::displayInfo::Bounds), Field("scale", &app::displayInfo::Scale),
      Field("backend", &app::displayInfo::Backend, Omit::kEmpty));
};

template <>
struct JsonRecord<app::windowInfo> {
  static constexpr std::string_view kName = "windowInfo";
  static constexpr auto kFields = std::make_tuple(
      Field("pid", &app::windowInfo::PID), Field("process_name", &app::windowInfo::ProcessName, Omit::kEmpty),
      Field("title", &app::windowInfo::Title, Omit::kEmpty), Field("bounds", &app::windowInfo::Bounds),
      Field("active", &app::windowInfo::Active));
};

template <>
struct JsonRecord<app::processInfo> {
  static constexpr std::string_view kName = "processInfo";
  static constexpr auto kFields =
      std::make_tuple(Field("pid", &app::processInfo::PID), Field("name", &app::processInfo::Name),
                      Field("path", &app::processInfo::Path, Omit::kEmpty));
};

template <>
struct JsonRecord<app::launchResult> {
  static constexpr std::string_view kName = "launchResult";
  static constexpr auto kFields = std::make_tuple(
      Field("pid", &app::launchResult::PID, Omit::kEmpty), Field("target", &app::launchResult::Target),
      Field("command", &app::launchResult::Command),
      Field("arguments", &app::launchResult::Args, Omit::kEmpty), Field("detached", &app::launchResult::Detached));
};

}  // namespace talvane::support
