// The screen connection kept between calls: layout reads, root-window images through MIT-SHM or the core request, pixel reads.
#include "talvane/x11/screen_source.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "talvane/app/capture_image.h"
#include "talvane/x11/banded_image_read.h"
#include "talvane/x11/display.h"
#include "talvane/x11/pixel_format.h"
#include "talvane/x11/shm_segment.h"
#include "talvane/x11/xwayland.h"

namespace talvane::x11 {

// The kept connection with what belongs to it. The segment is declared after the connection,
// so it is detached before the connection closes.
struct ScreenSource::Link {
  Connection conn;
  PixelFormat format;
  support::Status formatError;  // set when the root window's format is one convertRows cannot read
  bool shmOffered = false;
  bool shmRefused = false;  // the server would not attach a segment: core requests from now on
  std::optional<bool> xwayland;  // found at the first call that asks
  std::unique_ptr<ShmSegment> segment;

  explicit Link(Connection c) : conn(std::move(c)) {}
};

namespace {

// The layout of the root window's pixels in Z-pixmap images, from the connection set-up.
support::Status describeRootFormat(const Connection& conn, PixelFormat& out) {
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  const xcb_screen_t& screen = conn.screen();
  // The byte order comes from the connection set-up and holds for every image the server sends, so
  // it is read once here.
  out.mostSignificantFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  bool haveDepth = false;
  // The loop does not stop at a match, so when several image formats list the root depth, the last
  // one sets bitsPerPixel and scanlinePad.
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == screen.root_depth) {
      out.bitsPerPixel = it.data->bits_per_pixel;
      out.scanlinePad = it.data->scanline_pad;
      haveDepth = true;
    }
  }
  if (!haveDepth) return support::Error::New("unsupported pixel format: no image format for the root depth");
  // The root visual is searched for under every allowed depth, and the first match decides. Its
  // class must be TrueColor or DirectColor, and its masks then go through checkPixelFormat. On any
  // error, `out` may be partly filled, which is why callers keep the error beside it.
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen.root_visual) continue;
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR && v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
        return support::Error::New("unsupported pixel format: the root window is not true colour");
      }
      out.redMask = v.data->red_mask;
      out.greenMask = v.data->green_mask;
      out.blueMask = v.data->blue_mask;
      return checkPixelFormat(out);
    }
  }
  return support::Error::New("unsupported pixel format: the root visual is not listed");
}

}  // namespace

// A failure to describe the root format does not fail the open: it is stored in formatError, so
// Layout and XWayland still work on this link and only pixel reads report it. Shared memory is
// only tried later when shmOffered is true.
support::Result<std::unique_ptr<ScreenSource::Link>> ScreenSource::openLink() {
  // The display named by DISPLAY, with no fallback, until the process has settled on one.
  auto conn = ProcessDisplay::Process().Open(ProcessDisplay::Fallback::kNone);
  if (!conn.ok()) return conn.error();
  auto l = std::make_unique<ScreenSource::Link>(std::move(*conn));
  l->formatError = describeRootFormat(l->conn, l->format);
  l->shmOffered = l->conn.HasExtension(&xcb_shm_id);
  return l;
}

ScreenSource::ScreenSource(SharedMemoryUse use) : use_(use) {}

ScreenSource::~ScreenSource() = default;

// Taking leaves kept_ empty. Another call that arrives meanwhile finds nothing and opens its own
// connection instead of waiting.
std::unique_ptr<ScreenSource::Link> ScreenSource::takeLink() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::move(kept_);
}

// A broken link is dropped rather than kept. If another call already put a link back, this one is
// not kept either; in both cases it closes when the parameter is destroyed, after the lock is
// released.
void ScreenSource::keepLink(std::unique_ptr<Link> l) {
  if (!l || l->conn.Broken()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!kept_) kept_ = std::move(l);
}

template <class T, class Work>
support::Result<T> ScreenSource::withLink(Work&& work) {
  std::unique_ptr<Link> l = takeLink();
  // reused records that the link came from kept_. Only such a link earns a retry, because it may
  // have died between calls; a freshly opened link that fails has its error returned as it is.
  bool reused = l && !l->conn.Broken();
  if (!reused) l.reset();  // a server that went away
  for (;;) {
    if (!l) {
      auto opened = openLink();
      if (!opened.ok()) return opened.error();
      l = std::move(*opened);
    }
    support::Result<T> result = work(*l);
    // One retry at most. reused is cleared, so a second failure on the fresh link is returned
    // instead of looping.
    if (!result.ok() && reused && l->conn.Broken()) {
      // The kept connection died before this call (the server restarted): once more, fresh.
      reused = false;
      l.reset();
      continue;
    }
    // A healthy link goes back even when work failed, for example on an X error, so a later call
    // does not pay for a new connection.
    if (!l->conn.Broken()) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!kept_) kept_ = std::move(l);
    }
    return result;  // a connection not kept closes here, outside the lock
  }
}

