// Tests the screenshot deflate: Huffman code lengths, and blocks that an independent inflater (libdeflate) reads back exactly, alone and joined.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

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

std::vector<uint8_t> compress(const std::vector<uint8_t>& data, BlockEnd end) {
  std::vector<uint8_t> out(RunDeflateBound(data.size()));
  out.resize(RunDeflate(data.data(), data.size(), end, out.data()));
  return out;
}

// Inputs with every token shape: lone bytes, runs just under and over the shortest match, runs
// that split at the 258-byte match limit with rests of 1 and 2, runs to the very end, noise
// (every literal, long codes) and a filtered-screen mix.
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
  return out;
}

// Each piece inflates back to itself as a final block; joinable blocks of all the pieces,
// concatenated and closed by a final one, inflate to all of them in order.
TEST(RunDeflateTest, InflatesBackExactlyAloneAndJoined) {
  std::vector<uint8_t> joined, expected;
  const auto all = pieces();
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& [name, data] = all[i];
    SCOPED_TRACE(name);
    bool ok = false;
    EXPECT_EQ(inflate(compress(data, BlockEnd::kFinal), data.size(), ok), data);
    EXPECT_TRUE(ok);
    const bool last = i + 1 == all.size();
    const std::vector<uint8_t> block = compress(data, last ? BlockEnd::kFinal : BlockEnd::kJoinable);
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

// Long runs cost next to nothing: a megabyte of one byte compresses to about its matches' bits.
TEST(RunDeflateTest, RunsBecomeMatches) {
  const std::vector<uint8_t> flat(1 << 20, 0);
  EXPECT_LT(compress(flat, BlockEnd::kFinal).size(), 2000u);
}

}  // namespace
}  // namespace talvane::image
