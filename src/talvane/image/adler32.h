// Adler-32 of joined data from the checksums of its parts, so PNG bands filtered in parallel need no second pass over their bytes.
#pragma once

#include <cstdint>

namespace talvane::image {

// The Adler-32 checksum of A followed by B, from the checksums of A and of B and B's length.
uint32_t CombineAdler32(uint32_t adlerA, uint32_t adlerB, uint64_t lengthB);

}  // namespace talvane::image
