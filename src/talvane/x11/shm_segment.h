// A System V shared-memory segment shared with one X connection, removed from the system as soon as it exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/error.h"

namespace talvane::x11 {

class Connection;

// A segment attached to this process and to the X server of one connection, through which the
// server writes images (MIT-SHM). It is marked for removal right after this process attaches
// it, so the system frees it once the last attachment goes, even when this process dies; no
// segment outlives its users. Not movable: the server knows it by the ID given here. The
// connection must outlive the segment.
class ShmSegment {
 public:
  // Creates a segment of `bytes` bytes and attaches it here and to the server. Errors: the
  // system's ("create shared memory segment of N bytes: …") or the server's refusal
  // ("attach shared memory: X error …"), which happens when the server runs elsewhere or as
  // another user.
  static support::Result<std::unique_ptr<ShmSegment>> Create(const Connection& conn, size_t bytes);
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // The server's name of the segment (an xcb_shm_seg_t).
  uint32_t id() const { return id_; }

 private:
  ShmSegment(const Connection& conn, uint8_t* data, size_t size, uint32_t id)
      : conn_(conn), data_(data), size_(size), id_(id) {}
  const Connection& conn_;
  uint8_t* data_;
  size_t size_;
  uint32_t id_;
};

}  // namespace talvane::x11
