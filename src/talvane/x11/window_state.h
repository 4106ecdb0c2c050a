// What the window manager says it is and can do, a client window's state as it shows it, and waiting for a state.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/x11/display.h"

namespace talvane::x11 {

// The window manager as it announces itself on the root window.
struct WindowManager {
  bool running = false;                // _NET_SUPPORTING_WM_CHECK names a window that still exists
  std::string name;                    // that window's _NET_WM_NAME (else WM_NAME); may be empty
  std::vector<xcb_atom_t> supported;   // _NET_SUPPORTED

  bool Supports(xcb_atom_t atom) const;
  // How messages name it: window manager "i3", "the window manager" when it gives no name, or
  // "no window manager" when none runs.
  std::string Label() const;
};

// Reads _NET_SUPPORTING_WM_CHECK, the check window's name and _NET_SUPPORTED. Errors: the
// connection's.
support::Result<WindowManager> readWindowManager(Connection& conn, const xcb_ewmh_connection_t& atoms);

// A client window as the window manager shows it.
struct ClientState {
  bool exists = false;    // false once the window is destroyed
  bool viewable = false;  // mapped, with every ancestor mapped
  uint32_t wmState = 0;   // WM_STATE: 0 withdrawn (or none), 1 normal, 3 iconic
  bool hidden = false;    // _NET_WM_STATE_HIDDEN
  bool maximizedVert = false;
  bool maximizedHorz = false;
  bool active = false;    // _NET_ACTIVE_WINDOW names it, or (without one) the input focus is in its frame

  bool Iconic() const { return wmState == 3 || hidden; }
  bool Maximized() const { return maximizedVert && maximizedHorz; }
  bool Closed() const { return !exists || (!viewable && wmState == 0); }
  // "normal", "minimised", "maximised", "closed" and the like, for messages.
  std::string Describe() const;
};

// Reads the window's state in one round trip (two when the active window has to be found
// through the input focus). Errors: the connection's.
support::Result<ClientState> readClientState(Connection& conn, const xcb_ewmh_connection_t& atoms,
                                             xcb_window_t window);

// The top-level ancestor of `window` (the child of the root that holds it: the window
// manager's frame, or the window itself when it is not reparented); the window itself when the
// tree cannot be read. At most a few round trips.
xcb_window_t topLevelOf(Connection& conn, xcb_window_t window);

// Watches `window` and the root window for property, structure and focus changes, and reads
// the window's state after each (and every 50 ms besides) until `reached` holds or `limit`
// passes. Returns the last state read and whether it was reached. Stops early with the
// context's error. The window must be watched (watchWindow) before the request is sent.
struct StateWait {
  ClientState state;
  bool reached = false;
};
support::Result<StateWait> awaitClientState(const support::Context& ctx, Connection& conn,
                                            const xcb_ewmh_connection_t& atoms, xcb_window_t window,
                                            std::chrono::milliseconds limit,
                                            const std::function<bool(const ClientState&)>& reached);

// Starts watching `window` and the root before a request is sent, so no change is missed.
void watchWindow(Connection& conn, xcb_window_t window);
// Takes the watch off again and drops the events it brought, so the connection carries
// nothing over to its next user.
void unwatchWindow(Connection& conn, xcb_window_t window);

}  // namespace talvane::x11
