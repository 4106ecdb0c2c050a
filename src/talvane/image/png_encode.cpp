// Writes RGBA images as PNG: rows filtered per row, bands of rows deflated in parallel (the screen deflate, libdeflate for photo-like bands) and joined.
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "talvane/image/adler32.h"
#include "talvane/image/band_workers.h"
#include "talvane/image/deflate_join.h"
#include "talvane/image/encoders.h"
#include "talvane/image/png_filter.h"
#include "talvane/image/run_deflate.h"
#include "talvane/image/scratch_pool.h"

namespace talvane::image {
namespace {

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

// One horizontal band of the image, filtered and compressed on its own into deflate blocks that
// end on a byte boundary (all but the last band) or end the stream (the last), so the bands'
// outputs concatenate into one deflate stream.
struct Band {
  size_t firstRow = 0, rows = 0;
  bool last = false;
  ScratchBuffer data;  // the compressed band
  size_t size = 0;
  uint32_t adler = 1;   // Adler-32 of the band's filtered bytes
  bool opaque = true;   // with 3 bytes per pixel: every pixel had alpha 255
  support::Status err;
};

support::Error outOfMemory(size_t bytes) {
  return support::Error::New("png: out of memory for " + std::to_string(bytes) + " bytes");
}

// Photo-like bands: their filtered residues recur in short strings at any distance (noise that
// moves all three channels alike leaves triples of one residue), which the screen deflate's runs
// and nearby matches miss: a gradient desktop with such noise came out at 1.58 of libpng's file.
// libdeflate's fastest level finds them, at four to five times the screen deflate's time per
// band, on the band threads like every other band. Where residues are wide and independent (a
// noise-heavy photograph) it finds next to nothing: a trial on a piece of the band decides.
constexpr int kPhotoLevel = 1;
constexpr size_t kTrialBytes = 64 * 1024;
// libdeflate takes the band when its trial output is at most this share of the screen deflate's.
constexpr double kPhotoGain = 0.9;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Each band thread keeps its compressor: allocating one clears hash tables of a few hundred KiB.
libdeflate_compressor* photoCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kPhotoLevel));
  return compressor.get();
}

// The band through libdeflate, made joinable unless it is the last. False (and nothing kept)
// when a compressor or buffer cannot be had; the screen deflate then takes the band.
bool compressPhotoBand(const uint8_t* filtered, size_t filteredSize, Band& b) {
  libdeflate_compressor* compressor = photoCompressor();
  if (compressor == nullptr) return false;
  // Room for the empty stored block that byte-aligns a joined band.
  const size_t capacity = libdeflate_deflate_compress_bound(compressor, filteredSize) + 8;
  ScratchBuffer out = TakeScratch(capacity);
  if (!out.data) return false;
  size_t size = libdeflate_deflate_compress(compressor, filtered, filteredSize, out.data.get(), capacity);
  if (size != 0 && !b.last) {
    // libdeflate ends its stream with a final block; the walk makes it one the next band follows.
    auto joinable = MakeDeflateJoinable(out.data.get(), size, capacity);
    size = joinable.ok() ? *joinable : 0;
  }
  if (size == 0) {
    ReturnScratch(std::move(out));
    return false;
  }
  out.Wrote(size);
  b.data = std::move(out);
  b.size = size;
  return true;
}

// Whether libdeflate makes a piece from the middle of the band clearly smaller than the screen
// deflate does; both outputs go to `trial`, which offers room for either.
bool libdeflateWinsTrial(const uint8_t* filtered, size_t filteredSize, uint8_t* trial, size_t trialCapacity) {
  libdeflate_compressor* compressor = photoCompressor();
  if (compressor == nullptr) return false;
  const size_t size = std::min(filteredSize, kTrialBytes);
  const uint8_t* piece = filtered + (filteredSize - size) / 2;
  const size_t screen = RunDeflate(piece, size, BlockEnd::kFinal, trial, Matches::kRunsOnly);
  const size_t general = libdeflate_deflate_compress(compressor, piece, size, trial, trialCapacity);
  return general != 0 && static_cast<double>(general) <= kPhotoGain * static_cast<double>(screen);
}

