// Combines Adler-32 checksums of consecutive parts.
#include "talvane/image/adler32.h"

namespace talvane::image {

uint32_t CombineAdler32(uint32_t adlerA, uint32_t adlerB, uint64_t lengthB) {
  // Adler-32 is (a, b) with a = 1 + sum of bytes and b = sum of the running a's, both mod 65521.
  // Appending B adds B's byte sum to a, and to b its own b plus A's a for each of B's bytes
  // (less the 1 that both started with).
  constexpr uint64_t kBase = 65521;
  const uint64_t rem = lengthB % kBase;
  const uint64_t aA = adlerA & 0xFFFF, bA = adlerA >> 16;
  const uint64_t aB = adlerB & 0xFFFF, bB = adlerB >> 16;
  const uint64_t a = (aA + aB + kBase - 1) % kBase;
  const uint64_t b = (bA + bB + rem * aA + kBase - rem) % kBase;
  return static_cast<uint32_t>(b << 16 | a);
}

}  // namespace talvane::image
