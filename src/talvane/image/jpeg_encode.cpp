// Writes RGBA images and BGRX rows in place as baseline JPEG through libjpeg-turbo, dropping the alpha channel; bands of MCU rows encoded in parallel and joined at restart markers.
// jpeglib.h needs size_t and FILE declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <string>
#include <functional>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "talvane/image/band_workers.h"
#include "talvane/image/encoders.h"
#include "talvane/image/jpeg_errors.h"
#include "talvane/image/scratch_pool.h"

namespace talvane::image {
namespace {

// Pixel rows of one MCU row with libjpeg's default sampling for colour (4:2:0: luma sampled 2x2).
constexpr int64_t kMcuRows = 16;

// Rows [firstRow, firstRow + rows) of the image, encoded as a JPEG of their own.
struct Band {
  int64_t firstRow = 0, rows = 0;
  ScratchBuffer kept;             // the output buffer offered to libjpeg, from the scratch pool
  unsigned char* data = nullptr;  // the output: in `kept`, or malloc'd by libjpeg when it outgrew it
  unsigned long size = 0;
  bool ok = false;
  char message[JMSG_LENGTH_MAX] = {};
  support::Status rowsError;  // the rows never arrived: awaitRows's error
};

// Waits until the top `rows` rows are in place; false with the error kept in the band when they
// will not come. A function of its own, so no object with a destructor lives in compress's frame
// across a libjpeg call that may jump.
bool awaitRows(const PixelRows& image, int64_t rows, Band& b) {
  if (!image.awaitRows) return true;
  b.rowsError = image.awaitRows(rows);
  return !b.rowsError;
}

// Runs the whole libjpeg sequence for one band. Only trivially destructible locals live between
// setjmp and a possible longjmp, so the jump skips no destructor. With `restartEachRow` every
// MCU row ends with a restart marker, which is where bands can be joined.
void compress(const PixelRows& image, int quality, bool restartEachRow, Band& b) {
  b.kept = TakeScratch(static_cast<size_t>(std::max<int64_t>(b.rows * image.width, 64 << 10)));
  JpegErrorManager mgr{};
  jpeg_compress_struct cinfo;
  cinfo.err = useJpegErrors(mgr);
  if (setjmp(mgr.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::memcpy(b.message, mgr.message, sizeof b.message);
    b.ok = false;
    return;
  }
  jpeg_create_compress(&cinfo);
  // libjpeg starts from 4 KiB and doubles, copying each time; a kept buffer of a byte per pixel
  // holds a q90 band of any screen content seen so far (text about 0.4) without a copy or fresh
  // pages. A larger band still works: libjpeg moves it to a buffer of its own.
  b.data = b.kept.data.get();
  b.size = b.kept.capacity;
  jpeg_mem_dest(&cinfo, &b.data, &b.size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(b.rows);
  cinfo.input_components = 4;
  // libjpeg-turbo reads either order directly and ignores the fourth byte.
  cinfo.in_color_space = image.order == PixelOrder::kBGRX ? JCS_EXT_BGRX : JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  if (restartEachRow) {
    // Bands are cut at multiples of kMcuRows; other sampling would put MCU rows elsewhere.
    if (cinfo.comp_info[0].v_samp_factor * DCTSIZE != kMcuRows) ERREXIT(&cinfo, JERR_BAD_SAMPLING);
    cinfo.restart_in_rows = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[kMcuRows];
  while (cinfo.next_scanline < cinfo.image_height) {
    const JDIMENSION count = std::min<JDIMENSION>(kMcuRows, cinfo.image_height - cinfo.next_scanline);
    // One MCU row at a time: rows still arriving are encoded as soon as they are there.
    if (!awaitRows(image, b.firstRow + cinfo.next_scanline + count, b)) {
      jpeg_destroy_compress(&cinfo);
      b.ok = false;
      return;
    }
    for (JDIMENSION r = 0; r < count; ++r) {
      rows[r] = const_cast<JSAMPROW>(image.data + (static_cast<size_t>(b.firstRow) + cinfo.next_scanline + r) * image.stride);
    }
    jpeg_write_scanlines(&cinfo, rows, count);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  b.ok = true;
}

// Where a band's entropy-coded data lies: after its start-of-scan header, before EOI.
struct ScanData {
  size_t begin = 0, end = 0;
  size_t heightAt = 0;  // offset of the frame header's height field
  bool found = false;
};

ScanData findScan(const unsigned char* p, size_t size) {
  ScanData s;
  size_t at = 2;  // after SOI
  while (at + 4 <= size && p[at] == 0xFF) {
    const unsigned char marker = p[at + 1];
    const size_t length = static_cast<size_t>(p[at + 2]) << 8 | p[at + 3];
    if (marker == 0xC0 || marker == 0xC1) s.heightAt = at + 5;
    if (marker == 0xDA) {
      s.begin = at + 2 + length;
      s.end = size - 2;
      s.found = s.heightAt != 0 && s.begin <= s.end && p[size - 2] == 0xFF && p[size - 1] == 0xD9;
      return s;
    }
    at += 2 + length;
  }
  return s;
}

// Appends a band's entropy-coded data with its restart markers renumbered for their place in
// the whole image: the marker after MCU row r is RST(r mod 8).
void appendRenumbered(std::vector<uint8_t>& out, const unsigned char* p, size_t begin, size_t end, int64_t firstMcuRow) {
  const size_t from = out.size();
  out.insert(out.end(), p + begin, p + end);
  // Markers are rare (a stuffed 0xFF 0x00 about every few hundred bytes, a restart marker per MCU
  // row): memchr leaps to the next 0xFF, which is much faster than looking at every byte.
  uint8_t* at = out.data() + from;
  uint8_t* const last = out.data() + out.size() - 1;  // a 0xFF here has no code after it to rewrite
  while (at < last) {
    at = static_cast<uint8_t*>(std::memchr(at, 0xFF, static_cast<size_t>(last - at)));
    if (at == nullptr) break;
    const uint8_t next = at[1];
    if (next >= 0xD0 && next <= 0xD7) at[1] = static_cast<uint8_t>(0xD0 + (firstMcuRow + (next - 0xD0)) % 8);
    at += 2;  // the byte after 0xFF is a stuffed zero or a marker code, never the start of another
  }
}

// Bands of whole MCU rows, a few per core so a busy core does not hold up the join.
constexpr int64_t kBandsPerThread = 2;
constexpr int64_t kMinBandMcuRows = 4;

support::Result<std::vector<uint8_t>> joinBands(std::vector<Band>& bands, int64_t height) {
  std::vector<uint8_t> out;
  ScanData first = findScan(bands[0].data, bands[0].size);
  if (!first.found) return support::Error::New("jpeg: cannot find the scan of a band");
  size_t total = first.begin + 2;
  for (const Band& b : bands) total += b.size + 2;
  out.reserve(total);
  out.insert(out.end(), bands[0].data, bands[0].data + first.end);
  out[first.heightAt] = static_cast<uint8_t>(height >> 8);
  out[first.heightAt + 1] = static_cast<uint8_t>(height);
  for (size_t i = 1; i < bands.size(); ++i) {
    const int64_t firstMcuRow = bands[i].firstRow / kMcuRows;
    out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(0xD0 + (firstMcuRow - 1) % 8));
    ScanData s = findScan(bands[i].data, bands[i].size);
    if (!s.found) return support::Error::New("jpeg: cannot find the scan of a band");
    appendRenumbered(out, bands[i].data, s.begin, s.end, firstMcuRow);
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace

support::Result<std::vector<uint8_t>> EncodeJPEG(const RgbaImage& image, int quality) {
  return EncodeJPEGRows(RowsOf(image), quality);
}

support::Result<std::vector<uint8_t>> EncodeJPEGBanded(const RgbaImage& image, int quality, int bands) {
  return EncodeJPEGRowsBanded(RowsOf(image), quality, bands);
}

support::Result<std::vector<uint8_t>> EncodeJPEGRows(const PixelRows& image, int quality) {
  const unsigned threads = BandThreads();
  const int64_t mcuRows = (image.height + kMcuRows - 1) / kMcuRows;
  const int64_t bands = threads > 1 ? std::clamp<int64_t>(mcuRows / kMinBandMcuRows, 1, threads * kBandsPerThread) : 1;
  return EncodeJPEGRowsBanded(image, quality, static_cast<int>(bands));
}

support::Result<std::vector<uint8_t>> EncodeJPEGRowsBanded(const PixelRows& image, int quality, int bandCount) {
  // JPEG stores dimensions in 16 bits and libjpeg refuses sides above 65500.
  constexpr int64_t kMaxSide = 65500;
  if (image.width > kMaxSide || image.height > kMaxSide) {
    return support::Error::New("jpeg: image is too large: " + std::to_string(image.width) + "x" +
                               std::to_string(image.height) + " (max side 65500)");
  }
  const int64_t mcuRows = (image.height + kMcuRows - 1) / kMcuRows;
  const int64_t count = std::clamp<int64_t>(bandCount, 1, mcuRows);
  std::vector<Band> bands(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    bands[static_cast<size_t>(i)].firstRow = mcuRows * i / count * kMcuRows;
    const int64_t end = std::min(image.height, mcuRows * (i + 1) / count * kMcuRows);
    bands[static_cast<size_t>(i)].rows = end - bands[static_cast<size_t>(i)].firstRow;
  }
  const bool joined = bands.size() > 1;

  std::atomic<size_t> next{0};
  const std::function<void()> work = [&] {
    for (size_t i = next++; i < bands.size(); i = next++) compress(image, quality, joined, bands[i]);
  };
  RunOnBandWorkers(std::min<size_t>(BandThreads(), bands.size()) - 1, work);

  support::Result<std::vector<uint8_t>> out = std::vector<uint8_t>{};
  for (const Band& b : bands) {
    if (!b.ok) {
      out = b.rowsError ? *b.rowsError : support::Error::New(std::string("jpeg: ") + b.message);
      break;
    }
  }
  if (out.ok()) {
    if (joined) {
      out = joinBands(bands, image.height);
    } else {
      out->assign(bands[0].data, bands[0].data + bands[0].size);
    }
  }
  for (Band& b : bands) {
    if (b.data != b.kept.data.get()) {
      std::free(b.data);  // libjpeg's own buffer, malloc'd; the caller frees it
    } else if (b.ok) {
      b.kept.Wrote(b.size);
    } else {
      b.kept.Wrote(b.kept.capacity);  // how far a failed encode wrote is not known
    }
    ReturnScratch(std::move(b.kept));
  }
  if (out.ok() && out->empty()) return support::Error::New("jpeg: encoder produced no data");
  return out;
}

}  // namespace talvane::image
