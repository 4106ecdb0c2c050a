// Window actions by process ID: activate, minimise, maximise, restore and close through the window manager.
#pragma once

#include <cstdint>
#include <string>

#include "support/error.h"

namespace talvane::x11 {

// Carries out `action` ("activate", "minimize", "maximize", "restore" or "close", matched
// exactly) on the first client-list window of process `pid`, over the process's kept input
// connection. The requests go to the window manager as EWMH and ICCCM client messages; none
// waits for the window manager to act, so one that does not answer cannot stall the call.
// Errors: "unsupported window action <quoted action>"; for "activate" a process without a
// window ("no window found for PID <pid>"); for every action a display that cannot be opened
// or a connection that breaks. The other actions on a process without a window do nothing
// and succeed.
support::Status controlWindow(int64_t pid, const std::string& action);

}  // namespace talvane::x11
