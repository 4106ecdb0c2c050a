// The watches behind wait_for_change and wait_for_window: the X side's damage and window watches and the wlroots window watch, in desktop coordinates and windowInfo records.
#pragma once

#include <memory>
#include <string>

#include "support/context.h"
#include "support/error.h"
#include "talvane/app/backend.h"

namespace talvane::platform {

// A change watch over a new X connection of its own: the displays read on it, the request's
// areas resolved against them (app::watchedAreas), and a damage watch on the root. The report's
// regions are in desktop coordinates (measured from the first screen's origin, as the displays
// are). Errors: a native Wayland session, where no X server sees the screen, and Xwayland,
// whose root window shows none of it, are refused and named; the display's; the areas'.
support::Result<std::unique_ptr<app::changeWatch>> watchChanges(const app::changeWatchRequest& request,
                                                                const std::string& backendName);

// A window watch over a new X connection of its own. A window matches when its title (trimmed)
// contains the query's title ignoring letter case and, when the query names a PID, its
// _NET_WM_PID is that PID; it is reported as list_windows reports a window (process name from
// the process table, title, frame-grown bounds, whether it is the active one). Errors: a native
// Wayland session, named; the display's.
support::Result<std::unique_ptr<app::windowWatch>> watchWindows(const app::windowQuery& query);

// The same on a wlroots compositor: a connection of its own to `socket`, whose foreign-toplevel
// events wake the wait; each window is matched the same way (its PID from sway's IPC where
// $SWAYSOCK answers, else none) and reported as list_windows reports it there. Errors: the
// connection's, a compositor without the foreign-toplevel protocol.
support::Result<std::unique_ptr<app::windowWatch>> watchWlrootsWindows(const support::Context& ctx,
                                                                       const std::string& socket,
                                                                       const app::windowQuery& query);

}  // namespace talvane::platform
