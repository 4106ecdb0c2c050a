// Threads kept for the encoders' bands: an encode's work runs on its own thread and on kept helpers, with no thread started per encode.
#pragma once

#include <cstddef>
#include <functional>

namespace talvane::image {

// Up to this many threads in all work on one encode.
constexpr unsigned kMaxBandThreads = 8;

// Threads an encode should plan its bands for: the processor's cores, at most kMaxBandThreads.
unsigned BandThreads();

// Calls `work` on this thread and on up to `helpers` kept helper threads at once, and returns once
// every call has returned. `work` takes bands from a shared counter until none are left, so it
// does not matter how many helpers join: one that is busy with another encode, or a thread that
// cannot be started, leaves more bands to the others. Helpers start at first need and are kept
// for later encodes. Thread-safe; encodes at the same time share the helpers.
void RunOnBandWorkers(size_t helpers, const std::function<void()>& work);

}  // namespace talvane::image
