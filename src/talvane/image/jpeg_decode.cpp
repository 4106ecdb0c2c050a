// Reads a baseline or progressive JPEG into RGBA through libjpeg-turbo, with the library's fatal errors as values.
// jpeglib.h needs size_t and FILE declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>

#include <jpeglib.h>

#include "talvane/image/image.h"
#include "talvane/image/jpeg_errors.h"

namespace talvane::image {
namespace {

// The header's size, then the pixels into `out` (sized here, before any longjmp can skip a
// destructor: only trivially destructible locals live in this frame). Returns false with
// `mgr.message` set, or with `tooLarge` set for a header beyond 2^28 pixels.
bool decompress(const std::vector<uint8_t>& bytes, JpegErrorManager& mgr, RgbaImage& out, bool& tooLarge) {
  jpeg_decompress_struct cinfo;
  cinfo.err = useJpegErrors(mgr);
  if (setjmp(mgr.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  const uint64_t pixels = static_cast<uint64_t>(cinfo.image_width) * cinfo.image_height;
  if (pixels == 0 || pixels > (uint64_t{1} << 28)) {
    tooLarge = true;
    out.width = cinfo.image_width;
    out.height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
  const size_t stride = static_cast<size_t>(out.width) * 4;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

support::Result<RgbaImage> DecodeJPEG(const std::vector<uint8_t>& bytes) {
  JpegErrorManager mgr{};
  RgbaImage out;
  bool tooLarge = false;
  if (!decompress(bytes, mgr, out, tooLarge)) {
    if (tooLarge) {
      return support::Error::New("jpeg: unsupported dimensions " + std::to_string(out.width) + "x" +
                                 std::to_string(out.height));
    }
    return support::Error::New(std::string("jpeg: ") + mgr.message);
  }
  return out;
}

}  // namespace talvane::image
