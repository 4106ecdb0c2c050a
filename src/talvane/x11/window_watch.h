// The window manager's client list, the active window and the clients' titles, watched through PropertyNotify on a connection of its own.
#pragma once

#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <unordered_set>

#include "support/context.h"
#include "support/error.h"
#include "talvane/x11/display.h"
#include "talvane/x11/ewmh_windows.h"

namespace talvane::x11 {

// Reads the desktop's windows afresh whenever what a window wait looks at may have changed: the
// root's _NET_CLIENT_LIST or _NET_ACTIVE_WINDOW, or a client window's _NET_WM_NAME, WM_NAME or
// _NET_WM_PID, or a top-level window mapped, unmapped, reparented or destroyed (for a window
// manager that keeps no client list). It asks the server for those events and sleeps until one
// comes, so nothing is polled and a quiet desktop costs nothing. One thread uses a watch at a time.
class WindowWatch {
 public:
  // Takes `conn`, interns the EWMH atoms and asks for property changes of the root window.
  static support::Result<std::unique_ptr<WindowWatch>> Start(Connection conn);

  // Calls `holds` with the windows as they are now, and again after every relevant change,
  // until it returns true (then true) or `deadline` passes (then false). Errors: the context's,
  // the connection's.
  support::Result<bool> Wait(const support::Context& ctx, support::Clock::time_point deadline,
                             const std::function<bool(const DesktopWindows&)>& holds);

 private:
  WindowWatch(Connection conn, std::unique_ptr<EwmhAtoms> atoms);
  // One reading of the windows, after asking for the property changes of every client not yet
  // watched; read again when new clients were found, so no title set meanwhile goes unseen.
  support::Result<DesktopWindows> read();
  // Whether an event may change what `holds` sees.
  bool relevant(const xcb_generic_event_t& event) const;

  Connection conn_;
  std::unique_ptr<EwmhAtoms> atoms_;
  std::unordered_set<xcb_window_t> watched_;  // clients whose property changes are asked for
};

}  // namespace talvane::x11
