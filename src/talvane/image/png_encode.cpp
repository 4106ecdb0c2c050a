// Writes RGBA images as PNG: one fixed row filter and a fast deflate level, tuned for desktop screenshots.
#include <libdeflate.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "talvane/image/encoders.h"

namespace talvane::image {
namespace {

// The "Sub" filter (each byte minus the byte one pixel to the left) turns the long flat runs
// and horizontal gradients of a desktop into runs of zeros, and costs one pass per row.
constexpr uint8_t kFilterSub = 1;
// Level 3 of libdeflate compresses a 1080p desktop five to six times faster than libpng's default
// (zlib level 6, adaptive filters) for a file about a tenth larger; levels 1 and 2 are no faster
// on such images and 4 and up cost more time than they save bytes. See bench/image_bench.cpp.
constexpr int kDeflateLevel = 3;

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
// time: a byte-wise subtraction without borrows between bytes.
void filterSub(const uint8_t* src, uint8_t* dst, size_t stride) {
  std::memcpy(dst, src, std::min<size_t>(4, stride));
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 4;
  for (; i + 8 <= stride; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, src + i, 8);
    std::memcpy(&b, src + i - 4, 8);
    const uint64_t d = ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
    std::memcpy(dst + i, &d, 8);
  }
  for (; i < stride; ++i) dst[i] = static_cast<uint8_t>(src[i] - src[i - 4]);
}

}  // namespace

support::Result<std::vector<uint8_t>> EncodePNG(const RgbaImage& image) {
  const size_t width = static_cast<size_t>(image.width);
  const size_t height = static_cast<size_t>(image.height);
  const size_t stride = width * 4;

  // Filtered scanlines: a filter-type byte, then the row. The big buffers are left uninitialised:
  // zeroing them would cost as much as the compression.
  const size_t rawSize = height * (stride + 1);
  scratchBuffer raw = allocateScratch(rawSize);
  if (!raw) return support::Error::New("png: out of memory for " + std::to_string(rawSize) + " bytes");
  for (size_t y = 0; y < height; ++y) {
    uint8_t* row = raw.get() + y * (stride + 1);
    row[0] = kFilterSub;
    filterSub(image.pixels.data() + y * stride, row + 1, stride);
  }

  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(kDeflateLevel));
  if (!compressor) return support::Error::New("png: cannot allocate the compressor");
  const size_t zbound = libdeflate_zlib_compress_bound(compressor.get(), rawSize);
  scratchBuffer zdata(static_cast<uint8_t*>(std::malloc(zbound)));  // only the written part is touched
  if (!zdata) return support::Error::New("png: out of memory for " + std::to_string(zbound) + " bytes");
  const size_t zsize = libdeflate_zlib_compress(compressor.get(), raw.get(), rawSize, zdata.get(), zbound);
  if (zsize == 0) return support::Error::New("png: compression failed");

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

  // A chunk holds at most 2^31-1 bytes; split the stream into 1 GiB IDAT chunks.
  constexpr size_t kMaxChunk = size_t{1} << 30;
  for (size_t at = 0; at < zsize; at += kMaxChunk) {
    putChunk(out, "IDAT", zdata.get() + at, std::min(kMaxChunk, zsize - at));
  }
  putChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace talvane::image
