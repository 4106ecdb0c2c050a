// Screen deflate: runs found from byte masks, nearby repeats from a hash of four bytes where literals are few, Huffman codes fitted to each block.
#include "talvane/image/run_deflate.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "talvane/image/bit_writer.h"
#include "talvane/image/huffman.h"
#include "talvane/image/scratch_pool.h"

namespace talvane::image {
namespace {

constexpr size_t kLitLenSymbols = 286;
constexpr size_t kEndOfBlock = 256;
constexpr size_t kMaxMatch = 258;
// Shorter runs stay literals: in a flat area a literal zero costs a bit or two, so a match
// (length code, extra bits, distance bit) pays only from about this length on.
constexpr size_t kMinRun = 5;
static_assert(kMinRun >= 3, "every piece of a split run must be a whole match");
// The matcher is tried where at most one byte in this many is a literal of the runs-only
// tokenisation. On the bench's text-heavy desktop (a twelfth literals per band) its hash per
// literal adds a fifth to the instructions of the whole encode and makes the file 30 % smaller;
// let onto the photo and noise bands (an eighth literals and more) it added a tenth for 1 to 3 %.
constexpr size_t kLiteralShareForMatches = 8;
// kDeclinePhotos declines where more than one byte in this many is a literal of the runs-only
// tokenisation: photographs and noise, where the caller may try a general matcher.
constexpr size_t kLiteralShareOfPhotos = 3;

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

// Matches reach back at most deflate's window, which the zlib header announces as 32 KiB: at
// 1080p five filtered rows, at 4K almost three, so a glyph's earlier copies along its own line
// are in reach.
constexpr size_t kWindow = 32768;
constexpr size_t kDistSymbols = 30;
constexpr uint16_t kDistBase[kDistSymbols] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                              193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[kDistSymbols] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The distance symbol of every distance: index d-1 for d up to 256, else 256 + ((d-1) >> 7),
// since from 257 on every symbol's range starts on a multiple of 128 (plus one).
constexpr std::array<uint8_t, 512> makeDistSymbols() {
  std::array<uint8_t, 512> table{};
  for (uint8_t s = 0; s < kDistSymbols; ++s) {
    const size_t first = kDistBase[s], last = first + (size_t{1} << kDistExtra[s]) - 1;
    for (size_t d = first; d <= last; ++d) {
      if (d <= 256) table[d - 1] = s;
      else table[256 + ((d - 1) >> 7)] = s;
    }
  }
  return table;
}
constexpr std::array<uint8_t, 512> kDistSymbolOf = makeDistSymbols();

inline uint8_t distSymbol(size_t distance) {
  return distance <= 256 ? kDistSymbolOf[distance - 1] : kDistSymbolOf[256 + ((distance - 1) >> 7)];
}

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

// How many bytes from `at` on go out as literals before a run may begin: found in one 64-byte
// mask where the data has one, else byte by byte near its end.
inline size_t literalsBeforeRun(const uint8_t* data, size_t at, size_t size) {
  // Of each mask, the starts in the first kUsable positions are certain; later ones would need
  // bytes beyond the mask.
  constexpr size_t kUsable = 64 - (kMinRun - 1);
  if (at + 64 <= size) {
    const uint64_t starts = runStarts(repeatMask(data + at)) & ((uint64_t{1} << kUsable) - 1);
    return starts == 0 ? kUsable : static_cast<size_t>(__builtin_ctzll(starts));
  }
  size_t literals = 0;
  while (at + literals < size && runFrom(data, at + literals, size) < kMinRun) ++literals;
  return literals;
}

// The one tokenisation both passes share, so the counted tokens are exactly the written ones.
// Runs are found 64 bytes at a time from a mask of bytes equal to their predecessor; a stretch
// without a run goes out as literals in one loop.
template <class Sink>
void tokenise(const uint8_t* data, size_t size, Sink& sink) {
  sink.literal(data[0]);
  size_t at = 1;
  while (at < size) {
    const size_t literals = literalsBeforeRun(data, at, size);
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
  size_t bytes = 0;  // input bytes tokenised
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
Counter countTokens(const uint8_t* data, size_t size) {
  constexpr size_t kPiece = 4096, kEvery = 4 * kPiece;
  Counter counter;
  if (size < 4 * kEvery) {
    tokenise(data, size, counter);
    counter.bytes = size;
    return counter;
  }
  for (size_t at = 0; at < size; at += kEvery) {
    const size_t piece = std::min(kPiece, size - at);
    tokenise(data + at, piece, counter);
    counter.bytes += piece;
  }
  for (size_t s = 0; s < kLitLenSymbols; ++s) counter.counts[s] = std::max<uint32_t>(counter.counts[s], 1);
  return counter;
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

// The two codes of a dynamic block, fitted to its symbol counts.
struct BlockCodes {
  std::array<uint8_t, kLitLenSymbols> litLengths{};
  std::array<uint16_t, kLitLenSymbols> litCodes{};
  std::array<uint8_t, kDistSymbols> distLengths{};
  std::array<uint16_t, kDistSymbols> distCodes{};
};

// Fits both codes (the end-of-block symbol is counted here). Fewer than two distance symbols in
// use get a second one, so the distance code is complete: one lone one-bit code is legal
// deflate, but not every inflater takes it.
BlockCodes fitCodes(std::array<uint32_t, kLitLenSymbols> counts, std::array<uint32_t, kDistSymbols> distCounts) {
  BlockCodes c;
  counts[kEndOfBlock] = 1;
  for (size_t s = 0; std::count_if(distCounts.begin(), distCounts.end(), [](uint32_t n) { return n != 0; }) < 2; ++s) {
    distCounts[s] = std::max<uint32_t>(distCounts[s], 1);
  }
  HuffmanLengths(counts.data(), kLitLenSymbols, 15, c.litLengths.data());
  CanonicalCodes(c.litLengths.data(), kLitLenSymbols, c.litCodes.data());
  HuffmanLengths(distCounts.data(), kDistSymbols, 15, c.distLengths.data());
  CanonicalCodes(c.distLengths.data(), kDistSymbols, c.distCodes.data());
  return c;
}

// Starts a dynamic Huffman block: its header bits and both codes' lengths.
void writeHeader(BitWriter& bits, bool final, const BlockCodes& c) {
  size_t litCount = kLitLenSymbols;
  while (litCount > 257 && c.litLengths[litCount - 1] == 0) --litCount;
  size_t distCount = kDistSymbols;
  while (distCount > 1 && c.distLengths[distCount - 1] == 0) --distCount;
  std::array<uint8_t, kLitLenSymbols + kDistSymbols> sequence{};
  std::copy(c.litLengths.begin(), c.litLengths.begin() + static_cast<ptrdiff_t>(litCount), sequence.begin());
  std::copy(c.distLengths.begin(), c.distLengths.begin() + static_cast<ptrdiff_t>(distCount),
            sequence.begin() + static_cast<ptrdiff_t>(litCount));
  std::array<LengthToken, kLitLenSymbols + kDistSymbols> tokens{};
  const size_t tokenCount = codeLengthTokens(sequence.data(), litCount + distCount, tokens.data());

  constexpr size_t kCodeLengthSymbols = 19;
  std::array<uint32_t, kCodeLengthSymbols> clCounts{};
  for (size_t i = 0; i < tokenCount; ++i) ++clCounts[tokens[i].symbol];
  // zlib refuses an incomplete code-length code, which a single used symbol would give.
  if (std::count_if(clCounts.begin(), clCounts.end(), [](uint32_t n) { return n != 0; }) < 2) {
    ++clCounts[clCounts[0] == 0 ? 0 : 1];
  }
  std::array<uint8_t, kCodeLengthSymbols> clLengths{};
  std::array<uint16_t, kCodeLengthSymbols> clCodes{};
  HuffmanLengths(clCounts.data(), kCodeLengthSymbols, 7, clLengths.data());
  CanonicalCodes(clLengths.data(), kCodeLengthSymbols, clCodes.data());
  static constexpr uint8_t kClOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  size_t clCount = kCodeLengthSymbols;
  while (clCount > 4 && clLengths[kClOrder[clCount - 1]] == 0) --clCount;

  bits.Put(final ? 1 : 0, 1);
  bits.Put(2, 2);  // dynamic Huffman codes
  bits.Put(litCount - 257, 5);
  bits.Put(distCount - 1, 5);
  bits.Put(clCount - 4, 4);
  for (size_t i = 0; i < clCount; ++i) bits.Put(clLengths[kClOrder[i]], 3);
  for (size_t i = 0; i < tokenCount; ++i) {
    const LengthToken& t = tokens[i];
    bits.Put(clCodes[t.symbol], clLengths[t.symbol]);
    if (t.extraBits > 0) bits.Put(t.extra, t.extraBits);
  }
}

// Ends the last block: an end-of-block code, then either padding to a byte, or an empty stored
// block that both pads and leaves the stream open for the next band's blocks.
void finishStream(BitWriter& bits, const BlockCodes& c, BlockEnd end) {
  bits.Put(c.litCodes[kEndOfBlock], c.litLengths[kEndOfBlock]);
  if (end == BlockEnd::kJoinable) {
    bits.Put(0, 3);  // not final, stored
    bits.AlignToByte();
    bits.Put(0xFFFF0000u, 32);  // LEN 0, NLEN 0xFFFF
  } else {
    bits.AlignToByte();
  }
}

// The runs-only block: counts from the (sampled) run tokenisation, then the block.
void writeRunBlock(const uint8_t* data, size_t size, const Counter& counted, BitWriter& bits, BlockEnd end) {
  // Two distance codes of one bit each; only the first, distance 1, is used.
  std::array<uint32_t, kDistSymbols> distCounts{};
  distCounts[0] = distCounts[1] = 1;
  const BlockCodes c = fitCodes(counted.counts, distCounts);
  writeHeader(bits, end == BlockEnd::kFinal, c);

  LiteralTable literalCodes{};
  for (size_t b = 0; b < 256; ++b) literalCodes[b] = c.litCodes[b] | (static_cast<uint32_t>(c.litLengths[b]) << 16);
  Emitter emitter{bits, literalCodes};
  for (size_t length = 3; length <= kMaxMatch; ++length) {
    const LengthCode& lc = kLengthCodes[length];
    if (c.litLengths[lc.symbol] == 0) continue;
    // The distance code (symbol 0, code 0) is a single zero bit after the extra bits.
    emitter.matchBits[length] = c.litCodes[lc.symbol] | (static_cast<uint32_t>(lc.extraValue) << c.litLengths[lc.symbol]);
    emitter.matchCount[length] = static_cast<uint8_t>(c.litLengths[lc.symbol] + lc.extraBits + 1);
  }
  tokenise(data, size, emitter);
  finishStream(bits, c, end);
}

// ---- Matches at any distance in the window, for text.
//
// Text on a screen repeats: a glyph's filtered bytes recur wherever the glyph recurs on its
// line, which no run of one byte expresses. The matcher hashes four bytes at each position of a
// stretch of literals (runs are found as in the runs-only path, from masks) and keeps one
// candidate per hash, the latest: glyphs repeat nearby, and a single candidate costs one load
// and one compare. Flat areas cost nothing more than before, and text has few literals, so
// where the path is taken it is cheap.

constexpr size_t kMinMatch = 4;
// A match further back pays for up to 13 extra distance bits and a longer distance code, which
// four literals of text barely cover: beyond this distance a match needs kMinFarMatch bytes. On
// the bench's text-heavy desktop this changes little; on photo-like bands it keeps short chance
// repeats of noise from costing more than the literals they replace.
constexpr size_t kNearDistance = 64;
constexpr size_t kMinFarMatch = 6;
constexpr int kHashBits = 14;
constexpr size_t kHashSize = size_t{1} << kHashBits;

inline uint32_t hash4(uint32_t v) { return (v * 0x9E3779B1u) >> (32 - kHashBits); }

// A token of the match path: a stretch of that many literals (below 65536), or length << 16 |
// (distance - 1) for a match. Literals go by stretches so that literal-heavy data is counted and
// written by the same tight loops as on the runs-only path.
using Token = uint32_t;
constexpr size_t kMaxStretch = 65535;
// Tokens per block; a full buffer ends a block and the next starts with codes of its own.
constexpr size_t kBlockTokens = size_t{1} << 16;
// Tokens one step of the tokeniser may add: a stretch, a match, and a run of at most kRunPerStep
// bytes as matches of kMaxMatch.
constexpr size_t kRunPerStep = 64 * kMaxMatch;
constexpr size_t kStepTokens = 1 + 1 + 64 + 1;

// Equal bytes of a and b, at most `limit`.
inline size_t matchLength(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t n = 0;
  while (n + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<size_t>(__builtin_ctzll(x ^ y) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Tokenises data from `at` (at least 1) on into tokens[count...] until the data ends or the
// buffer is nearly full; returns the position reached. Literals from `literalsFrom` (at most
// `at`) on are not yet in a token. `table` holds, per hash, the last position hashed, every one
// of them below `at`.
size_t tokeniseWithMatches(const uint8_t* data, size_t at, size_t literalsFrom, size_t size, uint32_t* table,
                           Token* tokens, size_t& count) {
  auto endStretch = [&] {
    if (at > literalsFrom) tokens[count++] = static_cast<Token>(at - literalsFrom);
  };
  while (at < size && count + kStepTokens <= kBlockTokens) {
    if (at - literalsFrom > kMaxStretch - 64) {
      endStretch();
      literalsFrom = at;
    }
    const size_t literals = literalsBeforeRun(data, at, size);
    const size_t literalsEnd = at + literals;
    const size_t stretchEnd = std::min(literalsEnd, size - std::min(size, kMinMatch - 1));
    size_t length = 0, distance = 0;
    for (; at < stretchEnd; ++at) {
      uint32_t here, there;
      std::memcpy(&here, data + at, 4);
      uint32_t& slot = table[hash4(here)];
      const size_t candidate = slot;  // below `at`: any earlier position is a valid source
      slot = static_cast<uint32_t>(at);
      std::memcpy(&there, data + candidate, 4);
      distance = at - candidate;
      if (here != there || distance > kWindow) continue;
      length = kMinMatch + matchLength(data + at + kMinMatch, data + candidate + kMinMatch,
                                       std::min(kMaxMatch, size - at) - kMinMatch);
      if (length >= (distance <= kNearDistance ? kMinMatch : kMinFarMatch)) break;
      length = 0;
    }
    if (length > 0) {
      endStretch();
      tokens[count++] = static_cast<Token>(length << 16 | (distance - 1));
      at += length;
      literalsFrom = at;
      continue;
    }
    at = literalsEnd;  // the last bytes of the data, too few to match, included
    if (at >= size) break;
    size_t run = runFrom(data, at, size);
    if (run < kMinRun) continue;
    if (run > kRunPerStep + kMinRun) run = kRunPerStep;  // the rest is a run again next step
    endStretch();
    at += run;
    literalsFrom = at;
    while (run > 0) {
      size_t piece = std::min(run, kMaxMatch);
      if (run - piece > 0 && run - piece < 3) piece = run - 3;
      tokens[count++] = static_cast<Token>(piece << 16);
      run -= piece;
    }
  }
  endStretch();
  return at;
}

// One dynamic block of the match path's tokens, which start at data[0], but for its
// end-of-block code.
void writeTokenBlock(BitWriter& bits, const uint8_t* data, const Token* tokens, size_t count, bool final,
                     BlockCodes& c) {
  Counter counter;
  std::array<uint32_t, kDistSymbols> distCounts{};
  const uint8_t* p = data;
  for (size_t i = 0; i < count; ++i) {
    const Token t = tokens[i];
    if (t <= kMaxStretch) {
      counter.literals(p, t);
      p += t;
    } else {
      ++counter.counts[kLengthCodes[t >> 16].symbol];
      ++distCounts[distSymbol((t & 0xFFFF) + 1)];
      p += t >> 16;
    }
  }
  c = fitCodes(counter.counts, distCounts);
  writeHeader(bits, final, c);

  LiteralTable literalCodes{};
  for (size_t b = 0; b < 256; ++b) literalCodes[b] = c.litCodes[b] | (static_cast<uint32_t>(c.litLengths[b]) << 16);
  Emitter emitter{bits, literalCodes};
  // A length's symbol with its extra bits as one field (matchBits, without the distance here).
  for (size_t length = 3; length <= kMaxMatch; ++length) {
    const LengthCode& lc = kLengthCodes[length];
    emitter.matchBits[length] = c.litCodes[lc.symbol] | (static_cast<uint32_t>(lc.extraValue) << c.litLengths[lc.symbol]);
    emitter.matchCount[length] = static_cast<uint8_t>(c.litLengths[lc.symbol] + lc.extraBits);
  }
  p = data;
  for (size_t i = 0; i < count; ++i) {
    const Token t = tokens[i];
    if (t <= kMaxStretch) {
      emitter.literals(p, t);
      p += t;
      continue;
    }
    const size_t length = t >> 16, distance = (t & 0xFFFF) + 1;
    const uint8_t s = distSymbol(distance);
    bits.Add(emitter.matchBits[length], emitter.matchCount[length]);
    bits.Add(c.distCodes[s] | (static_cast<uint64_t>(distance - kDistBase[s]) << c.distLengths[s]),
             c.distLengths[s] + kDistExtra[s]);
    bits.Flush();
    p += length;
  }
}

// The whole input through the matcher, in blocks of kBlockTokens tokens. False when its buffers
// cannot be had; nothing is written then.
bool writeMatchBlocks(const uint8_t* data, size_t size, BitWriter& bits, BlockEnd end) {
  ScratchBuffer work = TakeScratch(kHashSize * sizeof(uint32_t) + kBlockTokens * sizeof(Token));
  if (!work.data) return false;
  work.Wrote(kHashSize * sizeof(uint32_t) + kBlockTokens * sizeof(Token));
  auto* table = reinterpret_cast<uint32_t*>(work.data.get());
  auto* tokens = reinterpret_cast<Token*>(work.data.get() + kHashSize * sizeof(uint32_t));
  // Every bucket starts at position 0, which the first step never hashes (data[0] is always a
  // literal): a candidate there is compared like any other and is a valid source when equal.
  std::memset(table, 0, kHashSize * sizeof(uint32_t));
  size_t at = 0;
  BlockCodes c;
  while (true) {
    size_t count = 0;
    const size_t blockStart = at;
    at = tokeniseWithMatches(data, std::max<size_t>(at, 1), blockStart, size, table, tokens, count);
    const bool last = at >= size;
    writeTokenBlock(bits, data + blockStart, tokens, count, last && end == BlockEnd::kFinal, c);
    if (last) break;
    bits.Put(c.litCodes[kEndOfBlock], c.litLengths[kEndOfBlock]);
  }
  finishStream(bits, c, end);
  ReturnScratch(std::move(work));
  return true;
}

}  // namespace

size_t RunDeflateBound(size_t size) {
  // At most 15 bits per input byte, a header of at most a few hundred bytes per block (a block
  // holds at least kBlockTokens - kStepTokens tokens, each for a byte or more), the closing
  // stored block and the writer's 8 bytes of slack.
  return size * 2 + 1024 + (size / (kBlockTokens - kStepTokens) + 1) * 320;
}

size_t RunDeflate(const uint8_t* data, size_t size, BlockEnd end, uint8_t* out, Matches matches) {
  BitWriter bits(out);
  if (matches == Matches::kNearby && writeMatchBlocks(data, size, bits, end)) return bits.Size();
  const Counter counted = countTokens(data, size);
  size_t literals = 0;
  for (size_t b = 0; b < 256; ++b) literals += counted.counts[b];
  if (matches == Matches::kDeclinePhotos && literals * kLiteralShareOfPhotos > counted.bytes) return 0;
  if (matches != Matches::kRunsOnly && literals * kLiteralShareForMatches <= counted.bytes &&
      writeMatchBlocks(data, size, bits, end)) {
    return bits.Size();
  }
  writeRunBlock(data, size, counted, bits, end);
  return bits.Size();
}

}  // namespace talvane::image
