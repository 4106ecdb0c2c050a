// GNOME's input and screen streams: a session of Mutter's RemoteDesktop with a ScreenCast session tied to it, over the session D-Bus (sd-bus).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"

struct sd_bus;

namespace talvane::gnome {

inline constexpr const char* kRemoteDesktopService = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kScreenCastService = "org.gnome.Mutter.ScreenCast";

// How long one call to Mutter may take before it gives up (unless the context ends sooner).
inline constexpr std::chrono::seconds kMutterTimeout{5};

// One monitor stream of the session: where the monitor lies in the desktop, in logical pixels
// (the plane absolute motion is given in, relative to the stream), and its PipeWire node.
struct MonitorStream {
  std::string connector;    // "Meta-0", "DP-1"
  std::string objectPath;   // the ScreenCast stream object, which absolute motion names
  int32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t pipewireNode = 0;  // 0 until Mutter announces it
};

// Whether Mutter's RemoteDesktop service has an owner on the session bus. False without a bus.
bool remoteDesktopAvailable();

// A RemoteDesktop session and its ScreenCast session with one stream per monitor, started, on a
// bus connection of its own: Mutter ties a session to the connection that made it and closes it
// when that connection goes, so the session lives exactly as long as this object and the
// process. Not thread-safe: callers hold the action lock. Every call is bounded by the context
// and kMutterTimeout. A session Mutter closed (or whose bus broke) stays broken: callers open a
// new one.
class RemoteDesktopSession {
 public:
  // Errors: no session bus; "GNOME remote desktop: <step>: <D-Bus error>"; no monitor to record.
  static support::Result<std::unique_ptr<RemoteDesktopSession>> Open(const support::Context& ctx);
  // Stops the session (Mutter releases what its devices hold) and closes the connection.
  ~RemoteDesktopSession();
  RemoteDesktopSession(const RemoteDesktopSession&) = delete;
  RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

  // The broken session's error, if it broke.
  support::Status Broken() const;
  const std::vector<MonitorStream>& Streams() const { return streams_; }
  // The RemoteDesktop session's object path ("/org/gnome/Mutter/RemoteDesktop/Session/u1").
  const std::string& SessionPath() const { return sessionPath_; }

  // Absolute motion to (x, y) of the desktop, relative to the stream of the monitor holding it.
  // Errors: "point x,y is outside every monitor".
  support::Status MoveTo(const support::Context& ctx, double x, double y);
  // A Linux button code (BTN_LEFT...).
  support::Status Button(const support::Context& ctx, int32_t button, bool down);
  // Wheel steps on one axis (0 vertical, 1 horizontal), positive down or right.
  support::Status AxisDiscrete(const support::Context& ctx, uint32_t axis, int32_t steps);
  // An XKB key symbol; Mutter finds its key (and level) on the active layout.
  support::Status Keysym(const support::Context& ctx, uint32_t keysym, bool down);
  // An evdev key code.
  support::Status Keycode(const support::Context& ctx, uint32_t keycode, bool down);
  // The session's CapsLockState property.
  support::Result<bool> CapsLock(const support::Context& ctx);
  // Waits for Mutter's PipeWireStreamAdded of every stream; the node IDs are then in Streams().
  support::Status WaitForPipeWireNodes(const support::Context& ctx);

  // Dispatches the signals that arrived (Closed, PipeWireStreamAdded) without waiting.
  void ProcessPending();

  // Called from the signal callbacks.
  void OnClosed();
  void OnStreamAdded(const std::string& streamPath, uint32_t node);

 private:
  RemoteDesktopSession() = default;
  support::Status call(const support::Context& ctx, const char* service, const std::string& path,
                       const char* interface, const char* method, const char* types, ...);
  support::Status open(const support::Context& ctx);

  sd_bus* bus_ = nullptr;
  std::string sessionPath_;
  std::string screenCastPath_;
  std::vector<MonitorStream> streams_;
  std::optional<support::Error> broken_;
  bool started_ = false;
};

}  // namespace talvane::gnome
