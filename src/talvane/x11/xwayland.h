// Recognises Xwayland, the X server of Wayland sessions, whose root window shows none of the desktop.
#pragma once

#include "talvane/x11/display.h"

namespace talvane::x11 {

// Whether the server behind `conn` is Xwayland: it offers the XWAYLAND extension (Xwayland
// 23.1 on) or names its RandR outputs XWAYLAND<n> (every Xwayland). A rootless Xwayland draws
// nothing into its root window, so reading it gives black, whatever the screen shows. False
// when neither can be read.
bool isXWayland(Connection& conn);

}  // namespace talvane::x11
