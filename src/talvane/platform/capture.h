// Capture's five modes, and the rectangle capture behind them: the X screen, or the desktop portal on Wayland.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/app/backend.h"
#include "talvane/image/image.h"

namespace talvane::x11 {
class ScreenSource;
}  // namespace talvane::x11

namespace talvane::platform {

// Where the modes get what they capture; each function returns its own errors.
struct CaptureSources {
  std::function<support::Result<std::vector<app::displayInfo>>()> displays;
  std::function<support::Result<app::windowInfo>()> activeWindow;
  std::function<support::Result<image::RgbaImage>(const app::rect& area, int64_t displayID)> rect;
  // Optional: the rectangle's pixels in place (see app::captureFrame::Rows), or null where only
  // `rect` can capture it.
  std::function<std::shared_ptr<const image::PixelRows>(const app::rect& area)> rows;
};

// The frames of `request` by its mode, matched exactly: "main" (the first main display),
// "display" (the display with the request's ID), "all" (every display in list order; the first
// failure ends the capture as "capture display <id>: <error>" and no frame is returned),
// "region" (the request's rectangle, display ID -1) and "active_window" (the window's bounds,
// display ID -1). Errors as each mode names them: "main display was not found", "display N was
// not found", "region width and height must be positive", "active window has no capturable
// bounds", "unsupported capture mode \"…\"", and the sources' own errors unchanged. A request
// for rows in place gets them from `rows` for every mode of one frame, where it has them.
support::Result<std::vector<app::captureFrame>> captureFrames(const app::captureRequest& request,
                                                              const CaptureSources& sources);

// Where the screen's pixels come from.
enum class PixelSource {
  kX,                 // the X root window
  kPortal,            // the desktop portal: a Wayland session (XDG_SESSION_TYPE exactly "wayland", or
                      // WAYLAND_DISPLAY without DISPLAY)
  kPortalForXWayland, // the desktop portal, because the X server is Xwayland and its root is black
};

// Whether this is a Wayland session with no X display to turn to: DISPLAY is empty and
// XDG_SESSION_TYPE (trimmed, lower-cased) is "wayland" or WAYLAND_DISPLAY is set.
bool waylandWithoutX();

// The rectangle capture of one Capture or PixelColor call. A rectangle without positive width
// and height fails with "capture bounds must have positive width and height". The source is
// chosen at the first use: on an X session the rectangle comes from `screen`; on a Wayland
// session, and on Xwayland, from one desktop portal screenshot, taken once and cut for every
// rectangle of the call. On Xwayland without a portal the capture fails and says why rather
// than return the black root window. The display ID does not change what is captured.
class RectCapture {
 public:
  RectCapture(const support::Context& ctx, x11::ScreenSource& screen);
  support::Result<image::RgbaImage> operator()(const app::rect& area, int64_t displayID);
  // The rectangle's pixels in place on an X session (ScreenSource::CaptureRows); null elsewhere.
  std::shared_ptr<const image::PixelRows> Rows(const app::rect& area);

  // The source this call reads from. Errors: the X server's, when asking whether it is Xwayland.
  support::Result<PixelSource> Source();
  // The portal's picture of the whole desktop, taken at the first call.
  support::Result<const image::RgbaImage*> PortalPicture();

 private:
  const support::Context& ctx_;
  x11::ScreenSource& screen_;
  std::optional<PixelSource> source_;
  std::optional<image::RgbaImage> portalImage_;
};

}  // namespace talvane::platform
