// Joins raw deflate streams: walks a stream's blocks to find its end, clears its final flag and byte-aligns it with an empty stored block.
#include "talvane/image/deflate_join.h"

#include <array>
#include <cstring>
#include <string>

namespace talvane::image {
namespace {

support::Error malformed(const std::string& what) { return support::Error::New("deflate: " + what); }

// Reads bits least significant first, as deflate packs them, from a 64-bit buffer refilled eight
// bytes at a time. Reads past the end see zero bits; `overran` tells whether any were consumed,
// which makes the stream truncated.
class bitReader {
 public:
  bitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // At least the next 56 bits, not consumed.
  uint64_t peek() {
    if (count_ < 56) refill();
    return buf_;
  }
  // Consumes n <= 56 bits, which the last peek must have covered.
  void skip(unsigned n) {
    buf_ >>= n;
    count_ -= n;
  }
  uint32_t take(unsigned n) {  // n <= 32
    const uint32_t v = static_cast<uint32_t>(peek() & ((uint64_t{1} << n) - 1));
    skip(n);
    return v;
  }
  // Consumes any number of bits.
  void skipLong(size_t n) {
    if (n <= count_) {
      skip(static_cast<unsigned>(n));
      return;
    }
    n -= count_;
    buf_ = 0;
    count_ = 0;
    next_ += n / 8;
    peek();
    skip(static_cast<unsigned>(n % 8));
  }
  void alignToByte() { skip(count_ % 8); }  // loaded bits always end on a byte boundary
  size_t pos() const { return next_ * 8 - count_; }
  bool overran() const { return pos() > size_ * 8; }

