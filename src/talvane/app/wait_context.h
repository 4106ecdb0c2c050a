// The cancellable pause used by smooth pointer moves, key repetition and the wait tool.
#pragma once

#include <chrono>

#include "support/context.h"
#include "support/error.h"

namespace talvane::app {

// Waits `duration` unless `ctx` ends first, then returns its error ("context
// canceled" / "context deadline exceeded"). A duration of zero or less waits
// not at all and only reports whether the context has already ended.
support::Status waitContext(const support::Context& ctx, std::chrono::nanoseconds duration);

}  // namespace talvane::app
