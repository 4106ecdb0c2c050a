// Writes RGBA images as PNG: one fixed row filter and a fast deflate level, bands of rows compressed in parallel.
#include <libdeflate.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "talvane/image/deflate_join.h"
#include "talvane/image/encoders.h"

namespace talvane::image {
namespace {

// The "Sub" filter (each byte minus the byte one pixel to the left) turns the long flat runs
// and horizontal gradients of a desktop into runs of zeros, and costs one pass per row.
constexpr uint8_t kFilterSub = 1;
// libdeflate's level is chosen per band from how flat the filtered band is. On flat content
// (windows, text, gradients: most filtered bytes zero) level 3 is as fast as any lower level and
// about a fifth smaller; on photo-like content (a wallpaper) level 1 takes 0.6 of level 3's time
// for a file 4 % larger. Levels 4 and up cost more time than they save bytes.
// See bench/image_bench.cpp and bench/plugin_bench.cpp.
constexpr int kFlatLevel = 3;
constexpr int kDetailedLevel = 1;
constexpr double kFlatZeroShare = 0.8;

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Appends one chunk: length, type, data, CRC-32 over type and data.
void putChunk(std::vector<uint8_t>& out, std::string_view type, const uint8_t* data, size_t size) {
  putU32(out, static_cast<uint32_t>(size));
  const size_t typeAt = out.size();
  out.insert(out.end(), type.begin(), type.end());
  if (size > 0) out.insert(out.end(), data, data + size);
  putU32(out, libdeflate_crc32(0, out.data() + typeAt, out.size() - typeAt));
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using scratchBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// An uninitialised buffer for the filtered image. Fresh pages are costly to fault in one by one
// (several milliseconds per 8 MiB on a virtual machine), so buffers of a few MiB are placed on
// 2 MiB boundaries and offered to the kernel for huge pages.
scratchBuffer allocateScratch(size_t size) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size < 2 * kHugePage) return scratchBuffer(static_cast<uint8_t*>(std::malloc(size)));
  const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(kHugePage, rounded));
  if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
  return scratchBuffer(p);
}

// dst[i] = src[i] - src[i-4] for every byte of the row but the first pixel, eight bytes at a
// time: a byte-wise subtraction without borrows between bytes. Returns how many of the filtered
// bytes are zero (the first pixel's aside).
size_t filterSub(const uint8_t* src, uint8_t* dst, size_t stride) {
  std::memcpy(dst, src, std::min<size_t>(4, stride));
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  size_t zeros = 0;
  size_t i = 4;
  for (; i + 8 <= stride; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, src + i, 8);
    std::memcpy(&b, src + i - 4, 8);
    const uint64_t d = ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
    std::memcpy(dst + i, &d, 8);
    // 1 in each byte of d that is zero, exactly (no carries cross bytes); the multiplication
    // sums the eight bytes into the top one (a portable popcount would be a library call).
    const uint64_t zeroBytes = (~(((d & kLow7) + kLow7) | d | kLow7)) >> 7;
    zeros += static_cast<size_t>((zeroBytes * 0x0101010101010101ull) >> 56);
  }
  for (; i < stride; ++i) {
    dst[i] = static_cast<uint8_t>(src[i] - src[i - 4]);
    zeros += dst[i] == 0;
  }
  return zeros;
}

// One horizontal band of the image, filtered and compressed on its own. Every band but the last
// ends on a byte boundary without a final block, so the bands concatenate into one deflate stream.
struct stripe {
  size_t firstRow = 0, rows = 0;
  bool last = false;
  scratchBuffer data;  // the compressed band
  size_t size = 0;
  uint32_t adler = 1;  // Adler-32 of the band's filtered bytes
  support::Status err;
};

// What one thread keeps from band to band: a buffer for the filtered rows of the band at hand
// (so the whole filtered image is never in memory at once) and a compressor per level.
struct bandWorker {
  scratchBuffer raw;
  size_t rawCapacity = 0;
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> flat, detailed;
};

void compressStripe(const RgbaImage& image, stripe& s, bandWorker& w) {
  const size_t stride = static_cast<size_t>(image.width) * 4;
  // Filtered scanlines: a filter-type byte, then the row. The buffers are left uninitialised:
  // zeroing them would cost as much as the compression.
  const size_t rawSize = s.rows * (stride + 1);
  if (rawSize > w.rawCapacity) {
    w.raw = allocateScratch(rawSize);
    w.rawCapacity = w.raw ? rawSize : 0;
    if (!w.raw) {
      s.err = support::Error::New("png: out of memory for " + std::to_string(rawSize) + " bytes");
      return;
    }
  }
  uint8_t* raw = w.raw.get();
  size_t zeros = 0;
  for (size_t y = 0; y < s.rows; ++y) {
    uint8_t* row = raw + y * (stride + 1);
    row[0] = kFilterSub;
    zeros += filterSub(image.pixels.data() + (s.firstRow + y) * stride, row + 1, stride);
  }
  s.adler = libdeflate_adler32(1, raw, rawSize);

  const bool flat = static_cast<double>(zeros) >= kFlatZeroShare * static_cast<double>(rawSize);
  auto& compressor = flat ? w.flat : w.detailed;
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(flat ? kFlatLevel : kDetailedLevel));
  if (!compressor) {
    s.err = support::Error::New("png: cannot allocate the compressor");
    return;
  }
  // Room for the empty stored block that byte-aligns a joined band.
  const size_t capacity = libdeflate_deflate_compress_bound(compressor.get(), rawSize) + 8;
  s.data = scratchBuffer(static_cast<uint8_t*>(std::malloc(capacity)));  // only the written part is touched
  if (!s.data) {
    s.err = support::Error::New("png: out of memory for " + std::to_string(capacity) + " bytes");
    return;
  }
  s.size = libdeflate_deflate_compress(compressor.get(), raw, rawSize, s.data.get(), capacity);
  if (s.size == 0) {
    s.err = support::Error::New("png: compression failed");
    return;
  }
  if (!s.last) {
    auto joinable = MakeDeflateJoinable(s.data.get(), s.size, capacity);
    if (!joinable) {
      s.err = joinable.error().Wrap("png");
      return;
    }
    s.size = *joinable;
  }
}

