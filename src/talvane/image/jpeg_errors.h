// libjpeg's fatal errors as values: error_exit, whose default ends the process, jumps back to the caller with the library's message.
#pragma once

// jpeglib.h needs size_t and FILE declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

namespace talvane::image {

// The caller calls setjmp(jump) in the frame that runs libjpeg; a fatal error lands there with
// `message` set. Only trivially destructible locals may live between the setjmp and the library
// calls, since the jump skips destructors.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

inline void onJpegError(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, mgr->message);
  std::longjmp(mgr->jump, 1);
}

inline void ignoreJpegMessage(j_common_ptr) {}

// The error manager to put in a compress or decompress struct's `err`: libjpeg's defaults, with
// fatal errors jumping to `mgr.jump` and warnings dropped.
inline jpeg_error_mgr* useJpegErrors(JpegErrorManager& mgr) {
  jpeg_error_mgr* err = jpeg_std_error(&mgr.pub);
  mgr.pub.error_exit = onJpegError;
  mgr.pub.output_message = ignoreJpegMessage;
  return err;
}

}  // namespace talvane::image
