// Run-length deflate: tokens counted in one pass, Huffman tables fitted to the counts, the block written in a second pass.
#include "talvane/image/run_deflate.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "talvane/image/bit_writer.h"
#include "talvane/image/huffman.h"

namespace talvane::image {
namespace {

constexpr size_t kLitLenSymbols = 286;
constexpr size_t kEndOfBlock = 256;
constexpr size_t kMaxMatch = 258;
// Shorter runs stay literals: in a flat area a literal zero costs a bit or two, so a match
// (length code, extra bits, distance bit) pays only from about this length on.
constexpr size_t kMinRun = 5;
static_assert(kMinRun >= 3, "every piece of a split run must be a whole match");

// Deflate's length symbols: for each match length 3..258 its symbol and extra bits.
struct LengthCode {
  uint16_t symbol;
  uint8_t extraBits;
  uint8_t extraValue;
};

constexpr std::array<LengthCode, kMaxMatch + 1> makeLengthCodes() {
  constexpr uint16_t base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr uint8_t extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::array<LengthCode, kMaxMatch + 1> table{};
  for (int s = 0; s < 29; ++s) {
    const int span = s == 28 ? 1 : (1 << extra[s]);
    for (int v = 0; v < span && base[s] + v <= 258; ++v) {
      // 258 has a symbol of its own; 227 + 31 under symbol 284 is never used for it.
      if (base[s] + v == 258 && s != 28) continue;
      table[static_cast<size_t>(base[s] + v)] = {static_cast<uint16_t>(257 + s), extra[s], static_cast<uint8_t>(v)};
    }
  }
  return table;
}
constexpr std::array<LengthCode, kMaxMatch + 1> kLengthCodes = makeLengthCodes();

// Bytes from `at` on that equal data[at - 1], at most up to `size`.
inline size_t runFrom(const uint8_t* data, size_t at, size_t size) {
  const size_t start = at;
  while (at + 8 <= size) {
    uint64_t here, before;
    std::memcpy(&here, data + at, 8);
    std::memcpy(&before, data + at - 1, 8);
    const uint64_t diff = here ^ before;
    if (diff != 0) return at - start + static_cast<size_t>(__builtin_ctzll(diff) >> 3);
    at += 8;
  }
  while (at < size && data[at] == data[at - 1]) ++at;
  return at - start;
}

// Bit i set when data[i] equals data[i - 1], for i in 0..63.
inline uint64_t repeatMask(const uint8_t* data) {
#if defined(__SSE2__)
  uint64_t mask = 0;
  for (int part = 0; part < 4; ++part) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * part));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * part - 1));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, before)))) << (16 * part);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(data[i] == data[i - 1]) << i;
  return mask;
#endif
}

// Positions of `mask` that begin kMinRun set bits in a row.
inline uint64_t runStarts(uint64_t mask) {
  uint64_t starts = mask;
  for (size_t i = 1; i < kMinRun; ++i) starts &= mask >> i;
  return starts;
}

// The one tokenisation both passes share, so the counted tokens are exactly the written ones.
// Runs are found 64 bytes at a time from a mask of bytes equal to their predecessor; a stretch
// without a run goes out as literals in one loop.
template <class Sink>
void tokenise(const uint8_t* data, size_t size, Sink& sink) {
  // Of each 64-byte mask, the starts in the first kUsable positions are certain; later ones
  // would need bytes beyond the mask.
  constexpr size_t kUsable = 64 - (kMinRun - 1);
  sink.literal(data[0]);
  size_t at = 1;
  while (at < size) {
    size_t literals;
    if (at + 64 <= size) {
      const uint64_t starts = runStarts(repeatMask(data + at)) & ((uint64_t{1} << kUsable) - 1);
      literals = starts == 0 ? kUsable : static_cast<size_t>(__builtin_ctzll(starts));
    } else {
      literals = 0;
      while (at + literals < size && runFrom(data, at + literals, size) < kMinRun) ++literals;
    }
    sink.literals(data + at, literals);
    at += literals;
    if (at >= size) break;
    size_t run = runFrom(data, at, size);
    if (run < kMinRun) continue;  // only a stretch of literals ended here
    at += run;
    while (run > 0) {
      size_t length = std::min(run, kMaxMatch);
      if (run - length > 0 && run - length < 3) length = run - 3;  // leave a match-sized rest
      sink.match(length);
      run -= length;
    }
  }
}

