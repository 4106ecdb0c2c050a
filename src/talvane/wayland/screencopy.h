// Screen pixels from a wlroots compositor: wlr-screencopy frames of output regions into shared-memory buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/context.h"
#include "support/error.h"
#include "talvane/image/image.h"
#include "talvane/wayland/compositor.h"

struct wl_shm_pool;
struct wl_buffer;

namespace talvane::wayland {

// One shared-memory buffer, kept between captures of the same size and format. Not thread-safe:
// callers hold the action lock.
class Screencopy {
 public:
  explicit Screencopy(Compositor& compositor) : compositor_(compositor) {}
  ~Screencopy();
  Screencopy(const Screencopy&) = delete;
  Screencopy& operator=(const Screencopy&) = delete;

  // Copies what `output` shows of the global rectangle (x, y, width, height), which must lie in
  // its logical rectangle, into `target` at (x - originX, y - originY) as RGBA with alpha 255. A
  // scaled output's pixels are sampled down to logical pixels. Errors: the compositor lacks the
  // protocol, offers no shared-memory format this client reads, reports the copy failed, or the
  // waits' errors.
  support::Status CopyRegion(const support::Context& ctx, const Output& output, int64_t x, int64_t y, int64_t width,
                             int64_t height, image::RgbaImage& target, int64_t originX, int64_t originY);

 private:
  support::Status ensureBuffer(uint32_t format, int32_t width, int32_t height, int32_t stride);
  void dropBuffer();

  Compositor& compositor_;
  int fd_ = -1;
  void* map_ = nullptr;
  size_t size_ = 0;
  wl_shm_pool* pool_ = nullptr;
  wl_buffer* buffer_ = nullptr;
  uint32_t format_ = 0;
  int32_t width_ = 0, height_ = 0, stride_ = 0;
};

}  // namespace talvane::wayland