support::Result<ScreenLayout> ScreenSource::Layout() {
  return withLink<ScreenLayout>([](Link& l) { return readScreenLayout(l.conn); });
}

support::Result<bool> ScreenSource::XWayland() {
  return withLink<bool>([](Link& l) -> support::Result<bool> {
    // The answer is cached on the link. A replacement link after a server restart asks again,
    // since the new server may differ.
    if (!l.xwayland) l.xwayland = isXWayland(l.conn);
    // isXWayland gives a plain value, so a connection that broke during it only shows here.
    // Returning the Broken error lets withLink retry on a fresh connection.
    if (auto err = l.conn.Broken()) return *err;
    return *l.xwayland;
  });
}

support::Result<image::RgbaImage> ScreenSource::Capture(const app::rect& area) {
  return withLink<image::RgbaImage>([&](Link& l) { return captureOn(l, area); });
}

// Rows in the kept segment with the connection they arrive on; the link goes back to the source
// once the read's unanswered replies are discarded.
struct ScreenSource::RowsLease {
  ScreenSource& source;
  std::unique_ptr<Link> link;
  std::optional<BandedImageRead> read;
  image::PixelRows rows;

  RowsLease(ScreenSource& s, std::unique_ptr<Link> l) : source(s), link(std::move(l)) {}
  // The read is destroyed before the link because it refers to the link's connection and segment
  // and discards their unanswered replies. keepLink then returns the link, or drops it if the
  // connection broke.
  ~RowsLease() {
    read.reset();
    source.keepLink(std::move(link));
  }
};

std::shared_ptr<const image::PixelRows> ScreenSource::CaptureRows(const app::rect& area) {
  // Every failure below returns null without an error. The caller falls back to Capture, which
  // reads again and reports why.
  if (use_ != SharedMemoryUse::kKeep || area.Width <= 0 || area.Height <= 0) return nullptr;
  std::unique_ptr<Link> l = takeLink();
  if (!l || l->conn.Broken()) {
    auto opened = openLink();
    if (!opened.ok()) return nullptr;  // Capture tries again and says why it fails
    l = std::move(*opened);
  }
  // The link goes back before returning null, so the fallback Capture can reuse it.
  if (l->formatError || !isBgrx(l->format) || !l->shmOffered || l->shmRefused) {
    keepLink(std::move(l));
    return nullptr;
  }
  auto layout = readScreenLayout(l->conn);
  const app::point origin = layout.ok() ? layout->origin() : app::point{};
  int64_t rootX = 0, rootY = 0, rootRight = 0, rootBottom = 0;
  // The whole rectangle must lie on the root window, because this path has no blackening of
  // outside parts. For example, an area at X = -10 with origin (0, 0) gives rootX = -10 and
  // returns null, leaving Capture to blacken the outside part.
  if (!layout.ok() || __builtin_add_overflow(area.X, origin.X, &rootX) ||
      __builtin_add_overflow(area.Y, origin.Y, &rootY) || __builtin_add_overflow(rootX, area.Width, &rootRight) ||
      __builtin_add_overflow(rootY, area.Height, &rootBottom) || rootX < 0 || rootY < 0 ||
      rootRight > layout->rootWidth || rootBottom > layout->rootHeight) {
    keepLink(std::move(l));
    return nullptr;
  }
  const size_t stride = rowStride(l->format, area.Width);
  const size_t bytes = stride * static_cast<size_t>(area.Height);
  // A segment already large enough is reused. Otherwise the old one is freed before the new one is
  // created, so two segments never exist at once.
  if (!l->segment || l->segment->size() < bytes) {
    l->segment.reset();
    auto segment = ShmSegment::Create(l->conn, bytes);
    if (!segment.ok()) {
      // A refusal on a healthy connection marks shmRefused, so later CaptureRows calls and
      // readRoot go straight to the core request. A broken connection is instead dropped by
      // keepLink.
      if (!l->conn.Broken()) l->shmRefused = true;  // as Capture would find: the core request from now on
      keepLink(std::move(l));
      return nullptr;
    }
    l->segment = std::move(*segment);
  }
  // From here the lease owns the link. kept_ stays empty while the rows live, so other calls open
  // their own connections.
  auto lease = std::make_shared<RowsLease>(*this, std::move(l));
  Link& link = *lease->link;
  // About sixteen bands of whole 16-row groups: the first band arrives after a sixteenth of the
  // copy, and the encoder waits for rows 16 at a time.
  constexpr int64_t kBands = 16, kRowGroup = 16;
  // The height is split into sixteen, rounded up, then rounded up to a multiple of 16. For
  // example, 1080 rows give ceil(1080/16) = 68, which rounds to 80-row bands: 13 full bands and a
  // last one of 40. A 10-row area gives a single 16-row band.
  const int64_t bandRows = ((area.Height + kBands - 1) / kBands + kRowGroup - 1) / kRowGroup * kRowGroup;
  lease->read.emplace(link.conn, *link.segment, static_cast<int16_t>(rootX), static_cast<int16_t>(rootY),
                      static_cast<uint16_t>(area.Width), static_cast<uint16_t>(area.Height), stride, bandRows);
  // The callback holds a raw pointer, because a shared_ptr to the lease stored inside the lease
  // would keep it alive forever. The rows are a member of the lease, so the callback goes with it.
  RowsLease* self = lease.get();
  lease->rows = image::PixelRows{area.Width, area.Height, link.segment->data(), stride, image::PixelOrder::kBGRX,
                                 [self](int64_t rows) { return self->read->AwaitRows(rows); }};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // This is recorded when the bands are requested, before any row has arrived.
    last_ = ImageRequest::kSharedMemory;
  }
  // This is the aliasing constructor: callers see only the rows, but the last copy to go destroys
  // the whole lease and so returns the link.
  return std::shared_ptr<const image::PixelRows>(lease, &lease->rows);
}

