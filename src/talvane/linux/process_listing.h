// The Processes operation: the process list filtered by name, cut at the limit, sorted by case-folded name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/app/backend.h"

namespace talvane::linuxos {

// Processes in ascending PID order whose lower-cased name contains the trimmed, lower-cased
// query, up to `limit` (at least one), with executable paths when asked; sorted by
// lower-cased name, names equal ignoring case by PID. Checks `ctx` at every process.
support::Result<std::vector<app::processInfo>> listProcesses(const support::Context& ctx, const std::string& query,
                                                             int64_t limit, bool includePath);

}  // namespace talvane::linuxos
