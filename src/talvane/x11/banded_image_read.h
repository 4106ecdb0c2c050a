// Reading a rectangle of the root window into a shared segment in bands, so that its first rows can be used while the server still copies the rest.
#pragma once

#include <xcb/shm.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "support/error.h"

namespace talvane::x11 {

class Connection;
class ShmSegment;

// One MIT-SHM image request per band of rows, all sent at construction; the server answers them
// in order, each once its band is in the segment. Rows are laid out from the segment's start,
// `stride` bytes apart. The connection and the segment must outlive this object, and nobody else
// may use the connection meanwhile.
class BandedImageRead {
 public:
  BandedImageRead(const Connection& conn, const ShmSegment& segment, int16_t x, int16_t y, uint16_t width,
                  uint16_t height, size_t stride, int64_t bandRows);
  // Replies nobody waited for are discarded; the server has answered or will answer them
  // before any later request on the connection, so a later read of the segment sees its own rows.
  ~BandedImageRead();
  BandedImageRead(const BandedImageRead&) = delete;
  BandedImageRead& operator=(const BandedImageRead&) = delete;

  // Returns once the top `rows` rows (at most the height) are in the segment, or the first
  // error of the read ("read screen image: X error …", a broken connection), which every later
  // call returns too. Thread-safe: one caller at a time takes replies from the connection, the
  // others wait for it, and no lock is held while it waits for the server.
  support::Status AwaitRows(int64_t rows);

 private:
  const Connection& conn_;
  const int64_t height_;
  const int64_t bandRows_;
  std::vector<xcb_shm_get_image_cookie_t> cookies_;
  std::mutex mu_;
  std::condition_variable answeredChanged_;
  size_t answered_ = 0;    // bands whose reply was taken; guarded by mu_
  bool taking_ = false;    // a caller is taking a reply; guarded by mu_
  support::Status failed_; // guarded by mu_
};

}  // namespace talvane::x11
