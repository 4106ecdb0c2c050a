// Length-limited Huffman code lengths and the canonical deflate codes they define.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvane::image {

// Code lengths for symbols 0..n-1 (n at most 320) from their counts: 0 for a symbol that does not
// occur, otherwise at most `maxLength` bits. With two or more occurring symbols the code is
// complete; a single occurring symbol gets length 1. Lengths are written to `lengths`.
void HuffmanLengths(const uint32_t* counts, size_t n, int maxLength, uint8_t* lengths);

// The canonical codes of deflate for the given lengths (at most 15 bits), each bit-reversed so it
// can be written least significant bit first, as deflate's bit order needs.
void CanonicalCodes(const uint8_t* lengths, size_t n, uint16_t* codes);

}  // namespace talvane::image
