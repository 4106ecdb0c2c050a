// One client connection to a Wayland compositor: its globals, its outputs, and bounded waits for its answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_shm;
struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_screencopy_manager_v1;

namespace talvane::wayland {

// How long one exchange with the compositor may take before the call gives up.
inline constexpr std::chrono::seconds kCompositorTimeout{5};

// The protocol names a missing global is reported by.
inline constexpr const char* kVirtualKeyboardProtocol = "zwp_virtual_keyboard_manager_v1";
inline constexpr const char* kVirtualPointerProtocol = "zwlr_virtual_pointer_manager_v1";
inline constexpr const char* kScreencopyProtocol = "zwlr_screencopy_manager_v1";
inline constexpr const char* kForeignToplevelProtocol = "zwlr_foreign_toplevel_manager_v1";

// One output as the compositor describes it. The logical rectangle is where it lies in the
// output layout (the plane pointer motion and window positions use); the mode is its size in
// buffer pixels, which screencopy delivers.
struct Output {
  uint32_t globalName = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdgOutput = nullptr;
  std::string name;  // "HEADLESS-1", "DP-2"; empty when the compositor names none
  int32_t x = 0, y = 0, width = 0, height = 0;  // logical
  int32_t modeWidth = 0, modeHeight = 0;
  int32_t scale = 1;
  int32_t transform = 0;
  bool hasLogical = false;
};

// The connection. Not thread-safe: callers hold the session's action lock. Every wait for the
// compositor is bounded by the context and kCompositorTimeout, and a connection that broke (the
// compositor went away, or sent a protocol error) stays broken: callers open a new one.
class Compositor {
 public:
  // Connects to `socket` (a WAYLAND_DISPLAY value: a name under XDG_RUNTIME_DIR or an absolute
  // path), reads the globals and the outputs. Errors: "cannot connect to Wayland display \"…\"",
  // and the waits' errors.
  static support::Result<std::unique_ptr<Compositor>> Connect(const support::Context& ctx, const std::string& socket);
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // Sends what is queued and waits until the compositor has handled it and every event it sent
  // back before that has been dispatched.
  support::Status Roundtrip(const support::Context& ctx);
  // Dispatches events until `done()` is true; the same bound as Roundtrip.
  support::Status DispatchUntil(const support::Context& ctx, const std::function<bool()>& done);
  // Sends what is queued without waiting for an answer.
  support::Status Flush(const support::Context& ctx);
  // The broken connection's error, if it broke.
  support::Status Broken() const;

  wl_display* Display() const { return display_; }
  wl_seat* Seat() const { return seat_; }
  wl_shm* Shm() const { return shm_; }
  zwp_virtual_keyboard_manager_v1* VirtualKeyboardManager() const { return virtualKeyboards_; }
  zwlr_virtual_pointer_manager_v1* VirtualPointerManager() const { return virtualPointers_; }
  zwlr_screencopy_manager_v1* ScreencopyManager() const { return screencopy_; }
  // A new binding of the foreign toplevel manager, or nullptr when the compositor offers none. The
  // caller adds its listener before the next dispatch (the list arrives right after the bind) and
  // owns the object.
  zwlr_foreign_toplevel_manager_v1* BindToplevelManager();
  const std::string& SocketName() const { return socket_; }
  // Whether the seat has a keyboard now (its capabilities, kept up to date by the events).
  bool SeatHasKeyboard() const { return (seatCapabilities_ & 2u) != 0; }
  void SetSeatCapabilities(uint32_t capabilities) { seatCapabilities_ = capabilities; }

  // The outputs in the order the compositor announced them.
  const std::vector<std::unique_ptr<Output>>& Outputs() const { return outputs_; }
  // The protocols this client uses that the compositor does not offer, in a fixed order.
  std::vector<std::string> MissingProtocols() const;

  // Called from the listeners.
  void AddGlobal(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  void RemoveGlobal(uint32_t name);

 private:
  Compositor() = default;
  void watchOutput(Output& output);

  std::string socket_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  uint32_t seatCapabilities_ = 0;
  wl_shm* shm_ = nullptr;
  zxdg_output_manager_v1* xdgOutputs_ = nullptr;
  zwp_virtual_keyboard_manager_v1* virtualKeyboards_ = nullptr;
  zwlr_virtual_pointer_manager_v1* virtualPointers_ = nullptr;
  uint32_t toplevelsName_ = 0;  // the global's name; bound by BindToplevelManager
  uint32_t toplevelsVersion_ = 0;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
};

// The milliseconds timestamp input events carry (CLOCK_MONOTONIC, wrapping as the protocol's).
uint32_t eventTime();

}  // namespace talvane::wayland
