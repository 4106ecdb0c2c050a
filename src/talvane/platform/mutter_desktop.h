// The desktop operations on GNOME's Wayland session: input through Mutter's RemoteDesktop, the layout's key symbols from the compositor, monitors from the streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/app/backend.h"
#include "talvane/image/image.h"

namespace talvane::accessibility {
class AtspiClient;
}  // namespace talvane::accessibility

namespace talvane::gnome {
class MonitorFrames;
class RemoteDesktopSession;
}  // namespace talvane::gnome

namespace talvane::wayland {
class Compositor;
class LayoutKeymap;
}  // namespace talvane::wayland

namespace talvane::platform {

// The sentence that window actions on GNOME's Wayland session fail with.
inline constexpr const char* kGnomeWaylandWindowActionsText =
    "window actions are not available on GNOME on Wayland: Mutter takes no window requests from other programs";

// One GNOME session: the RemoteDesktop session (made at first use, made again when Mutter closed
// it), and a Wayland connection for the keyboard layout. Not thread-safe: callers hold the action lock.
class MutterDesktop {
 public:
  // nullptr when Mutter's RemoteDesktop has no owner on the session bus.
  static std::unique_ptr<MutterDesktop> Open(const std::string& socket);
  ~MutterDesktop();
  MutterDesktop(const MutterDesktop&) = delete;
  MutterDesktop& operator=(const MutterDesktop&) = delete;

  // Whether this desktop still serves WAYLAND_DISPLAY `socket`.
  bool Serves(const std::string& socket) const { return socket == socket_; }
  // The RemoteDesktop session's object path while one is open, else empty.
  std::string SessionPath() const;

  support::Result<std::vector<app::displayInfo>> Displays(const support::Context& ctx, const std::string& backendName);
  support::Result<app::point> Cursor() const;
  // The desktop's pixels under `area` from the monitors' screen cast streams (their frames kept
  // between calls); opaque black where no monitor is. Errors: the streams' (callers fall back to
  // the desktop portal).
  support::Result<image::RgbaImage> CaptureRect(const support::Context& ctx, const app::rect& area);
  // Whether the streams give frames: connects them at first use; a failure is kept for the
  // session's lifetime, so later screenshots go to the portal without waiting again.
  bool StreamCapture(const support::Context& ctx);
  support::Result<std::string> PixelColor(const support::Context& ctx, int64_t x, int64_t y);

  support::Status Move(const support::Context& ctx, int64_t x, int64_t y);
  support::Status MouseButton(const support::Context& ctx, const std::string& button, bool down);
  support::Status Click(const support::Context& ctx, const std::string& button, int64_t count);
  support::Status Scroll(const support::Context& ctx, int64_t x, int64_t y);
  // Types `text` as key symbols of the active layout. A text with a character the layout cannot
  // produce is refused whole before any key is sent, naming the first such character.
  support::Status TypeText(const support::Context& ctx, const std::string& text, int64_t intervalMs);
  support::Status KeyPress(const support::Context& ctx, const std::string& key,
                           const std::vector<std::string>& modifiers);
  support::Status KeyToggle(const support::Context& ctx, const std::string& key,
                            const std::vector<std::string>& modifiers, bool down);
  // Releases what key_toggle and mouse_button hold, then closes the RemoteDesktop session (the end
  // of a plugin session: unload, end of input, a signal); the next input call opens a new one.
  support::Status EndSession(const support::Context& ctx);

  // The windows, from the accessibility tree: each application's frames with its process, the
  // title and whether it is active; no bounds (a Wayland application does not know where it is
  // on the screen). Windows of programs without accessibility (terminals such as foot, X
  // programs) are not seen. Errors: the accessibility bus cannot be reached.
  support::Result<std::vector<app::windowInfo>> Windows(const support::Context& ctx, const std::string& query,
                                                        int64_t limit);
  support::Result<app::windowInfo> ActiveWindow(const support::Context& ctx);

 private:
  explicit MutterDesktop(std::string socket);
  support::Result<gnome::RemoteDesktopSession*> session(const support::Context& ctx);
  support::Result<wayland::LayoutKeymap*> layout(const support::Context& ctx);
  // The frames of each stream, in the streams' order, connected at first use.
  support::Result<std::vector<gnome::MonitorFrames*>> frames(const support::Context& ctx);
  // Presses (or releases, in the same order) the modifiers and then the key, each checked against
  // the layout first. Keys go by key code, as a user's keyboard sends them, so modifiers combine
  // with them as with a user's; a symbol no key has on its first level goes by key symbol.
  support::Status keyStroke(const support::Context& ctx, const std::string& key,
                            const std::vector<std::string>& modifiers, bool press, bool release);

  std::string socket_;
  // The frames the accessibility tree shows, in its order.
  support::Result<std::vector<app::windowInfo>> frames(const support::Context& ctx, const std::string& query);

  std::unique_ptr<accessibility::AtspiClient> atspi_;
  std::unique_ptr<gnome::RemoteDesktopSession> session_;
  std::vector<std::unique_ptr<gnome::MonitorFrames>> frames_;  // of session_'s streams
  std::optional<support::Error> framesFailure_;                // of this session's streams
  // When input was last sent: a capture after it waits briefly for a frame drawn after it.
  std::optional<std::chrono::steady_clock::time_point> lastInput_;
  std::unique_ptr<wayland::Compositor> compositor_;
  std::unique_ptr<wayland::LayoutKeymap> layout_;
  // A key as it is sent: by its evdev code, or by key symbol where no key has it on level 1.
  struct SentKey {
    uint32_t value = 0;
    bool keycode = false;
    bool operator==(const SentKey&) const = default;
  };
  support::Status sendKey(const support::Context& ctx, SentKey key, bool down);
  // Returns once Mutter has applied every input event sent before (see the definition).
  support::Status flushInput(const support::Context& ctx);
  bool unflushedInput_ = false;  // input was sent since the last flush
  std::vector<SentKey> heldKeys_;       // pressed by key_toggle, in press order
  std::vector<int32_t> heldButtons_;    // pressed by mouse_button, in press order
  std::optional<std::pair<int64_t, int64_t>> last_;  // where the pointer was moved last
};

}  // namespace talvane::platform
