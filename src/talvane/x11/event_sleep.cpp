// The sleep of a watch connection between its events.
#include "talvane/x11/event_sleep.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace talvane::x11 {
namespace {

// The milliseconds poll should sleep until `until`, rounded up so it never wakes early, and at
// most a minute (the caller's loop looks again then).
int millisecondsUntil(support::Clock::time_point until) {
  const auto left = until - support::Clock::now();
  if (left <= support::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 60000));
}

}  // namespace

support::Status sleepForEvents(xcb_connection_t* conn, const support::CancelWake& wake,
                               support::Clock::time_point until, std::string_view what) {
  pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
  const int count = wake.Fd() >= 0 ? 2 : 1;
  const int timeout = count == 2 ? millisecondsUntil(until) : std::min(millisecondsUntil(until), 1000);
  if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR) {
    return support::Error::New(std::string(what) + ": poll failed: " + std::strerror(errno));
  }
  return {};
}

}  // namespace talvane::x11