struct Counter {
  std::array<uint32_t, kLitLenSymbols> counts{};
  void literal(uint8_t b) { ++counts[b]; }
  void literals(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) ++counts[p[i]];
  }
  void match(size_t length) { ++counts[kLengthCodes[length].symbol]; }
};

// Literal codes with their lengths in one word (code | length << 16), so a literal costs one
// table load.
using LiteralTable = std::array<uint32_t, 256>;

struct Emitter {
  BitWriter& bits;
  const LiteralTable& literalCodes;
  // Length symbol, extra bits and the distance-1 code of every match length, as one field.
  std::array<uint32_t, kMaxMatch + 1> matchBits{};
  std::array<uint8_t, kMaxMatch + 1> matchCount{};

  void literal(uint8_t b) { bits.Put(literalCodes[b] & 0xFFFF, literalCodes[b] >> 16); }
  // Three literals of at most 15 bits each per flush of the writer.
  void literals(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      const uint32_t a = literalCodes[p[i]], b = literalCodes[p[i + 1]], c = literalCodes[p[i + 2]];
      bits.Add(a & 0xFFFF, a >> 16);
      bits.Add(b & 0xFFFF, b >> 16);
      bits.Add(c & 0xFFFF, c >> 16);
      bits.Flush();
    }
    for (; i < n; ++i) literal(p[i]);
  }
  void match(size_t length) { bits.Put(matchBits[length], matchCount[length]); }
};

// Counts the tokens of data[0, size). A large input is sampled: a quarter of it, in pieces
// spread over the whole, predicts the counts closely enough for the code, and every symbol
// keeps a count of at least one so the code can write what the sample missed.
std::array<uint32_t, kLitLenSymbols> countTokens(const uint8_t* data, size_t size) {
  constexpr size_t kPiece = 4096, kEvery = 4 * kPiece;
  Counter counter;
  if (size < 4 * kEvery) {
    tokenise(data, size, counter);
    return counter.counts;
  }
  for (size_t at = 0; at < size; at += kEvery) tokenise(data + at, std::min(kPiece, size - at), counter);
  for (size_t s = 0; s < kLitLenSymbols; ++s) counter.counts[s] = std::max<uint32_t>(counter.counts[s], 1);
  return counter.counts;
}

// The code length sequence of the block header, run-length coded with deflate's symbols 16
// (repeat the previous length 3-6 times), 17 (3-10 zeros) and 18 (11-138 zeros).
struct LengthToken {
  uint8_t symbol, extra, extraBits;
};

size_t codeLengthTokens(const uint8_t* seq, size_t n, LengthToken* out) {
  size_t count = 0;
  for (size_t i = 0; i < n;) {
    const uint8_t v = seq[i];
    size_t run = 1;
    while (i + run < n && seq[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      while (run >= 11) {
        const size_t r = std::min<size_t>(run, 138);
        out[count++] = {18, static_cast<uint8_t>(r - 11), 7};
        run -= r;
      }
      if (run >= 3) {
        out[count++] = {17, static_cast<uint8_t>(run - 3), 3};
        run = 0;
      }
    } else {
      out[count++] = {v, 0, 0};
      --run;
      while (run >= 3) {
        const size_t r = std::min<size_t>(run, 6);
        out[count++] = {16, static_cast<uint8_t>(r - 3), 2};
        run -= r;
      }
    }
    for (; run > 0; --run) out[count++] = {v, 0, 0};
  }
  return count;
}

}  // namespace

size_t RunDeflateBound(size_t size) {
  // At most 15 bits per input byte, a header of at most a few hundred bytes, the closing stored
  // block and the writer's 8 bytes of slack.
  return size * 2 + 1024;
}

