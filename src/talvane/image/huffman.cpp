// Length-limited Huffman code lengths (two-queue merge of sorted weights) and canonical codes.
#include "talvane/image/huffman.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace talvane::image {
namespace {

constexpr size_t kMaxSymbols = 320;

// Depth of every leaf of a Huffman tree over `weights` (ascending, at least two): leaves are
// merged with the internal nodes in order of weight, which the two queues keep sorted.
int treeDepths(const uint32_t* weights, size_t m, uint8_t* depths) {
  std::array<uint64_t, 2 * kMaxSymbols> weight{};
  std::array<uint16_t, 2 * kMaxSymbols> parent{};
  for (size_t i = 0; i < m; ++i) weight[i] = weights[i];
  size_t leaf = 0, inner = m;
  auto smallest = [&](size_t next) {
    if (leaf < m && (inner >= next || weight[leaf] <= weight[inner])) return leaf++;
    return inner++;
  };
  for (size_t node = m; node < 2 * m - 1; ++node) {
    const size_t a = smallest(node);
    const size_t b = smallest(node);
    weight[node] = weight[a] + weight[b];
    parent[a] = parent[b] = static_cast<uint16_t>(node);
  }
  std::array<uint8_t, 2 * kMaxSymbols> depth{};
  int deepest = 0;
  for (size_t node = 2 * m - 2; node-- > 0;) {
    depth[node] = static_cast<uint8_t>(depth[parent[node]] + 1);
    if (node < m) deepest = std::max<int>(deepest, depth[node]);
  }
  std::copy(depth.begin(), depth.begin() + static_cast<ptrdiff_t>(m), depths);
  return deepest;
}

}  // namespace

void HuffmanLengths(const uint32_t* counts, size_t n, int maxLength, uint8_t* lengths) {
  assert(n <= kMaxSymbols);
  std::fill(lengths, lengths + n, uint8_t{0});
  std::array<uint16_t, kMaxSymbols> symbols{};
  size_t m = 0;
  for (size_t s = 0; s < n; ++s) {
    if (counts[s] != 0) symbols[m++] = static_cast<uint16_t>(s);
  }
  if (m == 0) return;
  if (m == 1) {
    lengths[symbols[0]] = 1;
    return;
  }
  std::stable_sort(symbols.begin(), symbols.begin() + static_cast<ptrdiff_t>(m),
                   [&](uint16_t a, uint16_t b) { return counts[a] < counts[b]; });
  // A tree too deep for the limit is built again from flattened weights: halving them (keeping
  // every one at least 1) brings rare symbols closer to common ones. Equal weights give a
  // balanced tree, so this ends by the time the shift has flattened everything.
  std::array<uint32_t, kMaxSymbols> weights{};
  std::array<uint8_t, kMaxSymbols> depths{};
  for (int shift = 0;; ++shift) {
    for (size_t i = 0; i < m; ++i) weights[i] = std::max<uint32_t>(counts[symbols[i]] >> shift, 1);
    if (treeDepths(weights.data(), m, depths.data()) <= maxLength) break;
  }
  for (size_t i = 0; i < m; ++i) lengths[symbols[i]] = depths[i];
}

void CanonicalCodes(const uint8_t* lengths, size_t n, uint16_t* codes) {
  std::array<uint16_t, 16> perLength{};
  for (size_t s = 0; s < n; ++s) ++perLength[lengths[s]];
  perLength[0] = 0;
  std::array<uint16_t, 16> next{};
  uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + perLength[bits - 1]) << 1;
    next[bits] = static_cast<uint16_t>(code);
  }
  for (size_t s = 0; s < n; ++s) {
    const int len = lengths[s];
    if (len == 0) {
      codes[s] = 0;
      continue;
    }
    uint32_t c = next[len]++, reversed = 0;
    for (int b = 0; b < len; ++b, c >>= 1) reversed = (reversed << 1) | (c & 1);
    codes[s] = static_cast<uint16_t>(reversed);
  }
}

}  // namespace talvane::image
