// Capture's five modes, and the rectangle capture behind them: the X screen, or the desktop portal on Wayland.
#include "talvane/platform/capture.h"

#include <string>

#include "support/environment.h"
#include "support/json.h"
#include "talvane/app/capture_image.h"
#include "talvane/app/text.h"
#include "talvane/wayland/portal_capture.h"
#include "talvane/x11/screen_source.h"

namespace talvane::platform {
namespace {

using Frames = std::vector<app::captureFrame>;

// Rows in place are tried only when the request asks for them and a rows source exists. A null
// from `rows` falls through to `rect`, so asking for rows never fails for want of them.
support::Result<Frames> oneFrame(const app::captureRequest& request, const CaptureSources& sources,
                                 int64_t displayID, const app::rect& bounds) {
  if (request.RowsInPlace && sources.rows) {
    if (auto rows = sources.rows(bounds)) {
      Frames out(1);
      out[0].DisplayID = displayID;
      out[0].Bounds = bounds;
      out[0].Rows = std::move(rows);
      return out;
    }
  }
  auto image = sources.rect(bounds, displayID);
  if (!image.ok()) return image.error();
  Frames out(1);
  out[0].DisplayID = displayID;
  out[0].Bounds = bounds;
  out[0].Image = std::move(*image);
  return out;
}

}  // namespace

support::Result<Frames> captureFrames(const app::captureRequest& request, const CaptureSources& sources) {
  const std::string& mode = request.Mode;
  // All three display modes read the display list first. "all" always captures with `rect`,
  // whatever RowsInPlace says.
  if (mode == "main" || mode == "display" || mode == "all") {
    auto displays = sources.displays();
    if (!displays.ok()) return displays.error();
    if (mode == "all") {
      Frames out;
      for (const app::displayInfo& d : *displays) {
        auto image = sources.rect(d.Bounds, d.ID);
        // The first failing display ends the capture, and the frames already taken are dropped.
        if (!image.ok()) return image.error().Wrap("capture display " + std::to_string(d.ID));
        out.push_back({d.ID, d.Bounds, std::move(*image)});
      }
      return out;
    }
    for (const app::displayInfo& d : *displays) {
      // The first display in list order that matches wins. For "main" that is the first one
      // flagged Main; for "display" it is the first whose ID equals the request's.
      if (mode == "main" ? d.Main : d.ID == request.DisplayID) return oneFrame(request, sources, d.ID, d.Bounds);
    }
    if (mode == "main") return support::Error::New("main display was not found");
    return support::Error::New("display " + std::to_string(request.DisplayID) + " was not found");
  }
  if (mode == "region") {
    // This is checked before any source is called, so a zero-sized region never reaches `rect`.
    if (request.Region.Width <= 0 || request.Region.Height <= 0) {
      return support::Error::New("region width and height must be positive");
    }
    return oneFrame(request, sources, -1, request.Region);
  }
  if (mode == "active_window") {
    auto window = sources.activeWindow();
    if (!window.ok()) return window.error();
    if (window->Bounds.Width < 1 || window->Bounds.Height < 1) {
      return support::Error::New("active window has no capturable bounds");
    }
    return oneFrame(request, sources, -1, window->Bounds);
  }
  return support::Error::New("unsupported capture mode " + support::QuoteText(mode));
}

// A non-empty DISPLAY always means false, even when XDG_SESSION_TYPE says wayland.
bool waylandWithoutX() {
  if (!support::environmentValue("DISPLAY").empty()) return false;
  return app::lowerASCII(app::trimSpace(support::environmentValue("XDG_SESSION_TYPE"))) == "wayland" ||
         !support::environmentValue("WAYLAND_DISPLAY").empty();
}

RectCapture::RectCapture(const support::Context& ctx, x11::ScreenSource& screen) : ctx_(ctx), screen_(screen) {}

// A chosen source is kept for the rest of the call. An error from the Xwayland query is not
// stored, so the next call asks the X server again.
support::Result<PixelSource> RectCapture::Source() {
  if (source_) return *source_;
  // The untrimmed exact match picks the portal even when DISPLAY is set. waylandWithoutX covers
  // the trimmed, lower-cased forms and WAYLAND_DISPLAY, but only without DISPLAY.
  if (support::environmentValue("XDG_SESSION_TYPE") == "wayland" || waylandWithoutX()) {
    source_ = PixelSource::kPortal;
    return *source_;
  }
  auto xwayland = screen_.XWayland();
  if (!xwayland.ok()) return xwayland.error();
  source_ = *xwayland ? PixelSource::kPortalForXWayland : PixelSource::kX;
  return *source_;
}

// The screenshot is taken once and reused for every rectangle. A failed one is not stored, so a
// later call tries the portal again.
support::Result<const image::RgbaImage*> RectCapture::PortalPicture() {
  if (!portalImage_) {
    auto shot = wayland::portalScreenshot(ctx_);
    if (!shot.ok()) {
      // The longer Xwayland message appears only when Source has already chosen
      // kPortalForXWayland. The direct portal path returns the portal's error as it is.
      if (source_ == PixelSource::kPortalForXWayland) {
        return support::Error::Wrapping(
            "the X server is XWayland, whose root window shows none of the desktop, and the desktop portal could "
            "not take the screenshot instead: " + shot.error().Message(),
            shot.error());
      }
      return shot.error();
    }
    portalImage_ = std::move(*shot);
  }
  return &*portalImage_;
}

std::shared_ptr<const image::PixelRows> RectCapture::Rows(const app::rect& area) {
  auto source = Source();
  // A failure to choose the source also yields null here. `rect` then reports that error itself.
  if (!source.ok() || *source != PixelSource::kX) return nullptr;
  return screen_.CaptureRows(area);
}

support::Result<image::RgbaImage> RectCapture::operator()(const app::rect& area, int64_t) {
  if (area.Width <= 0 || area.Height <= 0) {
    return support::Error::New("capture bounds must have positive width and height");
  }
  auto source = Source();
  if (!source.ok()) return source.error();
  if (*source == PixelSource::kX) return screen_.Capture(area);
  auto picture = PortalPicture();
  if (!picture.ok()) return picture.error();
  // The rectangle is cut out of the whole-desktop picture, so every rectangle of one call comes
  // from the same moment.
  return app::cropImage(**picture, area);
}

}  // namespace talvane::platform