 private:
  void refill() {
    if (next_ + 8 <= size_) {
      uint64_t word;
      std::memcpy(&word, data_ + next_, 8);  // little-endian hosts only, as everything X11 here
      // Bits of a byte only partly taken stay above count_; loading that byte again later puts the
      // same bits in the same places.
      buf_ |= word << count_;
      const unsigned bytes = (63 - count_) / 8;
      next_ += bytes;
      count_ += bytes * 8;
      return;
    }
    while (count_ <= 56) {
      const uint64_t byte = next_ < size_ ? data_[next_] : 0;
      buf_ |= byte << count_;
      ++next_;
      count_ += 8;
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t next_ = 0;    // the next byte to load
  uint64_t buf_ = 0;   // loaded, unconsumed bits, the next one lowest
  unsigned count_ = 0; // how many bits of buf_ are loaded
};

// A canonical Huffman code: codes up to kFastBits long resolve with one table look-up, longer
// ones bit by bit from the counts per length.
class huffmanCode {
 public:
  static constexpr unsigned kFastBits = 10;

  // False when the lengths over-subscribe the code space (incomplete codes are allowed, as a
  // one-symbol distance code is).
  bool build(const uint8_t* lengths, unsigned n) {
    count_.fill(0);
    for (unsigned s = 0; s < n; ++s) ++count_[lengths[s]];
    count_[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
      left = left * 2 - count_[len];
      if (left < 0) return false;
    }
    std::array<uint16_t, 16> offset{};
    for (unsigned len = 1; len < 15; ++len) offset[len + 1] = static_cast<uint16_t>(offset[len] + count_[len]);
    for (unsigned s = 0; s < n; ++s) {
      if (lengths[s] != 0) symbols_[offset[lengths[s]]++] = static_cast<uint16_t>(s);
    }
    // Fast table, indexed by the next kFastBits stream bits: codes are sent most significant bit
    // first, so each code is entered bit-reversed, once for every value of the bits after it.
    fast_.fill(0);
    unsigned code = 0, index = 0;
    for (unsigned len = 1; len <= kFastBits; ++len) {
      for (unsigned i = 0; i < count_[len]; ++i, ++code, ++index) {
        unsigned reversed = 0;
        for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
        for (unsigned at = reversed; at < (1u << kFastBits); at += 1u << len) {
          fast_[at] = static_cast<uint16_t>(symbols_[index] << 4 | len);
        }
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol, or -1 for a bit pattern that is no code.
  int decode(bitReader& in) const {
    const uint64_t bits = in.peek();
    const uint16_t entry = fast_[bits & ((1u << kFastBits) - 1)];
    if (entry != 0) {
      in.skip(entry & 15u);
      return entry >> 4;
    }
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1u);
      const int count = count_[len];
      if (code - first < count) {
        in.skip(len);
        return symbols_[static_cast<size_t>(index + code - first)];
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  std::array<uint16_t, 16> count_{};
  std::array<uint16_t, 288> symbols_{};
  std::array<uint16_t, 1u << kFastBits> fast_{};
};

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Skips the symbols of one Huffman-coded block up to and including its end-of-block code.
support::Status skipSymbols(bitReader& in, const huffmanCode& literals, const huffmanCode& distances) {
  for (;;) {
    if (in.overran()) return malformed("stream ends inside a block");
    const int symbol = literals.decode(in);
    if (symbol < 0) return malformed("invalid literal/length code");
    if (symbol < 256) continue;
    if (symbol == 256) return {};
    if (symbol - 257 >= 29) return malformed("invalid length symbol");
    in.skip(kLengthExtra[symbol - 257]);
    const int distance = distances.decode(in);
    if (distance < 0 || distance >= 30) return malformed("invalid distance code");
    in.skip(kDistanceExtra[distance]);
  }
}

const huffmanCode& fixedLiterals() {
  static const huffmanCode code = [] {
    uint8_t lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    huffmanCode c;
    c.build(lengths, 288);
    return c;
  }();
  return code;
}

const huffmanCode& fixedDistances() {
  static const huffmanCode code = [] {
    uint8_t lengths[30];
    std::memset(lengths, 5, 30);
    huffmanCode c;
    c.build(lengths, 30);
    return c;
  }();
  return code;
}

// Reads the code tables at the start of a dynamic block.
support::Status readDynamicCodes(bitReader& in, huffmanCode& literals, huffmanCode& distances) {
  const unsigned literalCount = in.take(5) + 257;
  const unsigned distanceCount = in.take(5) + 1;
  const unsigned lengthCodeCount = in.take(4) + 4;
  if (literalCount > 286 || distanceCount > 30) return malformed("too many codes in a dynamic block");
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint8_t lengthLengths[19] = {};
  for (unsigned i = 0; i < lengthCodeCount; ++i) lengthLengths[kOrder[i]] = static_cast<uint8_t>(in.take(3));
  huffmanCode lengthCode;
  if (!lengthCode.build(lengthLengths, 19)) return malformed("invalid code length code");

  uint8_t lengths[286 + 30] = {};
  const unsigned total = literalCount + distanceCount;
  for (unsigned i = 0; i < total;) {
    if (in.overran()) return malformed("stream ends inside the code lengths");
    const int symbol = lengthCode.decode(in);
    if (symbol < 0) return malformed("invalid code length symbol");
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat = 0;
    if (symbol == 16) {
      if (i == 0) return malformed("repeat of no code length");
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else if (symbol == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (i + repeat > total) return malformed("code lengths overrun their table");
    std::memset(lengths + i, value, repeat);
    i += repeat;
  }
  if (lengths[256] == 0) return malformed("block without an end-of-block code");
  if (!literals.build(lengths, literalCount) || !distances.build(lengths + literalCount, distanceCount)) {
    return malformed("invalid literal or distance code");
  }
  return {};
}

}  // namespace

support::Result<DeflateEnd> FindDeflateEnd(const uint8_t* data, size_t size) {
  bitReader in(data, size);
  huffmanCode literals, distances;
  for (;;) {
    const size_t blockStart = in.pos();
    const bool final = in.take(1) != 0;
    const unsigned type = in.take(2);
    if (type == 0) {
      in.alignToByte();
      const uint32_t length = in.take(16);
      const uint32_t complement = in.take(16);
      if ((length ^ 0xFFFFu) != complement) return malformed("stored block length mismatch");
      in.skipLong(size_t{length} * 8);
    } else if (type == 1) {
      if (auto err = skipSymbols(in, fixedLiterals(), fixedDistances())) return *err;
    } else if (type == 2) {
      if (auto err = readDynamicCodes(in, literals, distances)) return *err;
      if (auto err = skipSymbols(in, literals, distances)) return *err;
    } else {
      return malformed("invalid block type");
    }
    if (in.overran()) return malformed("stream ends inside a block");
    if (final) return DeflateEnd{blockStart, in.pos()};
  }
}

support::Result<size_t> MakeDeflateJoinable(uint8_t* data, size_t size, size_t capacity) {
  auto end = FindDeflateEnd(data, size);
  if (!end) return end.error();
  data[end->finalFlagBit / 8] &= static_cast<uint8_t>(~(1u << (end->finalFlagBit % 8)));
  // An empty stored block: three zero header bits (not final, type 0), zero bits up to the next
  // byte, then LEN 0 and NLEN 0xFFFF.
  const size_t headerEnd = end->endBit + 3;
  const size_t aligned = (headerEnd + 7) / 8;
  if (aligned + 4 > capacity) return malformed("no room to end the stream on a byte boundary");
  if (end->endBit % 8 != 0) data[end->endBit / 8] &= static_cast<uint8_t>((1u << (end->endBit % 8)) - 1);
  for (size_t i = (end->endBit + 7) / 8; i < aligned; ++i) data[i] = 0;
  static constexpr uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(data + aligned, kEmptyStored, 4);
  return aligned + 4;
}

}  // namespace talvane::image
