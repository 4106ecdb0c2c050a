// SIGTERM and SIGINT turned into an ordinary call on a thread of its own; the handler only writes to a pipe.
#pragma once

#include <functional>

#include "support/error.h"

namespace talvane::linuxos {

// Installs handlers for SIGTERM and SIGINT that do nothing but write the signal's number to a
// pipe, and starts a thread that waits on that pipe and calls `onSignal(signo)` once, on that
// thread, for the first signal to arrive. The work (taking locks, talking to the X server, ending
// the process) thus never runs inside a handler. `onSignal` is meant to end the process; a signal
// arriving after the first is noted and ignored. Call once, early in main. Programs the process
// starts get the default dispositions back when they execute.
support::Status watchTerminationSignals(std::function<void(int signo)> onSignal);

}  // namespace talvane::linuxos
