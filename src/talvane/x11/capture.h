// Capture's five modes, and the rectangle capture behind them: the X screen, or the desktop portal on Wayland.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/backend.h"
#include "talvane/image/image.h"

namespace talvane::x11 {

class screenSource;

// Where the modes get what they capture; each function returns its own errors.
struct captureSources {
  std::function<support::Result<std::vector<app::displayInfo>>()> displays;
  std::function<support::Result<app::windowInfo>()> activeWindow;
  std::function<support::Result<image::RgbaImage>(const app::rect& area, int64_t displayID)> rect;
};

// The frames of `request` by its mode, matched exactly: "main" (the first main display),
// "display" (the display with the request's ID), "all" (every display in list order; the first
// failure ends the capture as "capture display <id>: <error>" and no frame is returned),
// "region" (the request's rectangle, display ID -1) and "active_window" (the window's bounds,
// display ID -1). Errors as each mode names them: "main display was not found", "display N was
// not found", "region width and height must be positive", "active window has no capturable
// bounds", "unsupported capture mode \"…\"", and the sources' own errors unchanged.
support::Result<std::vector<app::captureFrame>> captureFrames(const app::captureRequest& request,
                                                              const captureSources& sources);

// The rectangle capture of one Capture call. A rectangle without positive width and height
// fails with "capture bounds must have positive width and height". On an X session (unless
// XDG_SESSION_TYPE is exactly "wayland", read when the object is made) the rectangle comes
// from `screen`; on a Wayland session from one desktop portal screenshot, taken at the first
// rectangle and cut for every rectangle of the call. The display ID does not change what is
// captured.
class rectCapture {
 public:
  rectCapture(const support::Context& ctx, screenSource& screen);
  support::Result<image::RgbaImage> operator()(const app::rect& area, int64_t displayID);

 private:
  const support::Context& ctx_;
  screenSource& screen_;
  const bool wayland_;
  std::optional<image::RgbaImage> portalImage_;
};

}  // namespace talvane::x11
