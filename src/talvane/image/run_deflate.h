// A deflate encoder for filtered screen images: literals, runs of one repeated byte and, where text makes them pay, nearby repeats; Huffman codes fitted to each block.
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

// Which matches RunDeflate looks for.
enum class Matches {
  kChoose,    // runs only, or nearby matches too where a sample shows few literals (text, flat)
  kRunsOnly,  // literals and runs of the byte before as matches at distance 1
  kNearby,    // also repeats of earlier bytes within deflate's 32 KiB window
  kDeclinePhotos,  // as kChoose, but writes nothing and returns 0 where the sample is mostly
                   // literals (photographs, video, noise): a general matcher may do better there
};

// Bytes `out` must offer for `size` input bytes.
size_t RunDeflateBound(size_t size);

// Compresses data[0, size) (size at least 1) into dynamic-Huffman deflate blocks and returns the
// bytes written (0 where kDeclinePhotos declines). Filtered screen content is mostly runs of one byte (flat areas), literals
// (photos) and, in text, repeats of a glyph's bytes along its line. Runs are found from masks
// at one comparison per 8 bytes; nearby repeats cost a hash lookup per literal, which pays only
// where literals are few, so kChoose looks for them only there. Matches never reach before
// data[0], so a stream never refers to data before its own start. Thread-safe; the match path
// borrows scratch buffers (without them it falls back to runs only).
size_t RunDeflate(const uint8_t* data, size_t size, BlockEnd end, uint8_t* out, Matches matches = Matches::kChoose);

}  // namespace talvane::image
