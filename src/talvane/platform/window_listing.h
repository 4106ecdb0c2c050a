// The Windows and ActiveWindow operations: the process list joined with the window lookups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/app/backend.h"

namespace talvane::platform {

// Top-level windows, one per process (its first window in the client list), walked in
// ascending PID order: windows without a title and without a positive area are left out, a
// non-empty query (trimmed, lower-cased) must be part of the lower-cased title or process
// name, and the walk stops once `limit` windows are found (at least one is kept). Sorted
// active first, then by lower-cased title. Checks `ctx` at every process. The window lookups
// go over the kept lookup connection (LookupConnection). Errors: the process list's, the
// display's, or the context's.
support::Result<std::vector<app::windowInfo>> listWindows(const support::Context& ctx, const std::string& query,
                                                          int64_t limit);

// The active window's process: its name, the bounds of the process's first client window
// and the active window's own title. "active window PID is unavailable" when no window is
// active or it carries no PID.
support::Result<app::windowInfo> readActiveWindow();

}  // namespace talvane::platform
