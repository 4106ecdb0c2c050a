// PNG row filters: every filter tried on a row in AVX2 where the processor has it, else in plain loops.
#include "talvane/image/png_filter.h"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace talvane::image {
namespace {

enum : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

#define TALVANE_INLINE inline __attribute__((always_inline))

TALVANE_INLINE int absSigned(int difference) {
  const int s = static_cast<int8_t>(static_cast<uint8_t>(difference));
  return s < 0 ? -s : s;
}

TALVANE_INLINE int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

template <int Bpp>
TALVANE_INLINE void filterRow(const uint8_t* x, const uint8_t* b, size_t n, uint8_t* out) {
  // The pixel to the left, read through pointers one pixel back: an index i - Bpp would wrap
  // around as an unsigned number for the first pixel.
  const uint8_t* xl = x - Bpp;
  const uint8_t* bl = b - Bpp;
  uint32_t sub = 0, up = 0, average = 0, best = 0;
  for (size_t i = 0; i < n; ++i) {
    const int xi = x[i], a = xl[i], bi = b[i], c = bl[i];
    sub += static_cast<uint32_t>(absSigned(xi - a));
    up += static_cast<uint32_t>(absSigned(xi - bi));
    average += static_cast<uint32_t>(absSigned(xi - ((a + bi) >> 1)));
    best += static_cast<uint32_t>(absSigned(xi - paeth(a, bi, c)));
  }
  uint8_t type = kPaeth;
  uint32_t cost = best;
  if (sub < cost) type = kSub, cost = sub;
  if (up < cost) type = kUp, cost = up;
  if (average < cost) type = kAverage;
  out[0] = type;
  uint8_t* f = out + 1;
  switch (type) {
    case kSub:
      for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(x[i] - xl[i]);
      break;
    case kUp:
      for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(x[i] - b[i]);
      break;
    case kAverage:
      for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(x[i] - ((xl[i] + b[i]) >> 1));
      break;
    default:
      for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(x[i] - paeth(xl[i], b[i], bl[i]));
      break;
  }
}

TALVANE_INLINE bool packRowScalar(const uint8_t* rgba, size_t width, uint8_t* out, size_t from) {
  uint8_t alpha = 0xFF;
  for (size_t p = from; p < width; ++p) {
    out[3 * p] = rgba[4 * p];
    out[3 * p + 1] = rgba[4 * p + 1];
    out[3 * p + 2] = rgba[4 * p + 2];
    alpha &= rgba[4 * p + 3];
  }
  return alpha == 0xFF;
}

// Thirty-two bytes at a time in 8-bit lanes: every filter's output is computed and kept in a
// trial row, with the sum of its absolute values as signed bytes; the cheapest is copied out.
// Bytes past the last whole 32 take the plain loop's way.
__attribute__((target("avx2"))) inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline __m256i absoluteDifference(__m256i x, __m256i y) {
  return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}

// All ones in the lanes where x <= y, as unsigned bytes.
__attribute__((target("avx2"))) inline __m256i atMost(__m256i x, __m256i y) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x);
}

// The Paeth predictor of each byte. With pa = |b - c| and pb = |a - c|, the third distance
// |a + b - 2c| is pa + pb when b and a lie on the same side of c, else |pa - pb|. The sum may
// pass 255; saturated at 255 it still compares as it should with pa and pb, which never do.
__attribute__((target("avx2"))) inline __m256i paethPredictor(__m256i a, __m256i b, __m256i c) {
  const __m256i pa = absoluteDifference(b, c), pb = absoluteDifference(a, c);
  const __m256i bAtLeastC = _mm256_cmpeq_epi8(_mm256_max_epu8(b, c), b);
  const __m256i aAtLeastC = _mm256_cmpeq_epi8(_mm256_max_epu8(a, c), a);
  const __m256i opposite = _mm256_xor_si256(bAtLeastC, aAtLeastC);
  const __m256i pc = _mm256_blendv_epi8(_mm256_adds_epu8(pa, pb), absoluteDifference(pa, pb), opposite);
  const __m256i useA = _mm256_and_si256(atMost(pa, pb), atMost(pa, pc));
  const __m256i bOrC = _mm256_blendv_epi8(c, b, atMost(pb, pc));
  return _mm256_blendv_epi8(bOrC, a, useA);
}

