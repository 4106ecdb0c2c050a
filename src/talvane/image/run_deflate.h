// A deflate encoder for filtered screen images: literals and runs of one repeated byte, one block of Huffman codes fitted to its data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvane::image {

// How a block of RunDeflate ends.
enum class BlockEnd {
  kFinal,    // the last block of the stream, padded to a whole byte
  kJoinable, // followed by an empty stored block, so the output ends on a byte boundary and
             // another stream's blocks can follow it by plain concatenation
};

// Bytes `out` must offer for `size` input bytes.
size_t RunDeflateBound(size_t size);

// Compresses data[0, size) (size at least 1) into one dynamic-Huffman deflate block and returns
// the bytes written. Only two kinds of token are used: a literal byte, and a run of the byte
// before it as a match at distance 1. Filtered screen content is mostly such runs (flat areas)
// and literals (text and photos), and finding runs costs one comparison per 8 bytes, where a
// general match finder costs a hash lookup per byte. The first byte is always a literal, so a
// block never refers to data before its own start.
size_t RunDeflate(const uint8_t* data, size_t size, BlockEnd end, uint8_t* out);

}  // namespace talvane::image
