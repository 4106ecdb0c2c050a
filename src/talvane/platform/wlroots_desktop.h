// The desktop operations on a wlroots compositor: names resolved as on X11, then the Wayland client's devices, capture, windows and sway's IPC.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "support/json.h"
#include "talvane/app/backend.h"

namespace talvane::wayland {
class Compositor;
class VirtualKeyboard;
class VirtualPointer;
class Screencopy;
class Toplevels;
}  // namespace talvane::wayland

namespace talvane::platform {

// The session on one compositor: its connection and, made at first use, the virtual keyboard,
// the virtual pointer, the screencopy buffer and the toplevel list. Not thread-safe: callers
// hold the action lock.
class WlrootsDesktop {
 public:
  // Connects to the compositor WAYLAND_DISPLAY names, if it offers a wlroots input protocol (a
  // compositor without any is left to the portal path). nullptr when there is none to use.
  static std::unique_ptr<WlrootsDesktop> Open(const support::Context& ctx, const std::string& socket);
  ~WlrootsDesktop();

  // Whether this session still serves `socket`: the same name and an unbroken connection.
  bool Serves(const std::string& socket) const;
  // The protocols the compositor lacks, in a fixed order.
  std::vector<std::string> MissingProtocols() const;

  support::Result<std::vector<app::displayInfo>> Displays(const std::string& backendName);
  support::Result<image::RgbaImage> CaptureRect(const support::Context& ctx, const app::rect& area);
  support::Result<std::string> PixelColor(const support::Context& ctx, int64_t x, int64_t y);
  support::Result<app::point> Cursor() const;

  support::Status Move(const support::Context& ctx, int64_t x, int64_t y);
  support::Status MouseButton(const support::Context& ctx, const std::string& button, bool down);
  support::Status Click(const support::Context& ctx, const std::string& button, int64_t count);
  support::Status Scroll(const support::Context& ctx, int64_t x, int64_t y);
  support::Status TypeText(const support::Context& ctx, const std::string& text, int64_t intervalMs);
  support::Status KeyPress(const support::Context& ctx, const std::string& key,
                           const std::vector<std::string>& modifiers);
  support::Status KeyToggle(const support::Context& ctx, const std::string& key,
                            const std::vector<std::string>& modifiers, bool down);
  support::Status ReleaseHeldInput(const support::Context& ctx);

  support::Result<std::vector<app::windowInfo>> Windows(const support::Context& ctx, const std::string& query,
                                                        int64_t limit);
  support::Result<app::windowInfo> ActiveWindow(const support::Context& ctx);
  support::Status WindowAction(const support::Context& ctx, int64_t pid, const std::string& action);

  // Every open window (each one, not one per process as Windows lists them), in the order the
  // compositor announced them; for a window wait.
  support::Result<std::vector<app::windowInfo>> AllWindows(const support::Context& ctx);
  // Dispatches the compositor's events until the window list changes (a toplevel announced,
  // described anew or closed) or `until` passes (no error). Errors: the context's, a broken
  // connection's.
  support::Status AwaitWindowChange(const support::Context& ctx, std::chrono::steady_clock::time_point until);

 private:
  WlrootsDesktop() = default;
  support::Result<wayland::VirtualKeyboard*> keyboard(const support::Context& ctx);
  support::Result<wayland::VirtualPointer*> pointer(const support::Context& ctx);
  support::Result<wayland::Toplevels*> toplevels(const support::Context& ctx);
  // The open windows, each with what sway's IPC adds (PID, rectangle) where $SWAYSOCK answers.
  struct Window;
  support::Result<std::vector<Window>> windows(const support::Context& ctx);

  std::unique_ptr<wayland::Compositor> compositor_;
  std::unique_ptr<wayland::VirtualKeyboard> keyboard_;
  std::unique_ptr<wayland::VirtualPointer> pointer_;
  std::unique_ptr<wayland::Screencopy> screencopy_;
  std::unique_ptr<wayland::Toplevels> toplevels_;
};

}  // namespace talvane::platform
