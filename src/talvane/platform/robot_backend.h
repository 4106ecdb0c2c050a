// robotBackend: the desktopBackend of this program, named after its input layer "xrobot".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "talvane/app/backend.h"

namespace talvane::x11 {
class ScreenSource;
}  // namespace talvane::x11

namespace talvane::platform {

class RectCapture;
class MutterDesktop;
class WlrootsDesktop;

// The backend the process serves with. Keeps only its screen connection between calls (see
// ScreenSource, which is thread-safe; the capture's pixel buffer is kept by app::keepImageBuffer)
// and otherwise locks nothing: callers hold the session's action lock. An operation whose X side is not built yet applies the call guard and then
// fails with "<action> is not available in this build".
class robotBackend final : public app::desktopBackend {
 public:
  robotBackend();
  ~robotBackend() override;
  robotBackend(const robotBackend&) = delete;
  robotBackend& operator=(const robotBackend&) = delete;

  support::Result<app::windowInfo> ActiveWindow(const support::Context& ctx) override;
  support::Result<std::vector<app::captureFrame>> Capture(const support::Context& ctx,
                                                          const app::captureRequest& request) override;
  support::Status Click(const support::Context& ctx, const std::string& button, int64_t count) override;
  support::Result<std::string> ClipboardRead(const support::Context& ctx) override;
  support::Status ClipboardWrite(const support::Context& ctx, const std::string& text) override;
  support::Result<app::point> Cursor(const support::Context& ctx) override;
  support::Json::Object Diagnostics(const support::Context& ctx) override;
  support::Result<std::vector<app::displayInfo>> Displays(const support::Context& ctx) override;
  support::Status KeyPress(const support::Context& ctx, const std::string& key,
                           const std::vector<std::string>& modifiers) override;
  support::Status KeyToggle(const support::Context& ctx, const std::string& key,
                            const std::vector<std::string>& modifiers, bool down) override;
  support::Result<app::launchResult> Launch(const support::Context& ctx, const app::launchRequest& request) override;
  support::Status MouseButton(const support::Context& ctx, const std::string& button, bool down) override;
  support::Status Move(const support::Context& ctx, int64_t x, int64_t y) override;
  std::string Name() const override;
  std::string CursorSource(const support::Context& ctx) override;
  support::Status PasteText(const support::Context& ctx, const std::string& text) override;
  support::Result<support::Json::Object> Permissions(const support::Context& ctx, bool request) override;
  support::Result<std::string> PixelColor(const support::Context& ctx, int64_t x, int64_t y,
                                          int64_t displayID) override;
  support::Result<std::vector<app::processInfo>> Processes(const support::Context& ctx, const std::string& query,
                                                           int64_t limit, bool includePath) override;
  support::Status Scroll(const support::Context& ctx, int64_t x, int64_t y) override;
  support::Status TerminateProcess(const support::Context& ctx, int64_t pid) override;
  support::Status TypeText(const support::Context& ctx, const std::string& text, int64_t intervalMs) override;
  support::Status WindowAction(const support::Context& ctx, int64_t pid, const std::string& action) override;
  support::Result<std::vector<app::windowInfo>> Windows(const support::Context& ctx, const std::string& query,
                                                        int64_t limit) override;
  // What key_toggle and mouse_button left pressed, from the process's held-input record.
  support::Status ReleaseHeldInput(const support::Context& ctx) override;
  // On an X screen (not through the portal): one capture of the main display, encoded as PNG and
  // thrown away, so the kept connection, segment, pixel buffer and encoder buffers are in place
  // for the first screenshot. Once per process, when it succeeds.
  void Prepare(const support::Context& ctx, int64_t maxScreenshotPixels) override;
  // Each over an X connection of its own (see desktop_watches.h), opened here under the action
  // lock, so no two threads connect at once.
  support::Result<std::unique_ptr<app::changeWatch>> WatchChanges(const support::Context& ctx,
                                                                  const app::changeWatchRequest& request) override;
  support::Result<std::unique_ptr<app::windowWatch>> WatchWindows(const support::Context& ctx,
                                                                  const app::windowQuery& query) override;

 private:
  // Displays, with the portal's picture taken through `capture` on a Wayland session without X.
  support::Result<std::vector<app::displayInfo>> displays(const support::Context& ctx, RectCapture& capture);
  // The wlroots compositor this call drives, or nullptr when it goes to X (DISPLAY reaches an X
  // server that is not Xwayland) or to the portal-only path (no compositor offering the wlroots
  // input protocols). The connection is kept while WAYLAND_DISPLAY names the same compositor and
  // the connection holds.
  WlrootsDesktop* wlroots(const support::Context& ctx);
  // GNOME's Wayland session, or nullptr: WAYLAND_DISPLAY names a compositor without the wlroots
  // input protocols, X does not serve the call, and Mutter's RemoteDesktop is on the session bus.
  MutterDesktop* mutter(const support::Context& ctx);
  // The permission status, with what this session's backend makes true ("native_wayland_limited"
  // false where the compositor's input protocols are used, "session_backend").
  support::Json::Object permissionStatus(const support::Context& ctx, bool request);
  // "x11", "wlroots", "mutter" or "portal" (screenshots only, through the desktop portal).
  std::string sessionBackendName(bool wlroots, bool mutter, bool xwayland) const;
  // The clipboard write of ClipboardWrite and PasteText: wl-clipboard on a wlroots session, else
  // xclip or xsel.
  support::Status writeClipboardText(const support::Context& ctx, const std::string& text);

  // The screen connection and shared-memory segment that displays, captures and pixel reads
  // keep between calls (the layout itself is read afresh at every call).
  std::unique_ptr<x11::ScreenSource> screen_;
  std::atomic<bool> prepared_{false};
  std::unique_ptr<WlrootsDesktop> wlroots_;
  std::unique_ptr<MutterDesktop> mutter_;
};

// The one backend of the process.
std::shared_ptr<app::desktopBackend> NewRobotBackend();

}  // namespace talvane::platform
