// Screencopy frames: the buffer offer, the copy into a kept shared-memory buffer, and the conversion to RGBA.
#include "talvane/wayland/screencopy.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace talvane::wayland {
namespace {

// Where red, green and blue sit in a pixel's four bytes (little-endian formats).
struct ByteOrder {
  // Byte indexes of red, green and blue within a 4-byte pixel as it sits in memory.
  int r, g, b;
};
std::optional<ByteOrder> byteOrderOf(uint32_t format) {
  switch (format) {
    case WL_SHM_FORMAT_ARGB8888:
    case WL_SHM_FORMAT_XRGB8888:
      // A 32-bit ARGB or XRGB value stored little-endian lies in memory as B, G, R, A, so red is
      // byte 2.
      return ByteOrder{2, 1, 0};
    case WL_SHM_FORMAT_ABGR8888:
    case WL_SHM_FORMAT_XBGR8888:
      return ByteOrder{0, 1, 2};
    default:
      // Any other format leaves the offer unrecorded in onBuffer.
      return std::nullopt;
  }
}

struct FrameState {
  // The fields that follow hold the first offer that passed this check.
  bool offered = false;  // a shared-memory format this client reads
  uint32_t format = 0;
  uint32_t width = 0, height = 0, stride = 0;
  bool bufferDone = false;
  bool ready = false;
  bool failed = false;
  uint32_t flags = 0;
};

void onBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
              uint32_t stride) {
  auto* s = static_cast<FrameState*>(data);
  // The first readable offer wins, and later offers and unreadable formats are ignored.
  if (s->offered || !byteOrderOf(format)) return;
  s->offered = true;
  s->format = format;
  s->width = width;
  s->height = height;
  s->stride = stride;
}
void onFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) { static_cast<FrameState*>(data)->flags = flags; }
void onReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
  static_cast<FrameState*>(data)->ready = true;
}
void onFailed(void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->failed = true; }
void onDamage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void onBufferDone(void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->bufferDone = true; }
// The listener follows the protocol's event order: buffer, flags, ready, failed, damage,
// linux_dmabuf, buffer_done. Damage and dma-buf offers are ignored.
const zwlr_screencopy_frame_v1_listener kFrameListener{onBuffer, onFlags,  onReady,     onFailed,
                                                       onDamage, onDmabuf, onBufferDone};

support::Error systemError(const char* what) { return support::Error::New(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

Screencopy::~Screencopy() { dropBuffer(); }

// Releases in reverse order of creation and resets each handle, so it can run again, from the
// destructor after a failed ensureBuffer for example.
void Screencopy::dropBuffer() {
  if (buffer_) wl_buffer_destroy(buffer_);
  if (pool_) wl_shm_pool_destroy(pool_);
  if (map_) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
  buffer_ = nullptr;
  pool_ = nullptr;
  map_ = nullptr;
  fd_ = -1;
  size_ = 0;
}

support::Status Screencopy::ensureBuffer(uint32_t format, int32_t width, int32_t height, int32_t stride) {
  // A capture of the same format and geometry reuses the existing buffer. After dropBuffer,
  // buffer_ is null, so the next call builds a new one.
  if (buffer_ && format == format_ && width == width_ && height == height_ && stride == stride_) return std::nullopt;
  dropBuffer();
  if (compositor_.Shm() == nullptr) return support::Error::New("the Wayland compositor offers no wl_shm");
  // Example: a 1920-pixel-wide XRGB frame with stride 7680 and height 1080 needs 8,294,400 bytes.
  size_ = static_cast<size_t>(stride) * static_cast<size_t>(height);
  // An anonymous memory file that is shared with the compositor through the pool.
  fd_ = ::memfd_create("talvane-screencopy", MFD_CLOEXEC);
  if (fd_ < 0) return systemError("create screencopy buffer");
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    auto err = systemError("size screencopy buffer");
    dropBuffer();
    return err;
  }
  map_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    auto err = systemError("map screencopy buffer");
    dropBuffer();
    return err;
  }
  // The pool covers the whole file, and the single buffer starts at offset 0 with the geometry the
  // compositor offered.
  pool_ = wl_shm_create_pool(compositor_.Shm(), fd_, static_cast<int32_t>(size_));
  buffer_ = wl_shm_pool_create_buffer(pool_, 0, width, height, stride, format);
  format_ = format;
  width_ = width;
  height_ = height;
  stride_ = stride;
  return std::nullopt;
}

