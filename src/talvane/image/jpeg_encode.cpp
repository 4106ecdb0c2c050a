// Writes RGBA images as baseline JPEG through libjpeg-turbo, dropping the alpha channel.
// jpeglib.h needs size_t and FILE declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>

#include "talvane/image/encoders.h"

namespace talvane::image {
namespace {

// libjpeg reports fatal errors through error_exit, whose default ends the process; ours jumps
// back to the encoder with the library's message instead.
struct jpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onJpegError(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<jpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, mgr->message);
  std::longjmp(mgr->jump, 1);
}

void ignoreJpegMessage(j_common_ptr) {}

// Runs the whole libjpeg sequence. Only trivially destructible locals live between setjmp and a
// possible longjmp, so the jump skips no destructor. Returns false with `mgr.message` set on failure.
bool compress(const RgbaImage& image, int quality, jpegErrorManager& mgr, unsigned char** buffer,
              unsigned long* size) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&mgr.pub);
  mgr.pub.error_exit = onJpegError;
  mgr.pub.output_message = ignoreJpegMessage;
  if (setjmp(mgr.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;  // libjpeg-turbo reads RGBA directly and ignores alpha
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(image.width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

support::Result<std::vector<uint8_t>> EncodeJPEG(const RgbaImage& image, int quality) {
  // JPEG stores dimensions in 16 bits and libjpeg refuses sides above 65500.
  constexpr int64_t kMaxSide = 65500;
  if (image.width > kMaxSide || image.height > kMaxSide) {
    return support::Error::New("jpeg: image is too large: " + std::to_string(image.width) + "x" +
                               std::to_string(image.height) + " (max side 65500)");
  }
  jpegErrorManager mgr{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = compress(image, quality, mgr, &buffer, &size);
  std::vector<uint8_t> out;
  if (ok && buffer != nullptr) out.assign(buffer, buffer + size);
  std::free(buffer);  // jpeg_mem_dest allocates with malloc; the caller frees it
  if (!ok) return support::Error::New(std::string("jpeg: ") + mgr.message);
  if (out.empty()) return support::Error::New("jpeg: encoder produced no data");
  return out;
}

}  // namespace talvane::image
