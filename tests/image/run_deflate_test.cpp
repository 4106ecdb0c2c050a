// Tests the screenshot deflate: Huffman code lengths, blocks that an independent inflater (libdeflate) reads back exactly, alone and joined, and where nearby matches are found.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/random_bytes.h"
#include "talvane/image/huffman.h"
#include "talvane/image/run_deflate.h"

namespace talvane::image {
namespace {

// Kraft sum of the lengths in units of 2^-15: 32768 for a complete code.
uint32_t kraft(const std::vector<uint8_t>& lengths) {
  uint32_t sum = 0;
  for (uint8_t l : lengths) sum += l == 0 ? 0 : (1u << (15 - l));
  return sum;
}

// Codes stay within the length limit and complete, even for counts that make an unlimited
// Huffman tree far too deep (Fibonacci weights); a lone symbol gets one bit, absent ones none.
TEST(HuffmanTest, LimitedCompleteCodes) {
  struct Case { const char* name; std::vector<uint32_t> counts; int limit; };
  std::vector<uint32_t> fibonacci(30);
  fibonacci[0] = fibonacci[1] = 1;
  for (size_t i = 2; i < fibonacci.size(); ++i) fibonacci[i] = fibonacci[i - 1] + fibonacci[i - 2];
  std::vector<uint32_t> skewed(286, 0);
  for (size_t i = 0; i < skewed.size(); i += 3) skewed[i] = i == 0 ? 5000000 : static_cast<uint32_t>(i % 7 + 1);
  const Case cases[] = {
      {"two", {0, 7, 0, 1}, 15},
      {"fibonacci", fibonacci, 15},
      {"fibonacci_code_lengths", std::vector<uint32_t>(fibonacci.begin(), fibonacci.begin() + 19), 7},
      {"skewed", skewed, 15},
      {"flat", std::vector<uint32_t>(286, 9), 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> lengths(c.counts.size());
    HuffmanLengths(c.counts.data(), c.counts.size(), c.limit, lengths.data());
    for (size_t s = 0; s < lengths.size(); ++s) {
      EXPECT_EQ(lengths[s] == 0, c.counts[s] == 0) << "symbol " << s;
      EXPECT_LE(lengths[s], c.limit) << "symbol " << s;
    }
    EXPECT_EQ(kraft(lengths), 32768u);
  }
  const uint32_t one[5] = {0, 0, 3, 0, 0};
  uint8_t lengths[5];
  HuffmanLengths(one, 5, 15, lengths);
  EXPECT_EQ(std::vector<uint8_t>(lengths, lengths + 5), (std::vector<uint8_t>{0, 0, 1, 0, 0}));
}

// Canonical codes of RFC 1951's example (lengths 3,3,3,3,3,2,4,4), bit-reversed.
TEST(HuffmanTest, CanonicalCodesOfTheStandardExample) {
  const uint8_t lengths[8] = {3, 3, 3, 3, 3, 2, 4, 4};
  uint16_t codes[8];
  CanonicalCodes(lengths, 8, codes);
  const uint16_t plain[8] = {0b010, 0b011, 0b100, 0b101, 0b110, 0b00, 0b1110, 0b1111};
  for (int s = 0; s < 8; ++s) {
    uint16_t reversed = 0;
    for (int b = 0; b < lengths[s]; ++b) reversed = static_cast<uint16_t>(reversed | (((plain[s] >> b) & 1) << (lengths[s] - 1 - b)));
    EXPECT_EQ(codes[s], reversed) << "symbol " << s;
  }
}

std::vector<uint8_t> inflate(const std::vector<uint8_t>& stream, size_t expected, bool& ok) {
  std::vector<uint8_t> out(expected + 1);
  size_t consumed = 0, produced = 0;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const auto r = libdeflate_deflate_decompress_ex(d, stream.data(), stream.size(), out.data(), out.size(), &consumed,
                                                  &produced);
  libdeflate_free_decompressor(d);
  ok = r == LIBDEFLATE_SUCCESS && consumed == stream.size();
  out.resize(produced);
  return out;
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& data, BlockEnd end, Matches matches = Matches::kChoose) {
  std::vector<uint8_t> out(RunDeflateBound(data.size()));
  out.resize(RunDeflate(data.data(), data.size(), end, out.data(), matches));
  return out;
}

// Filtered rows of terminal text: per row a filter byte, then cells of a background run and one
// of a few glyphs' bytes for that pixel row, so glyphs repeat along the row and across rows.
std::vector<uint8_t> glyphRows(size_t rows, size_t cells) {
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> glyphs(12, std::vector<uint8_t>(10 * 12));
  for (auto& g : glyphs) {
    for (auto& b : g) b = rng() % 8 == 0 ? static_cast<uint8_t>(rng()) : 0;
  }
  std::vector<uint8_t> out;
  for (size_t row = 0; row < rows; ++row) {
    out.push_back(static_cast<uint8_t>(row % 3));
    for (size_t cell = 0; cell < cells; ++cell) {
      const auto& g = glyphs[rng() % glyphs.size()];
      out.insert(out.end(), 32, 0);
      out.insert(out.end(), g.begin() + static_cast<ptrdiff_t>(row % 10 * 12), g.begin() + static_cast<ptrdiff_t>(row % 10 * 12 + 12));
    }
  }
  return out;
}

// Inputs with every token shape: lone bytes, runs just under and over the shortest match, runs
// that split at the 258-byte match limit with rests of 1 and 2, runs to the very end, noise
// (every literal, long codes, several blocks of the match path) and a filtered-screen mix; for
// nearby matches, text rows, a period of 3 (matches split at 258), a repeat just too short to
// match at the end, and repeats at the first and last distance of every other distance code up
// to the window's edge and one byte beyond it.
std::vector<std::pair<std::string, std::vector<uint8_t>>> pieces() {
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  out.push_back({"one_byte", {7}});
  out.push_back({"two_equal", {0, 0}});
  for (size_t run : {4, 5, 6, 258, 259, 260, 261, 262, 516, 517, 100000}) {
    std::vector<uint8_t> v = {1, 2};
    v.insert(v.end(), run, 9);
    v.push_back(3);
    out.push_back({"run_" + std::to_string(run), v});
    out.push_back({"run_at_end_" + std::to_string(run), std::vector<uint8_t>(run + 1, 0)});
  }
  std::vector<uint8_t> noise(70000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  out.push_back({"noise", noise});
  std::vector<uint8_t> skewed(50000);  // a few very common bytes and many rare ones: deep codes
  for (size_t i = 0; i < skewed.size(); ++i) skewed[i] = rng() % 50 == 0 ? static_cast<uint8_t>(rng()) : 0x10 + rng() % 2;
  out.push_back({"skewed", skewed});
  std::vector<uint8_t> screen;
  for (int row = 0; row < 200; ++row) {
    screen.push_back(static_cast<uint8_t>(row % 5));
    for (int x = 0; x < 300; ++x) screen.push_back(x % 40 < 30 ? 0 : static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0));
  }
  out.push_back({"screen_rows", screen});
  out.push_back({"noise_many_blocks", randomBytes(300000, 4)});
  out.push_back({"glyph_rows", glyphRows(60, 40)});
  std::vector<uint8_t> period;
  for (size_t i = 0; i < 3000; ++i) period.push_back(static_cast<uint8_t>("abc"[i % 3]));
  out.push_back({"period_3", period});
  std::vector<uint8_t> tail = randomBytes(100, 6);
  tail.insert(tail.end(), tail.begin(), tail.begin() + 3);
  out.push_back({"repeat_of_3_at_end", tail});
  for (size_t distance : {2, 4, 5, 8, 9, 16, 17, 256, 257, 1024, 1025, 24576, 24577, 32768, 32769}) {
    std::vector<uint8_t> v = randomBytes(distance, static_cast<unsigned>(distance));
    v.insert(v.end(), v.begin(), v.begin() + static_cast<ptrdiff_t>(std::min<size_t>(distance, 300)));
    out.push_back({"repeat_at_" + std::to_string(distance), v});
  }
  return out;
}

// With each kind of match, each piece inflates back to itself as a final block (so no match
// reaches before its start); joinable blocks of all the pieces, concatenated and closed by a
// final one, inflate to all of them in order.
TEST(RunDeflateTest, InflatesBackExactlyAloneAndJoined) {
  const auto all = pieces();
  for (Matches matches : {Matches::kRunsOnly, Matches::kNearby, Matches::kChoose}) {
    SCOPED_TRACE("matches " + std::to_string(static_cast<int>(matches)));
    std::vector<uint8_t> joined, expected;
    for (size_t i = 0; i < all.size(); ++i) {
      const auto& [name, data] = all[i];
      SCOPED_TRACE(name);
      bool ok = false;
      EXPECT_EQ(inflate(compress(data, BlockEnd::kFinal, matches), data.size(), ok), data);
      EXPECT_TRUE(ok);
      const bool last = i + 1 == all.size();
      const std::vector<uint8_t> block = compress(data, last ? BlockEnd::kFinal : BlockEnd::kJoinable, matches);
      if (!last) {
        ASSERT_GE(block.size(), 4u);
        EXPECT_EQ(std::vector<uint8_t>(block.end() - 4, block.end()), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
      }
      joined.insert(joined.end(), block.begin(), block.end());
      expected.insert(expected.end(), data.begin(), data.end());
    }
    bool ok = false;
    EXPECT_TRUE(inflate(joined, expected.size(), ok) == expected);
    EXPECT_TRUE(ok);
  }
}

// A block of random bytes said twice costs about one saying when the second is within the
// window, at the first and last distance of several distance codes: the matches are found and
// their distances coded right (the inflate checks the latter).
TEST(RunDeflateTest, RepeatsWithinTheWindowBecomeMatches) {
  for (size_t distance : {4, 17, 257, 1025, 4097, 24577, 32768}) {
    SCOPED_TRACE(distance);
    std::vector<uint8_t> data = randomBytes(distance, 8);
    const size_t once = compress(data, BlockEnd::kFinal, Matches::kNearby).size();
    data.insert(data.end(), data.begin(), data.end());
    const std::vector<uint8_t> twice = compress(data, BlockEnd::kFinal, Matches::kNearby);
    EXPECT_LT(twice.size(), once + distance / 16 + 16);
    bool ok = false;
    EXPECT_EQ(inflate(twice, data.size(), ok), data);
    EXPECT_TRUE(ok);
  }
}

// Text takes the matcher by itself and gains from it; photo-like noise stays on the runs-only
// path, byte for byte.
TEST(RunDeflateTest, ChoosesMatchesForTextOnly) {
  const std::vector<uint8_t> text = glyphRows(200, 60);
  const auto chosen = compress(text, BlockEnd::kFinal);
  EXPECT_EQ(chosen, compress(text, BlockEnd::kFinal, Matches::kNearby));
  EXPECT_LT(static_cast<double>(chosen.size()), 0.8 * static_cast<double>(compress(text, BlockEnd::kFinal, Matches::kRunsOnly).size()));
  const std::vector<uint8_t> noise = randomBytes(200000, 9);
  EXPECT_EQ(compress(noise, BlockEnd::kFinal), compress(noise, BlockEnd::kFinal, Matches::kRunsOnly));
}

// Long runs cost next to nothing: a megabyte of one byte compresses to about its matches' bits.
TEST(RunDeflateTest, RunsBecomeMatches) {
  const std::vector<uint8_t> flat(1 << 20, 0);
  EXPECT_LT(compress(flat, BlockEnd::kFinal).size(), 2000u);
}

}  // namespace
}  // namespace talvane::image