support::Status Screencopy::CopyRegion(const support::Context& ctx, const Output& output, int64_t x, int64_t y,
                                       int64_t width, int64_t height, image::RgbaImage& target, int64_t originX,
                                       int64_t originY) {
  if (compositor_.ScreencopyManager() == nullptr) {
    return support::Error::New(std::string("the Wayland compositor does not offer ") + kScreencopyProtocol);
  }
  FrameState state;
  // The region is given relative to the output's position, and the second argument 0 asks for no
  // cursor overlay.
  zwlr_screencopy_frame_v1* frame = zwlr_screencopy_manager_v1_capture_output_region(
      compositor_.ScreencopyManager(), 0, output.output, static_cast<int32_t>(x - output.x),
      static_cast<int32_t>(y - output.y), static_cast<int32_t>(width), static_cast<int32_t>(height));
  zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, &state);
  // From version 3 on, the compositor announces the end of its buffer offers. Earlier versions are
  // taken as done after the first readable offer.
  const bool announcesDone = zwlr_screencopy_frame_v1_get_version(frame) >= 3;
  // Destroys the frame on every return, including the error returns below.
  struct FrameGuard {
    zwlr_screencopy_frame_v1* f;
    ~FrameGuard() { zwlr_screencopy_frame_v1_destroy(f); }
  } guard{frame};

  if (auto err = compositor_.DispatchUntil(ctx, [&] {
        return state.failed || (announcesDone ? state.bufferDone : state.offered);
      })) {
    return err;
  }
  if (state.failed) return support::Error::New("the compositor could not copy output " + output.name);
  if (!state.offered) {
    return support::Error::New("the compositor offers output " + output.name +
                               " in no shared-memory pixel format talvane reads");
  }
  // The buffer must match the offer exactly, so its format, size and stride come from the
  // compositor, not from the requested region.
  if (auto err = ensureBuffer(state.format, static_cast<int32_t>(state.width), static_cast<int32_t>(state.height),
                              static_cast<int32_t>(state.stride))) {
    return err;
  }
  zwlr_screencopy_frame_v1_copy(frame, buffer_);
  // A second wait, now for the copy into the kept buffer to finish or fail.
  if (auto err = compositor_.DispatchUntil(ctx, [&] { return state.ready || state.failed; })) return err;
  if (state.failed) return support::Error::New("the compositor could not copy output " + output.name);

  // Always has a value here, because onBuffer records only formats that byteOrderOf knows.
  const ByteOrder order = *byteOrderOf(state.format);
  const bool invert = (state.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
  const auto* src = static_cast<const uint8_t*>(map_);
  // The buffer size can differ from the logical region size, which is what the scaling below uses.
  const int64_t bw = state.width, bh = state.height;
  for (int64_t row = 0; row < height; ++row) {
    const int64_t ty = y - originY + row;
    // Rows that fall outside the target are skipped, so a region reaching past the target is
    // clipped rather than written out of bounds.
    if (ty < 0 || ty >= target.height) continue;
    // A scaled output delivers more buffer pixels than logical ones: sample the nearest.
    int64_t sy = bh == height ? row : row * bh / height;
    // With the Y_INVERT flag, the buffer holds the image bottom row first.
    if (invert) sy = bh - 1 - sy;
    const uint8_t* line = src + static_cast<size_t>(sy) * state.stride;
    uint8_t* out = target.pixels.data() + (static_cast<size_t>(ty) * static_cast<size_t>(target.width)) * 4;
    for (int64_t col = 0; col < width; ++col) {
      const int64_t tx = x - originX + col;
      if (tx < 0 || tx >= target.width) continue;
      const int64_t sx = bw == width ? col : col * bw / width;
      const uint8_t* p = line + sx * 4;
      uint8_t* q = out + tx * 4;
      q[0] = p[order.r];
      q[1] = p[order.g];
      q[2] = p[order.b];
      // Alpha is always opaque, whatever the format's fourth byte holds.
      q[3] = 255;
    }
  }
  return std::nullopt;
}

}  // namespace talvane::wayland
