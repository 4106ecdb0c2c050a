// The pointer position, read through the process's input connection.
#pragma once

#include "support/error.h"
#include "talvane/app/backend.h"

namespace talvane::x11 {

// The pointer's position on the root window of the default screen, through the input
// connection (SharedInput). Errors: the connection's (no display, a broken connection) and the
// server's.
support::Result<app::point> pointerPosition();

}  // namespace talvane::x11