void compressBand(const RgbaImage& image, int bpp, PhotoBands photos, Band& b) {
  const size_t width = static_cast<size_t>(image.width);
  const size_t stride = width * 4;
  const size_t packed = width * static_cast<size_t>(bpp);
  const size_t rowBuffer = kRowPad + packed + kRowPad;
  const size_t filteredSize = b.rows * (packed + 1);
  // The rows as packed, the one above them, and the filtered band: a filter type byte, then the
  // row. Left uninitialised but for the zeros the filters read left of a row.
  ScratchBuffer scratch = TakeScratch(2 * rowBuffer + filteredSize);
  if (!scratch.data) {
    b.err = outOfMemory(2 * rowBuffer + filteredSize);
    return;
  }
  scratch.Wrote(2 * rowBuffer + filteredSize);
  uint8_t* above = scratch.data.get() + kRowPad;
  uint8_t* row = above + rowBuffer;
  uint8_t* filtered = row + packed + kRowPad;
  std::memset(above - kRowPad, 0, kRowPad);
  std::memset(row - kRowPad, 0, kRowPad);
  if (b.firstRow == 0) {
    std::memset(above, 0, packed);
  } else {
    PackRow(image.pixels.data() + (b.firstRow - 1) * stride, width, bpp, above);  // its own band checks it
  }
  for (size_t y = 0; y < b.rows; ++y) {
    if (!PackRow(image.pixels.data() + (b.firstRow + y) * stride, width, bpp, row)) {
      b.opaque = false;  // the image is encoded again with alpha; this band is done
      ReturnScratch(std::move(scratch));
      return;
    }
    FilterRow(row, above, packed, bpp, filtered + y * (packed + 1));
    std::swap(row, above);
  }
  b.adler = libdeflate_adler32(1, filtered, filteredSize);

  if (photos == PhotoBands::kAll && compressPhotoBand(filtered, filteredSize, b)) {
    ReturnScratch(std::move(scratch));
    return;
  }
  const size_t bound = RunDeflateBound(filteredSize);
  b.data = TakeScratch(bound);
  if (!b.data.data) {
    b.err = outOfMemory(bound);
    ReturnScratch(std::move(scratch));
    return;
  }
  const BlockEnd end = b.last ? BlockEnd::kFinal : BlockEnd::kJoinable;
  b.size = RunDeflate(filtered, filteredSize, end, b.data.data.get(),
                      photos == PhotoBands::kChoose ? Matches::kDeclinePhotos : Matches::kChoose);
  if (b.size == 0) {  // mostly literals: a photograph or noise
    const bool photo = libdeflateWinsTrial(filtered, filteredSize, b.data.data.get(), bound);
    b.data.Wrote(std::min(bound, RunDeflateBound(kTrialBytes)));
    ReturnScratch(std::move(b.data));
    if (photo && compressPhotoBand(filtered, filteredSize, b)) {
      ReturnScratch(std::move(scratch));
      return;
    }
    b.data = TakeScratch(bound);
    if (!b.data.data) {
      b.err = outOfMemory(bound);
      ReturnScratch(std::move(scratch));
      return;
    }
    b.size = RunDeflate(filtered, filteredSize, end, b.data.data.get(), Matches::kChoose);
  }
  b.data.Wrote(b.size + 8);  // the bit writer stores 8 bytes at a time
  ReturnScratch(std::move(scratch));
}

// Filtered bytes per band. Bands of about a megabyte keep a band's buffers in the caches, fit a
// Huffman table to each part of the screen, and share out evenly between threads; a boundary
// costs a few hundred bytes of header and a run the band below cannot continue.
constexpr size_t kBandBytes = size_t{1} << 20;
constexpr size_t kMaxBands = 256;

