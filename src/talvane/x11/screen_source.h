// The screen connection kept between calls: layout reads, root-window images through MIT-SHM or the core request, pixel reads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "support/error.h"
#include "talvane/app/backend.h"
#include "talvane/image/image.h"
#include "talvane/x11/screens.h"

namespace talvane::x11 {

// How captures use the MIT-SHM extension when the server offers it.
enum class SharedMemoryUse {
  kKeep,     // one segment, kept and grown to the largest capture so far (the normal case)
  kPerCall,  // a new segment for every capture (for comparison in the benchmark)
  kNever,    // always the core image request
};

// How the last capture read the root window.
enum class ImageRequest { kNone, kSharedMemory, kCore };

// The X connection of the process's display (ProcessDisplay: the one DISPLAY named when the
// process settled on it) through which displays are listed, the screen is captured and pixels
// are read, with the shared-memory segment of its captures. Both are kept between calls, so a
// repeated capture pays neither a new connection nor a new segment; the layout and the root
// window's size are read afresh at every call. A kept connection is replaced, by one to the same
// display, when the server went away (a call that finds its kept connection broken runs once
// more on a fresh one). The destructor closes the connection and frees the segment.
//
// Thread-safe: a call takes the kept connection for its duration, a call that finds none in
// place (another call holds it) opens its own, and the connection handed back first is kept.
class ScreenSource {
 public:
  explicit ScreenSource(SharedMemoryUse use = SharedMemoryUse::kKeep);
  ~ScreenSource();
  ScreenSource(const ScreenSource&) = delete;
  ScreenSource& operator=(const ScreenSource&) = delete;

  // The screen layout as the server reports it now. Errors: DISPLAY unset or unreachable
  // (wrapping ErrDisplayUnavailable), the settled display unreachable or a broken connection
  // (wrapping ErrDisplayConnectionLost), an X error.
  support::Result<ScreenLayout> Layout();

  // An RGBA image of exactly area.Width x area.Height pixels showing the global rectangle
  // `area` (measured from the first Xinerama screen's origin): opaque black where it lies
  // outside the root window, the root window's pixels with alpha 255 elsewhere, read in one
  // image request. The image's buffer is the one app::keepImageBuffer kept when it fits exactly.
  // Errors: a rectangle without positive size, one whose image could not be
  // allocated, the connection's and the server's errors, a pixel format it cannot read.
  support::Result<image::RgbaImage> Capture(const app::rect& area);

  // The pixels of `area` where the server writes them, for an encoder to read in place: BGRX rows
  // in the kept shared segment, sent for in bands so that the first rows can be encoded while the
  // server still copies the rest (the rows' awaitRows waits for them). The kept connection and
  // segment belong to the rows while they live and come back to this source when they go; the
  // rows must go before this source does. Null where Capture has to do it: the area is not wholly
  // on the root window, the root's pixels are not 32-bit BGRX, shared memory is not kept or is
  // refused, or the layout cannot be read (Capture reports that error).
  std::shared_ptr<const image::PixelRows> CaptureRows(const app::rect& area);

  // The colour of the root-window pixel at (x, y) as six lower-case hexadecimal digits, red,
  // green, blue. A point outside the root window is an error that names it and the screen size.
  support::Result<std::string> PixelColor(int64_t x, int64_t y);

  // Whether the X server is Xwayland (see isXWayland), found once per kept connection.
  // Errors: as Layout's.
  support::Result<bool> XWayland();

  // How the last successful capture read the screen.
  ImageRequest LastImageRequest() const;

 private:
  struct Link;
  struct RowsLease;
  std::unique_ptr<Link> takeLink();
  void keepLink(std::unique_ptr<Link> l);
  static support::Result<std::unique_ptr<Link>> openLink();
  template <class T, class Work>
  support::Result<T> withLink(Work&& work);
  support::Result<image::RgbaImage> captureOn(Link& l, const app::rect& area);
  support::Status readRoot(Link& l, int64_t x, int64_t y, int64_t width, int64_t height, image::RgbaImage& into,
                           int64_t intoX, int64_t intoY);

  const SharedMemoryUse use_;
  mutable std::mutex mu_;
  std::unique_ptr<Link> kept_;                     // guarded by mu_
  ImageRequest last_ = ImageRequest::kNone;        // guarded by mu_
};

}  // namespace talvane::x11
