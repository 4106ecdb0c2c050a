// Writes deflate's bit stream: codes packed least significant bit first into bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace talvane::image {

// Appends bit fields to a buffer the caller sized: every Put may store 8 bytes at the current
// position, so the buffer needs 8 bytes beyond the last byte written. Fields are up to 32 bits and
// carry no set bits above their count.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : start_(out), at_(out) {}

  void Put(uint64_t bits, unsigned count) {
    Add(bits, count);
    Flush();
  }

  // Add without the flush: the fields added since the last Flush may take at most 56 bits.
  void Add(uint64_t bits, unsigned count) {
    pending_ |= bits << filled_;
    filled_ += count;
  }

  void Flush() {
    std::memcpy(at_, &pending_, 8);  // whole bytes are final; the rest is rewritten later
    at_ += filled_ >> 3;
    pending_ >>= filled_ & ~7u;
    filled_ &= 7;
  }

  // Pads with zero bits to the next byte boundary.
  void AlignToByte() {
    if (filled_ > 0) Put(0, 8 - filled_);
  }

  // Bytes written so far, a partly filled last byte included.
  size_t Size() const { return static_cast<size_t>(at_ - start_) + (filled_ > 0 ? 1 : 0); }

 private:
  uint8_t* start_;
  uint8_t* at_;
  uint64_t pending_ = 0;
  unsigned filled_ = 0;  // bits of `pending_` not yet in a whole byte; always below 8 between calls
};

}  // namespace talvane::image