// The layout is read afresh at every capture, so the clipping follows monitor and resolution
// changes.
support::Result<image::RgbaImage> ScreenSource::captureOn(Link& l, const app::rect& area) {
  auto layout = readScreenLayout(l.conn);
  if (!layout.ok()) return layout.error();
  auto image = app::captureImage(area.Width, area.Height);
  if (!image.ok()) return image.error();
  // The area in root-window coordinates, and the part of it the root window holds.
  const app::point origin = layout->origin();
  int64_t rootX = 0, rootY = 0;
  // If the root coordinates overflow, the image is returned wholly black, with an empty inside
  // rectangle, and no request is sent.
  if (__builtin_add_overflow(area.X, origin.X, &rootX) || __builtin_add_overflow(area.Y, origin.Y, &rootY)) {
    app::blackenOutside(*image, {0, 0, 0, 0});
    return image;
  }
  const app::rect clip =
      app::clipRect({rootX, rootY, area.Width, area.Height}, layout->rootWidth, layout->rootHeight);
  // inImage is the clipped part measured from the image's own top-left corner; that is where the
  // pixels are written and what blackenOutside leaves alone.
  const app::rect inImage{clip.X - rootX, clip.Y - rootY, clip.Width, clip.Height};
  app::blackenOutside(*image, inImage);
  // An area wholly off the root window needs no image request; it is already black.
  if (clip.Width == 0 || clip.Height == 0) return image;
  if (auto err = readRoot(l, clip.X, clip.Y, clip.Width, clip.Height, *image, inImage.X, inImage.Y)) return *err;
  return image;
}