size_t RunDeflate(const uint8_t* data, size_t size, BlockEnd end, uint8_t* out) {
  std::array<uint32_t, kLitLenSymbols> counts = countTokens(data, size);
  counts[kEndOfBlock] = 1;

  std::array<uint8_t, kLitLenSymbols> litLengths{};
  std::array<uint16_t, kLitLenSymbols> litCodes{};
  HuffmanLengths(counts.data(), kLitLenSymbols, 15, litLengths.data());
  CanonicalCodes(litLengths.data(), kLitLenSymbols, litCodes.data());
  // Two distance codes of one bit each, a complete code that every inflater accepts; only the
  // first, distance 1, is used.
  constexpr size_t kDistSymbols = 2;
  const uint8_t distLengths[kDistSymbols] = {1, 1};

  size_t litCount = kLitLenSymbols;
  while (litCount > 257 && litLengths[litCount - 1] == 0) --litCount;
  std::array<uint8_t, kLitLenSymbols + kDistSymbols> sequence{};
  std::copy(litLengths.begin(), litLengths.begin() + static_cast<ptrdiff_t>(litCount), sequence.begin());
  std::copy(distLengths, distLengths + kDistSymbols, sequence.begin() + static_cast<ptrdiff_t>(litCount));
  std::array<LengthToken, kLitLenSymbols + kDistSymbols> tokens{};
  const size_t tokenCount = codeLengthTokens(sequence.data(), litCount + kDistSymbols, tokens.data());

  constexpr size_t kCodeLengthSymbols = 19;
  std::array<uint32_t, kCodeLengthSymbols> clCounts{};
  for (size_t i = 0; i < tokenCount; ++i) ++clCounts[tokens[i].symbol];
  // zlib refuses an incomplete code-length code, which a single used symbol would give.
  if (std::count_if(clCounts.begin(), clCounts.end(), [](uint32_t c) { return c != 0; }) < 2) {
    ++clCounts[clCounts[0] == 0 ? 0 : 1];
  }
  std::array<uint8_t, kCodeLengthSymbols> clLengths{};
  std::array<uint16_t, kCodeLengthSymbols> clCodes{};
  HuffmanLengths(clCounts.data(), kCodeLengthSymbols, 7, clLengths.data());
  CanonicalCodes(clLengths.data(), kCodeLengthSymbols, clCodes.data());
  static constexpr uint8_t kClOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  size_t clCount = kCodeLengthSymbols;
  while (clCount > 4 && clLengths[kClOrder[clCount - 1]] == 0) --clCount;

  BitWriter bits(out);
  bits.Put(end == BlockEnd::kFinal ? 1 : 0, 1);
  bits.Put(2, 2);  // dynamic Huffman codes
  bits.Put(litCount - 257, 5);
  bits.Put(kDistSymbols - 1, 5);
  bits.Put(clCount - 4, 4);
  for (size_t i = 0; i < clCount; ++i) bits.Put(clLengths[kClOrder[i]], 3);
  for (size_t i = 0; i < tokenCount; ++i) {
    const LengthToken& t = tokens[i];
    bits.Put(clCodes[t.symbol], clLengths[t.symbol]);
    if (t.extraBits > 0) bits.Put(t.extra, t.extraBits);
  }

  LiteralTable literalCodes{};
  for (size_t b = 0; b < 256; ++b) literalCodes[b] = litCodes[b] | (static_cast<uint32_t>(litLengths[b]) << 16);
  Emitter emitter{bits, literalCodes};
  for (size_t length = 3; length <= kMaxMatch; ++length) {
    const LengthCode& c = kLengthCodes[length];
    if (litLengths[c.symbol] == 0) continue;
    // The distance code (symbol 0, code 0) is a single zero bit after the extra bits.
    emitter.matchBits[length] = litCodes[c.symbol] | (static_cast<uint32_t>(c.extraValue) << litLengths[c.symbol]);
    emitter.matchCount[length] = static_cast<uint8_t>(litLengths[c.symbol] + c.extraBits + 1);
  }
  tokenise(data, size, emitter);
  bits.Put(litCodes[kEndOfBlock], litLengths[kEndOfBlock]);

  if (end == BlockEnd::kJoinable) {
    bits.Put(0, 3);  // not final, stored
    bits.AlignToByte();
    bits.Put(0xFFFF0000u, 32);  // LEN 0, NLEN 0xFFFF
  } else {
    bits.AlignToByte();
  }
  return bits.Size();
}

}  // namespace talvane::image
