// Window actions by process ID: activate, minimise, maximise, restore and close through the window manager, each checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/context.h"
#include "support/error.h"

namespace talvane::x11 {

// How long an action waits for the window manager to carry it out. The wait ends as soon as
// the window shows the asked-for state, so only an action that is not carried out waits this
// long.
inline constexpr std::chrono::milliseconds kWindowActionWait{1000};

// Carries out `action` ("activate", "minimize", "maximize", "restore" or "close", matched
// exactly) on the first client-list window of process `pid`, over the process's kept input
// connection, and succeeds only once the window shows the result from the window manager's
// side: active (_NET_ACTIVE_WINDOW, else the input focus), iconic (WM_STATE or
// _NET_WM_STATE_HIDDEN), maximised both ways, neither iconic nor maximised, or gone. Restore
// brings a minimised window back by mapping it and asking for its activation, as pagers do
// (window managers that keep minimised windows mapped, like mutter, ignore the map alone).
// A state the window already has succeeds without a request.
// Errors: "unsupported window action <quoted action>"; a process without a window, or no such
// process ("no window found for PID <pid>"), for every action; "<action>: <window manager> does not ..." at once
// when _NET_SUPPORTED or the window's _NET_WM_ALLOWED_ACTIONS rule the action out or no window
// manager runs; "<action>: <window manager> left the window of PID <pid> <state> after <wait>"
// when it did not act within kWindowActionWait; the context's error when it ends first; a
// display that cannot be opened or a connection that breaks.
support::Status controlWindow(const support::Context& ctx, int64_t pid, const std::string& action);

}  // namespace talvane::x11
