// The cancellable pause used by smooth pointer moves, key repetition and the wait tool.
#include "talvane/app/wait_context.h"

namespace talvane::app {

support::Status waitContext(const support::Context& ctx, std::chrono::nanoseconds duration) {
  return support::SleepFor(ctx, std::chrono::duration_cast<support::Clock::duration>(duration));
}

}  // namespace talvane::app
