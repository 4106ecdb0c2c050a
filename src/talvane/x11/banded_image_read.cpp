// Reading a rectangle of the root window into a shared segment in bands, so that its first rows can be used while the server still copies the rest.
#include "talvane/x11/banded_image_read.h"

#include <algorithm>

#include "talvane/x11/display.h"
#include "talvane/x11/shm_segment.h"

namespace talvane::x11 {

BandedImageRead::BandedImageRead(const Connection& conn, const ShmSegment& segment, int16_t x, int16_t y,
                                 uint16_t width, uint16_t height, size_t stride, int64_t bandRows)
    : conn_(conn), height_(height), bandRows_(std::max<int64_t>(bandRows, 1)) {
  xcb_connection_t* c = conn.get();
  for (int64_t top = 0; top < height_; top += bandRows_) {
    const auto rows = static_cast<uint16_t>(std::min(bandRows_, height_ - top));
    cookies_.push_back(xcb_shm_get_image(c, conn.root(), x, static_cast<int16_t>(y + top), width, rows, ~0u,
                                         XCB_IMAGE_FORMAT_Z_PIXMAP, segment.id(),
                                         static_cast<uint32_t>(static_cast<size_t>(top) * stride)));
  }
  xcb_flush(c);  // the server starts copying now, not at the first wait
}

BandedImageRead::~BandedImageRead() {
  for (size_t i = answered_; i < cookies_.size(); ++i) xcb_discard_reply(conn_.get(), cookies_[i].sequence);
}

support::Status BandedImageRead::AwaitRows(int64_t rows) {
  const int64_t wanted = std::clamp<int64_t>(rows, 0, height_);
  const auto bandsWanted = static_cast<size_t>((wanted + bandRows_ - 1) / bandRows_);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (failed_) return failed_;
    if (answered_ >= bandsWanted) return std::nullopt;
    if (taking_) {
      answeredChanged_.wait(lock);
      continue;
    }
    // This caller takes the next reply; the others wait for what it brings.
    taking_ = true;
    const xcb_shm_get_image_cookie_t cookie = cookies_[answered_];
    lock.unlock();
    xcb_generic_error_t* error = nullptr;
    auto reply = conn_.Take(xcb_shm_get_image_reply(conn_.get(), cookie, &error), &error, "read screen image");
    lock.lock();
    taking_ = false;
    ++answered_;  // taken either way: its reply is gone from the connection
    if (!reply.ok()) failed_ = reply.error();
    answeredChanged_.notify_all();
  }
}

}  // namespace talvane::x11
