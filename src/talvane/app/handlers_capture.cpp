// The screenshot and pixel_color tools: capture, check against the pixel limit, save as PNG or JPEG, read one pixel.
#include <algorithm>
#include <cstdint>
#include <string>

#include "talvane/app/arguments.h"
#include "talvane/app/backend.h"
#include "talvane/app/capture_image.h"
#include "talvane/app/computer_application.h"
#include "talvane/app/computer_session.h"
#include "talvane/app/output_paths.h"
#include "talvane/app/save_image.h"

namespace talvane::app {
namespace {

// width x height, saturated at INT64_MAX: absurd sizes must still fail the limit, not wrap around it.
int64_t pixelCount(int64_t width, int64_t height) {
  int64_t pixels = 0;
  return __builtin_mul_overflow(width, height, &pixels) ? INT64_MAX : pixels;
}

// A frame's pixel size, from its image or its rows in place; 0x0 when it has neither.
rect frameSize(const captureFrame& frame) {
  if (frame.Image) return {0, 0, frame.Image->width, frame.Image->height};
  if (frame.Rows) return {0, 0, frame.Rows->width, frame.Rows->height};
  return {};
}

support::Error pixelLimitError(int64_t total, int64_t limit) {
  return support::Error::New("screenshot contains " + std::to_string(total) + " pixels, exceeding configured limit " +
                             std::to_string(limit));
}

}  // namespace

pluginsdk::ExecuteResult computerApplication::screenshot(const support::Context& ctx,
                                                         const support::Json::Object& args) {
  return withSession(ctx, Access::kRead, "screenshot", [&](computerSession& s) -> support::Result<support::Json> {
    const std::string mode = lowerASCII(stringValue(args, "mode", "main"));
    captureRequest request;
    request.Mode = mode;
    request.DisplayID = intValue(args, "display_id", 0);
    request.Region = rect{intValue(args, "x", 0), intValue(args, "y", 0), intValue(args, "width", 0),
                          intValue(args, "height", 0)};
    if (mode == "region" && (request.Region.Width <= 0 || request.Region.Height <= 0)) {
      return support::Error::New("width and height are required and must be positive for region screenshots");
    }
    // A region's size is known before anything is captured: one over the limit is refused
    // before the backend is asked for its pixels (a 100000 x 100000 region would need 40 GB).
    if (mode == "region") {
      const int64_t pixels = pixelCount(request.Region.Width, request.Region.Height);
      if (pixels > s.maxScreenshotPixels) return pixelLimitError(pixels, s.maxScreenshotPixels);
    }

    // A read-only session writes nothing outside its output directory: a path that leads
    // elsewhere (../x/.bashrc, an absolute one, a link out of it) is refused before capturing.
    if (s.readOnly) {
      const std::string requested = stringValue(args, "path", "");
      auto planned = resolveOutputPath(s.outputDir, requested, "desktop", ".png");
      if (!planned) return planned.error();
      if (auto err = requireInsideDirectory(s.outputDir, *planned, requested)) return *err;
    }

    // JPEG reads the screen's rows where the backend holds them, as they arrive; PNG wants its
    // own RGBA copy. The format is only checked after the capture, below.
    request.RowsInPlace = lowerASCII(stringValue(args, "format", "png")) == "jpeg";
    auto captured = s.backend->Capture(ctx, request);
    if (!captured) return captured.error();
    const std::vector<captureFrame>& frames = *captured;
    // However the call ends, the pixel buffers go back for the next capture to fill.
    struct GiveBack {
      std::vector<captureFrame>& frames;
      ~GiveBack() {
        for (captureFrame& frame : frames) {
          if (frame.Image) keepImageBuffer(std::move(*frame.Image));
        }
      }
    } giveBack{*captured};
    if (frames.empty()) return support::Error::New("desktop backend returned no screenshot frames");
    int64_t total = 0;
    for (const captureFrame& frame : frames) {
      if (!frame.Image && !frame.Rows) return support::Error::New("desktop backend returned an empty screenshot frame");
      const rect size = frameSize(frame);
      if (size.Width < 1 || size.Height < 1) {
        return support::Error::New("desktop backend returned an invalid screenshot frame");
      }
      // Saturate: absurd sizes from a faulty backend must still fail the limit, not wrap around it.
      if (__builtin_add_overflow(total, pixelCount(size.Width, size.Height), &total)) {
        total = INT64_MAX;
      }
    }
    if (total > s.maxScreenshotPixels) return pixelLimitError(total, s.maxScreenshotPixels);

    // Format and path are read only after a good capture, so a capture failure
    // is what the caller sees even when its other arguments are also wrong.
    const std::string format = lowerASCII(stringValue(args, "format", "png"));
    if (format != "png" && format != "jpeg") return support::Error::New("format must be png or jpeg");
    const std::string extension = format == "jpeg" ? ".jpg" : ".png";
    auto resolved = outputPath(s.outputDir, stringValue(args, "path", ""), "desktop", extension);
    if (!resolved) return resolved.error();
    const int64_t quality = std::clamp<int64_t>(intValue(args, "quality", 90), 1, 100);

    support::Json::Array entries;
    for (size_t i = 0; i < frames.size(); ++i) {
      const captureFrame& frame = frames[i];
      const std::string path =
          frames.size() == 1 ? *resolved
                             : suffixedPath(*resolved, "display-" + std::to_string(frame.DisplayID),
                                            static_cast<int64_t>(i));
      // Files of earlier frames stay when a later one fails: they are complete and the caller may use them.
      const support::Status saved = frame.Image ? saveImage(path, *frame.Image, format, quality)
                                                : saveImage(path, *frame.Rows, format, quality);
      if (saved) return *saved;
      support::Json::Object entry;
      entry["path"] = path;
      entry["display_id"] = frame.DisplayID;
      entry["bounds"] = support::ToJson(frame.Bounds);
      entry["width"] = frameSize(frame).Width;
      entry["height"] = frameSize(frame).Height;
      entry["format"] = format;
      entries.emplace_back(std::move(entry));
    }
    support::Json::Object out;
    out["count"] = static_cast<int64_t>(entries.size());
    out["screenshots"] = std::move(entries);
    return support::Json(std::move(out));
  });
}

pluginsdk::ExecuteResult computerApplication::pixelColor(const support::Context& ctx,
                                                         const support::Json::Object& args) {
  return withSession(ctx, Access::kRead, "pixel_color", [&](computerSession& s) -> support::Result<support::Json> {
    // Announced as required, but a missing coordinate reads as 0 and is reported back as used.
    const int64_t x = intValue(args, "x", 0);
    const int64_t y = intValue(args, "y", 0);
    const int64_t displayID = intValue(args, "display_id", -1);
    auto color = s.backend->PixelColor(ctx, x, y, displayID);
    if (!color) return color.error();
    support::Json::Object out;
    out["x"] = x;
    out["y"] = y;
    out["color"] = std::move(*color);
    return support::Json(std::move(out));
  });
}

}  // namespace talvane::app