// Filtered bytes per band. Bands of about a megabyte keep the filter buffers small and in cache,
// let each band pick its own level, and share out evenly between threads; a boundary costs a few
// hundred bytes of matches the band below cannot reach.
constexpr size_t kBandBytes = size_t{1} << 20;
constexpr size_t kMaxBands = 256;
constexpr unsigned kMaxThreads = 8;

int defaultStripes(const RgbaImage& image) {
  return static_cast<int>(std::clamp<size_t>(image.pixels.size() / kBandBytes, 1, kMaxBands));
}

}  // namespace

support::Result<std::vector<uint8_t>> EncodePNG(const RgbaImage& image) {
  return EncodePNGStriped(image, defaultStripes(image));
}

support::Result<std::vector<uint8_t>> EncodePNGStriped(const RgbaImage& image, int stripeCount) {
  const size_t width = static_cast<size_t>(image.width);
  const size_t height = static_cast<size_t>(image.height);

  // Bands of whole rows, taken in turn by up to one thread per core; this thread is one of them.
  const size_t count = std::clamp<size_t>(static_cast<size_t>(std::max(stripeCount, 1)), 1, height);
  std::vector<stripe> stripes(count);
  for (size_t i = 0; i < count; ++i) {
    stripes[i].firstRow = height * i / count;
    stripes[i].rows = height * (i + 1) / count - stripes[i].firstRow;
    stripes[i].last = i + 1 == count;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    bandWorker w;
    for (size_t i = next++; i < count; i = next++) compressStripe(image, stripes[i], w);
  };
  const size_t threads = std::min<size_t>(count, std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads));
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (size_t i = 1; i < threads; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running take every band
    }
  }
  work();
  for (std::thread& t : workers) t.join();

  // The zlib stream: header, the bands' deflate data, the Adler-32 of all filtered bytes.
  size_t zsize = 2 + 4;
  uint32_t adler = 1;
  for (const stripe& s : stripes) {
    if (s.err) return *s.err;
    zsize += s.size;
    adler = CombineAdler32(adler, s.adler, static_cast<uint64_t>(s.rows) * (width * 4 + 1));
  }
  static constexpr uint8_t kZlibHeader[2] = {0x78, 0x5E};  // deflate, 32 KiB window, "fast" level
  auto appendStream = [&](std::vector<uint8_t>& to) {
    to.insert(to.end(), std::begin(kZlibHeader), std::end(kZlibHeader));
    for (const stripe& s : stripes) to.insert(to.end(), s.data.get(), s.data.get() + s.size);
    putU32(to, adler);
  };

  std::vector<uint8_t> out;
  out.reserve(zsize + 64 + (zsize / (1u << 30) + 1) * 12);
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));

  std::vector<uint8_t> ihdr;
  putU32(ihdr, static_cast<uint32_t>(width));
  putU32(ihdr, static_cast<uint32_t>(height));
  // 8 bits per sample, colour type 6 (RGB with alpha), deflate, filter method 0 (a filter byte
  // per row), no interlace.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  putChunk(out, "IHDR", ihdr.data(), ihdr.size());

  // A chunk holds at most 2^31-1 bytes: a stream up to 1 GiB goes straight into one IDAT chunk,
  // a larger one is split into 1 GiB chunks.
  constexpr size_t kMaxChunk = size_t{1} << 30;
  if (zsize <= kMaxChunk) {
    putU32(out, static_cast<uint32_t>(zsize));
    const size_t typeAt = out.size();
    out.insert(out.end(), {'I', 'D', 'A', 'T'});
    appendStream(out);
    putU32(out, libdeflate_crc32(0, out.data() + typeAt, out.size() - typeAt));
  } else {
    std::vector<uint8_t> zdata;
    zdata.reserve(zsize);
    appendStream(zdata);
    for (size_t at = 0; at < zdata.size(); at += kMaxChunk) {
      putChunk(out, "IDAT", zdata.data() + at, std::min(kMaxChunk, zdata.size() - at));
    }
  }
  putChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace talvane::image