support::Status ScreenSource::readRoot(Link& l, int64_t x, int64_t y, int64_t width, int64_t height,
                                       image::RgbaImage& into, int64_t intoX, int64_t intoY) {
  // The format error surfaces only when pixels must be converted, not when the link opens.
  if (l.formatError) return l.formatError;
  xcb_connection_t* c = l.conn.get();
  const size_t stride = rowStride(l.format, width);
  const size_t bytes = stride * static_cast<size_t>(height);
  const size_t intoStride = static_cast<size_t>(into.width) * 4;
  // The target is the top-left pixel of the clipped part inside the RGBA image, at 4 bytes per
  // pixel.
  uint8_t* target = into.pixels.data() + static_cast<size_t>(intoY) * intoStride + static_cast<size_t>(intoX) * 4;
  const auto x16 = static_cast<int16_t>(x), y16 = static_cast<int16_t>(y);
  const auto w16 = static_cast<uint16_t>(width), h16 = static_cast<uint16_t>(height);

  // kNever, a server without MIT-SHM, or an earlier refusal all skip to the core request below.
  if (use_ != SharedMemoryUse::kNever && l.shmOffered && !l.shmRefused) {
    if (!l.segment || l.segment->size() < bytes) {
      l.segment.reset();
      auto segment = ShmSegment::Create(l.conn, bytes);
      if (segment.ok()) {
        l.segment = std::move(*segment);
      } else if (l.conn.Broken()) {
        return segment.error();
      } else {
        l.shmRefused = true;  // e.g. a server on another machine: the core request still works
      }
    }
    // The segment is null here only after a refusal, in which case control falls through to the
    // core request.
    if (l.segment) {
      xcb_generic_error_t* error = nullptr;
      auto reply = l.conn.Take(
          xcb_shm_get_image_reply(c, xcb_shm_get_image(c, l.conn.root(), x16, y16, w16, h16, ~0u,
                                                      XCB_IMAGE_FORMAT_Z_PIXMAP, l.segment->id(), 0),
                                  &error),
          &error, "read screen image");
      // With kPerCall the segment is freed after every read, failed ones included, so each capture
      // creates its own.
      if (use_ == SharedMemoryUse::kPerCall && !reply.ok()) l.segment.reset();
      if (!reply.ok()) return reply.error();
      convertRows(l.format, l.segment->data(), stride, target, intoStride, width, height);
      if (use_ == SharedMemoryUse::kPerCall) l.segment.reset();
      std::lock_guard<std::mutex> lock(mu_);
      last_ = ImageRequest::kSharedMemory;
      return std::nullopt;
    }
  }

  xcb_generic_error_t* error = nullptr;
  auto reply = l.conn.Take(
      xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, l.conn.root(), x16, y16, w16, h16, ~0u),
                          &error),
      &error, "read screen image");
  if (!reply.ok()) return reply.error();
  const int length = xcb_get_image_data_length(reply->get());
  // The reply must hold every padded row. For example, 3 pixels at 32 bits per pixel with a 32-bit
  // pad give a 12-byte stride, so 2 rows need 24 bytes.
  if (length < 0 || static_cast<size_t>(length) < bytes) {
    return support::Error::New("read screen image: the reply holds " + std::to_string(length) + " bytes, not " +
                               std::to_string(bytes));
  }
  convertRows(l.format, xcb_get_image_data(reply->get()), stride, target, intoStride, width, height);
  std::lock_guard<std::mutex> lock(mu_);
  last_ = ImageRequest::kCore;
  return std::nullopt;
}

support::Result<std::string> ScreenSource::PixelColor(int64_t x, int64_t y) {
  return withLink<std::string>([&](Link& l) -> support::Result<std::string> {
    if (l.formatError) return *l.formatError;
    xcb_connection_t* c = l.conn.get();
    xcb_generic_error_t* error = nullptr;
    // Only the root geometry is read, not the whole layout, since a pixel is addressed in
    // root-window coordinates.
    auto geometry = l.conn.Take(xcb_get_geometry_reply(c, xcb_get_geometry(c, l.conn.root()), &error), &error,
                                "read root geometry");
    if (!geometry.ok()) return geometry.error();
    const int64_t width = (*geometry)->width, height = (*geometry)->height;
    if (x < 0 || y < 0 || x >= width || y >= height) {
      return support::Error::New("pixel " + std::to_string(x) + "," + std::to_string(y) + " is outside the screen (" +
                                 std::to_string(width) + "x" + std::to_string(height) + ")");
    }
    error = nullptr;
    auto reply = l.conn.Take(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, l.conn.root(), static_cast<int16_t>(x),
                                          static_cast<int16_t>(y), 1, 1, ~0u),
                            &error),
        &error, "read pixel");
    if (!reply.ok()) return reply.error();
    // This is one padded row holding one pixel, which is all the 1x1 reply carries.
    const size_t bytes = rowStride(l.format, 1);
    if (static_cast<size_t>(xcb_get_image_data_length(reply->get())) < bytes) {
      return support::Error::New("read pixel: the reply holds no pixel");
    }
    uint8_t rgba[4];
    convertRows(l.format, xcb_get_image_data(reply->get()), bytes, rgba, 4, 1, 1);
    // Six hex digits plus the terminating null fit exactly, and `%02x` prints lower case.
    char text[7];
    std::snprintf(text, sizeof text, "%02x%02x%02x", rgba[0], rgba[1], rgba[2]);
    return std::string(text);
  });
}

ImageRequest ScreenSource::LastImageRequest() const {
  // The lock is needed because captures on other threads write last_ under the same mutex.
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

}  // namespace talvane::x11
