// Converting rows of X Z-pixmap images to RGBA: any true-colour layout, and 32-bit BGRX at memory speed.
#include "talvane/x11/pixel_format.h"

#include <bit>
#include <cstring>
#include <string>

namespace talvane::x11 {
namespace {

// Where one colour channel sits in a pixel value and how to widen or narrow it to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;  // position of the mask's lowest bit
  int bits = 0;   // width of the mask
  uint32_t max = 0;

  explicit Channel(uint32_t m)
      : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)), max(m ? m >> shift : 0) {}

  bool contiguous() const { return mask != 0 && ((mask >> shift) & ((mask >> shift) + 1)) == 0; }

  uint8_t read(uint32_t pixel) const {
    const uint32_t v = (pixel & mask) >> shift;
    if (bits == 8) return static_cast<uint8_t>(v);
    if (bits > 8) return static_cast<uint8_t>(v >> (bits - 8));
    return static_cast<uint8_t>((v * 255 + max / 2) / max);  // 5 or 6 bits widen to the full range
  }
};

uint32_t loadPixel(const uint8_t* p, int bytes, bool msbFirst) {
  uint32_t v = 0;
  if (msbFirst) {
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  } else {
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

// Blue, green, red, padding as a little-endian word becomes red, green, blue, 255.
inline uint32_t bgrxToRgba(uint32_t p) {
  return 0xff000000u | (p & 0x0000ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
}

// Whole blocks of a fixed size over pointers that cannot alias let the compiler replace the inner
// loop by vector operations even at -O2; memcpy keeps the accesses free of alignment
// assumptions. Inlined into each variant below, so each is vectorised for its own target.
template <size_t kBlock>
inline __attribute__((always_inline)) void bgrxBlocks(const uint8_t* __restrict in, uint8_t* __restrict out,
                                                      size_t count) {
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    for (size_t k = 0; k < kBlock; ++k) {
      uint32_t p;
      std::memcpy(&p, in + (i + k) * 4, 4);
      p = bgrxToRgba(p);
      std::memcpy(out + (i + k) * 4, &p, 4);
    }
  }
  for (; i < count; ++i) {
    uint32_t p;
    std::memcpy(&p, in + i * 4, 4);
    p = bgrxToRgba(p);
    std::memcpy(out + i * 4, &p, 4);
  }
}

// The restrict qualifiers sit on parameters, where compilers honour them.
void convertBgrxBaseline(const uint8_t* __restrict in, uint8_t* __restrict out, size_t count) {
  bgrxBlocks<32>(in, out, count);
}

#if defined(__x86_64__)
// With 32-byte vectors the conversion runs as fast as a copy of the same bytes; the baseline
// (SSE2) takes about twice as long.
__attribute__((target("avx2"))) void convertBgrxAvx2(const uint8_t* __restrict in, uint8_t* __restrict out,
                                                     size_t count) {
  bgrxBlocks<32>(in, out, count);
}
#endif

}  // namespace

support::Status checkPixelFormat(const PixelFormat& format) {
  auto unsupported = [&](const std::string& why) {
    return support::Error::New("unsupported pixel format: " + why);
  };
  switch (format.bitsPerPixel) {
    case 8: case 16: case 24: case 32: break;
    default: return unsupported(std::to_string(format.bitsPerPixel) + " bits per pixel");
  }
  if (format.scanlinePad != 8 && format.scanlinePad != 16 && format.scanlinePad != 32) {
    return unsupported("scanline pad of " + std::to_string(format.scanlinePad) + " bits");
  }
  const uint64_t limit = format.bitsPerPixel == 32 ? 0xffffffffull : (1ull << format.bitsPerPixel) - 1;
  for (uint32_t mask : {format.redMask, format.greenMask, format.blueMask}) {
    if (!Channel(mask).contiguous() || mask > limit) return unsupported("not a true-colour visual");
  }
  return std::nullopt;
}

bool isBgrx(const PixelFormat& format) {
  return format.bitsPerPixel == 32 && !format.mostSignificantFirst && format.redMask == 0xff0000u &&
         format.greenMask == 0xff00u && format.blueMask == 0xffu;
}

size_t rowStride(const PixelFormat& format, int64_t width) {
  const uint64_t bits = static_cast<uint64_t>(width) * static_cast<uint64_t>(format.bitsPerPixel);
  const uint64_t pad = static_cast<uint64_t>(format.scanlinePad);
  return static_cast<size_t>((bits + pad - 1) / pad * pad / 8);
}

void convertBgrxToRgba(const uint8_t* src, uint8_t* dst, size_t count) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    convertBgrxAvx2(src, dst, count);
    return;
  }
#endif
  convertBgrxBaseline(src, dst, count);
}

void convertRows(const PixelFormat& format, const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                 int64_t width, int64_t height) {
  const size_t w = static_cast<size_t>(width);
  if constexpr (std::endian::native == std::endian::little) {
    if (isBgrx(format)) {
      if (srcStride == w * 4 && dstStride == w * 4) {
        convertBgrxToRgba(src, dst, w * static_cast<size_t>(height));
        return;
      }
      for (int64_t y = 0; y < height; ++y) convertBgrxToRgba(src + y * srcStride, dst + y * dstStride, w);
      return;
    }
  }
  const Channel red(format.redMask), green(format.greenMask), blue(format.blueMask);
  const int bytes = format.bitsPerPixel / 8;
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* in = src + y * srcStride;
    uint8_t* out = dst + y * dstStride;
    for (size_t x = 0; x < w; ++x, in += bytes, out += 4) {
      const uint32_t p = loadPixel(in, bytes, format.mostSignificantFirst);
      out[0] = red.read(p);
      out[1] = green.read(p);
      out[2] = blue.read(p);
      out[3] = 255;
    }
  }
}

}  // namespace talvane::x11