__attribute__((target("avx2"))) void filterRowAvx2(const uint8_t* x, const uint8_t* b, size_t n, int bpp,
                                                    uint8_t* out) {
  // A row equal to the one above is common on screens (margins, blank lines). Every Paeth
  // prediction is then exact (the pixel above; at the left edge, where a and c are zero, too), so
  // Paeth, which wins ties, gives zeros.
  if (std::memcmp(x, b, n) == 0) {
    out[0] = kPaeth;
    std::memset(out + 1, 0, n);
    return;
  }
  thread_local std::vector<uint8_t> trialRows;
  if (trialRows.size() < 4 * (n + 32)) trialRows.resize(4 * (n + 32));
  uint8_t* trial[4] = {trialRows.data(), trialRows.data() + (n + 32), trialRows.data() + 2 * (n + 32),
                       trialRows.data() + 3 * (n + 32)};
  const uint8_t* xl = x - bpp;  // one pixel to the left (see filterRow)
  const uint8_t* bl = b - bpp;
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
  __m256i cost[4] = {zero, zero, zero, zero};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i xi = load32(x + i), a = load32(xl + i), bi = load32(b + i), c = load32(bl + i);
    // floor((a + b) / 2): the rounding-up average less the bit that rounded it.
    const __m256i average = _mm256_sub_epi8(_mm256_avg_epu8(a, bi), _mm256_and_si256(_mm256_xor_si256(a, bi), one));
    const __m256i outputs[4] = {_mm256_sub_epi8(xi, a), _mm256_sub_epi8(xi, bi), _mm256_sub_epi8(xi, average),
                                _mm256_sub_epi8(xi, paethPredictor(a, bi, c))};
    for (int f = 0; f < 4; ++f) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(trial[f] + i), outputs[f]);
      // |v| as a signed byte is 128 for -128, which is what the sum wants.
      cost[f] = _mm256_add_epi64(cost[f], _mm256_sad_epu8(_mm256_abs_epi8(outputs[f]), zero));
    }
  }
  uint32_t total[4];
  for (int f = 0; f < 4; ++f) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(cost[f]), _mm256_extracti128_si256(cost[f], 1));
    total[f] = static_cast<uint32_t>(_mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1));
  }
  for (; i < n; ++i) {
    const int xi = x[i], a = xl[i], bi = b[i], c = bl[i];
    const int values[4] = {xi - a, xi - bi, xi - ((a + bi) >> 1), xi - paeth(a, bi, c)};
    for (int f = 0; f < 4; ++f) {
      trial[f][i] = static_cast<uint8_t>(values[f]);
      total[f] += static_cast<uint32_t>(absSigned(values[f]));
    }
  }
  int best = 3;  // Paeth on a tie: it is the better predictor of the four on photographs
  for (int f = 0; f < 3; ++f) {
    if (total[f] < total[best]) best = f;
  }
  out[0] = static_cast<uint8_t>(kSub + best);
  std::memcpy(out + 1, trial[best], n);
}

// Eight pixels per step: each 16-byte lane drops its four alpha bytes, then the two 12-byte
// halves are moved together. Each store writes 32 bytes of which 24 count; the row's spare
// bytes take the overhang of the last one.
__attribute__((target("avx2"))) bool packRowAvx2(const uint8_t* rgba, size_t width, uint8_t* out) {
  const __m256i drop = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  __m256i alpha = _mm256_set1_epi8(-1);
  size_t p = 0;
  for (; p + 8 <= width; p += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgba + 4 * p));
    alpha = _mm256_and_si256(alpha, v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * p),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, drop), join));
  }
  const __m256i alphaBytes = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const bool opaque = _mm256_testc_si256(alpha, alphaBytes) != 0;  // every alpha bit set
  return packRowScalar(rgba, width, out, p) && opaque;
}

bool hasAvx2() {
  __builtin_cpu_init();  // this may run before the library's own start-up code
  return __builtin_cpu_supports("avx2");
}
const bool kHasAvx2 = hasAvx2();

}  // namespace

bool PackRowPortable(const uint8_t* rgba, size_t width, int bpp, uint8_t* out) {
  if (bpp == 4) {
    std::memcpy(out, rgba, width * 4);
    return true;
  }
  return packRowScalar(rgba, width, out, 0);
}

bool PackRow(const uint8_t* rgba, size_t width, int bpp, uint8_t* out) {
  if (bpp == 3 && kHasAvx2) return packRowAvx2(rgba, width, out);
  return PackRowPortable(rgba, width, bpp, out);
}

void FilterRowPortable(const uint8_t* row, const uint8_t* above, size_t size, int bpp, uint8_t* out) {
  if (bpp == 3) filterRow<3>(row, above, size, out); else filterRow<4>(row, above, size, out);
}

void FilterRow(const uint8_t* row, const uint8_t* above, size_t size, int bpp, uint8_t* out) {
  if (kHasAvx2) filterRowAvx2(row, above, size, bpp, out); else FilterRowPortable(row, above, size, bpp, out);
}

}  // namespace talvane::image
