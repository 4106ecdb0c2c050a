// Images that captures fill: allocation that fails instead of faulting, and opaque black outside the captured part.
#include "talvane/app/capture_image.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace talvane::app {
namespace {

uint64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return UINT64_MAX;  // unknown: leave it to the allocator
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

void setOpaqueBlack(uint8_t* pixel, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    pixel[i * 4 + 0] = 0;
    pixel[i * 4 + 1] = 0;
    pixel[i * 4 + 2] = 0;
    pixel[i * 4 + 3] = 255;
  }
}

int64_t saturatingEnd(int64_t start, int64_t length) {
  int64_t end = 0;
  return __builtin_add_overflow(start, length, &end) ? INT64_MAX : end;
}

// The one pixel buffer kept between captures. At screen sizes the buffer is above the
// allocator's mmap threshold, so a freed one goes back to the system and the next capture faults
// every page in again (a 4K frame is 8,100 pages): keeping it spares that work at every capture.
struct KeptBuffer {
  std::mutex mu;
  std::vector<uint8_t> pixels;  // guarded by mu
};

KeptBuffer& keptBuffer() {
  static KeptBuffer* kept = new KeptBuffer;  // never destroyed: captures may run while the process exits
  return *kept;
}

}  // namespace

support::Result<image::RgbaImage> captureImage(int64_t width, int64_t height) {
  int64_t bytes = 0;
  if (width > 0 && height > 0 && !__builtin_mul_overflow(width, height, &bytes) &&
      !__builtin_mul_overflow(bytes, int64_t{4}, &bytes)) {
    std::vector<uint8_t> reused;
    {
      KeptBuffer& kept = keptBuffer();
      std::lock_guard<std::mutex> lock(kept.mu);
      if (kept.pixels.size() == static_cast<size_t>(bytes)) reused.swap(kept.pixels);
    }
    if (!reused.empty()) {
      image::RgbaImage out;
      out.width = width;
      out.height = height;
      out.pixels = std::move(reused);
      return out;
    }
  }
  return allocateImage(width, height);
}

void keepImageBuffer(image::RgbaImage&& image) {
  std::vector<uint8_t> dropped = std::move(image.pixels);  // freed after the lock is released
  image.width = image.height = 0;
  if (dropped.size() > kKeptImageBytes) return;
  KeptBuffer& kept = keptBuffer();
  std::lock_guard<std::mutex> lock(kept.mu);
  if (dropped.size() >= kept.pixels.size()) kept.pixels.swap(dropped);
}

size_t keptImageBytes() {
  KeptBuffer& kept = keptBuffer();
  std::lock_guard<std::mutex> lock(kept.mu);
  return kept.pixels.size();
}

support::Result<image::RgbaImage> allocateImage(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return support::Error::New("capture bounds must have positive width and height");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  int64_t pixels = 0;
  int64_t bytes = 0;
  // An image larger than the machine's memory can never be filled: with overcommit the
  // allocation might even succeed and the process be killed while writing it.
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, int64_t{4}, &bytes) ||
      static_cast<uint64_t>(bytes) > physicalMemoryBytes()) {
    return support::Error::New("capture of " + size + " pixels is too large for this machine's memory");
  }
  image::RgbaImage out;
  out.width = width;
  out.height = height;
  try {
    out.pixels.assign(static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return support::Error::New("capture of " + size + " pixels: cannot allocate " + std::to_string(bytes) +
                               " bytes");
  }
  return out;
}

app::rect clipRect(const app::rect& area, int64_t limitWidth, int64_t limitHeight) {
  const int64_t x0 = std::max<int64_t>(area.X, 0);
  const int64_t y0 = std::max<int64_t>(area.Y, 0);
  const int64_t x1 = std::min(saturatingEnd(area.X, area.Width), limitWidth);
  const int64_t y1 = std::min(saturatingEnd(area.Y, area.Height), limitHeight);
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

void blackenOutside(image::RgbaImage& image, const app::rect& inside) {
  const app::rect in = clipRect(inside, image.width, image.height);
  const size_t w = static_cast<size_t>(image.width);
  uint8_t* base = image.pixels.data();
  if (in.Width == 0 || in.Height == 0) {
    setOpaqueBlack(base, w * static_cast<size_t>(image.height));
    return;
  }
  setOpaqueBlack(base, w * static_cast<size_t>(in.Y));  // rows above
  for (int64_t y = in.Y; y < in.Y + in.Height; ++y) {
    uint8_t* row = base + static_cast<size_t>(y) * w * 4;
    setOpaqueBlack(row, static_cast<size_t>(in.X));
    setOpaqueBlack(row + static_cast<size_t>(in.X + in.Width) * 4, w - static_cast<size_t>(in.X + in.Width));
  }
  const int64_t below = in.Y + in.Height;
  setOpaqueBlack(base + static_cast<size_t>(below) * w * 4, w * static_cast<size_t>(image.height - below));
}

support::Result<image::RgbaImage> cropImage(const image::RgbaImage& full, const app::rect& area) {
  auto out = captureImage(area.Width, area.Height);
  if (!out.ok()) return out.error();
  const app::rect clip = clipRect(area, full.width, full.height);
  const app::rect inOut{clip.X - area.X, clip.Y - area.Y, clip.Width, clip.Height};
  blackenOutside(*out, inOut);
  const size_t fullStride = static_cast<size_t>(full.width) * 4, outStride = static_cast<size_t>(out->width) * 4;
  for (int64_t row = 0; row < clip.Height; ++row) {
    std::memcpy(out->pixels.data() + static_cast<size_t>(inOut.Y + row) * outStride + static_cast<size_t>(inOut.X) * 4,
                full.pixels.data() + static_cast<size_t>(clip.Y + row) * fullStride + static_cast<size_t>(clip.X) * 4,
                static_cast<size_t>(clip.Width) * 4);
  }
  return out;
}

}  // namespace talvane::app
