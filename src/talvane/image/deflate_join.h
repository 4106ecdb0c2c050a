// Joins separately compressed raw deflate streams into one stream, so a photo-like band that libdeflate compressed can be followed by the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/error.h"

namespace talvane::image {

// Where a complete raw deflate stream ends: the bit that marks its last block as final, and the
// first bit after that block. Bits count from bit 0 (least significant) of byte 0.
struct DeflateEnd {
  size_t finalFlagBit = 0;
  size_t endBit = 0;
};

// Walks the blocks of a raw deflate stream without producing its output. Fails on a stream that
// is malformed or ends before its final block does.
support::Result<DeflateEnd> FindDeflateEnd(const uint8_t* data, size_t size);

// Turns the complete raw deflate stream in data[0, size) into one that another stream may follow:
// its final block becomes an ordinary one and an empty stored block (the marker of a sync flush)
// brings it to a byte boundary. `capacity` must be at least size + 5. Returns the new size.
support::Result<size_t> MakeDeflateJoinable(uint8_t* data, size_t size, size_t capacity);

}  // namespace talvane::image
