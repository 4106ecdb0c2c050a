// Reproducible noise for the image tests: bytes that no filter or match search can shorten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace talvane::image {

// n bytes from a Mersenne Twister seeded with `seed`: the same bytes on every run.
inline std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::vector<uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace talvane::image
