// The call guard of backend operations (the text of a fault it catches), and the defaults of the watches for a backend that cannot watch.
#include "talvane/app/backend.h"

#include <exception>

namespace talvane::app {

std::string currentFaultText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

support::Result<std::unique_ptr<changeWatch>> desktopBackend::WatchChanges(const support::Context& ctx,
                                                                           const changeWatchRequest&) {
  return recoverDesktopPanic<support::Result<std::unique_ptr<changeWatch>>>(
      ctx, "watch screen changes", [] { return support::Error::New("watching the screen is not available here"); });
}

support::Result<std::unique_ptr<windowWatch>> desktopBackend::WatchWindows(const support::Context& ctx,
                                                                           const windowQuery&) {
  return recoverDesktopPanic<support::Result<std::unique_ptr<windowWatch>>>(
      ctx, "watch windows", [] { return support::Error::New("watching windows is not available here"); });
}

}  // namespace talvane::app