// About a megabyte per band, in a multiple of the threads: with five bands on two threads one
// thread would compress the last band alone, a fifth of the encode.
int defaultStripes(const RgbaImage& image) {
  const size_t bands = std::clamp<size_t>(image.pixels.size() * 3 / 4 / kBandBytes, 1, kMaxBands);
  const size_t threads = BandThreads();
  if (bands < threads) return static_cast<int>(bands);
  return static_cast<int>(std::min((bands + threads - 1) / threads * threads, kMaxBands));
}

// Compresses every band, taken in turn by this thread and the kept band workers.
void compressBands(const RgbaImage& image, int bpp, PhotoBands photos, std::vector<Band>& bands) {
  std::atomic<size_t> next{0};
  const std::function<void()> work = [&] {
    for (size_t i = next++; i < bands.size(); i = next++) compressBand(image, bpp, photos, bands[i]);
  };
  RunOnBandWorkers(std::min<size_t>(bands.size(), BandThreads()) - 1, work);
}

}  // namespace

support::Result<std::vector<uint8_t>> EncodePNG(const RgbaImage& image) {
  return EncodePNGStriped(image, defaultStripes(image));
}

support::Result<std::vector<uint8_t>> EncodePNGStriped(const RgbaImage& image, int stripeCount, PhotoBands photos) {
  const size_t width = static_cast<size_t>(image.width);
  const size_t height = static_cast<size_t>(image.height);

  const size_t count = std::clamp<size_t>(static_cast<size_t>(std::max(stripeCount, 1)), 1, height);
  std::vector<Band> bands(count);
  auto layOut = [&] {
    for (size_t i = 0; i < count; ++i) {
      bands[i] = Band{};
      bands[i].firstRow = height * i / count;
      bands[i].rows = height * (i + 1) / count - bands[i].firstRow;
      bands[i].last = i + 1 == count;
    }
  };
  // Screenshots are opaque: three bytes per pixel make a quarter less to filter and compress. A
  // band that meets a translucent pixel stops, and the image is encoded again with alpha.
  int bpp = 3;
  layOut();
  compressBands(image, bpp, photos, bands);
  if (std::any_of(bands.begin(), bands.end(), [](const Band& b) { return !b.opaque; })) {
    for (Band& b : bands) ReturnScratch(std::move(b.data));
    bpp = 4;
    layOut();
    compressBands(image, bpp, photos, bands);
  }

  // The zlib stream: header, the bands' deflate data, the Adler-32 of all filtered bytes.
  size_t zsize = 2 + 4;
  uint32_t adler = 1;
  for (const Band& b : bands) {
    if (b.err) {
      for (Band& each : bands) ReturnScratch(std::move(each.data));
      return *b.err;
    }
    zsize += b.size;
    adler = CombineAdler32(adler, b.adler, static_cast<uint64_t>(b.rows) * (width * static_cast<size_t>(bpp) + 1));
  }
  static constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};  // deflate, 32 KiB window, "fastest" level
  auto appendStream = [&](std::vector<uint8_t>& to) {
    to.insert(to.end(), std::begin(kZlibHeader), std::end(kZlibHeader));
    for (Band& b : bands) {
      to.insert(to.end(), b.data.data.get(), b.data.data.get() + b.size);
      ReturnScratch(std::move(b.data));
    }
    putU32(to, adler);
  };

  std::vector<uint8_t> out;
  out.reserve(zsize + 64 + (zsize / (1u << 30) + 1) * 12);
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));

  std::vector<uint8_t> ihdr;
  putU32(ihdr, static_cast<uint32_t>(width));
  putU32(ihdr, static_cast<uint32_t>(height));
  // 8 bits per sample, colour type 2 (RGB) or 6 (RGB with alpha), deflate, filter method 0 (a
  // filter byte per row), no interlace.
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(bpp == 3 ? 2 : 6), 0, 0, 0});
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
