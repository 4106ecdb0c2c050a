// The sleep of a watch connection between its events: until the server sends something, the call is cancelled or a deadline passes.
#pragma once

#include <xcb/xcb.h>

#include <string_view>

#include "support/context.h"
#include "support/error.h"
#include "support/subprocess.h"

namespace talvane::x11 {

// Sleeps until `conn` has something to read, `wake` fires (the call's context ended) or `until`
// passes; whichever it was, the caller looks again. Without a wake descriptor (no eventfd) the
// sleep lasts at most a second, so a cancellation is still noticed. `what` names the wait in the
// error of a failed poll.
support::Status sleepForEvents(xcb_connection_t* conn, const support::CancelWake& wake,
                               support::Clock::time_point until, std::string_view what);

}  // namespace talvane::x11
