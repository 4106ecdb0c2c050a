// Area-averaging reduction in two separable passes, with the weights of each output pixel worked out once per axis.
#include "talvane_mcp/area_scaling.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace talvane::mcp {
namespace {

// The source pixels behind one output pixel along one axis and their normalised weights.
struct Taps {
  int64_t first = 0;
  std::vector<float> weights;
};

// For the `length` source pixels starting at desktop `origin`: the taps of each screen pixel.
std::vector<Taps> axisTaps(int64_t origin, int64_t length, const CoordinateScale& scale) {
  const auto screen = scale.ToScreen(CoordinateScale::Span{origin, length});
  const double per = static_cast<double>(scale.Denominator()) / static_cast<double>(scale.Numerator());
  std::vector<Taps> out(static_cast<size_t>(screen.length));
  for (int64_t k = 0; k < screen.length; ++k) {
    // The screen pixel's desktop interval, relative to the frame and cut to it.
    const double from = std::max(0.0, static_cast<double>(screen.start + k) * per - static_cast<double>(origin));
    const double to = std::min(static_cast<double>(length),
                               static_cast<double>(screen.start + k + 1) * per - static_cast<double>(origin));
    Taps& taps = out[static_cast<size_t>(k)];
    taps.first = std::clamp<int64_t>(static_cast<int64_t>(std::floor(from)), 0, length - 1);
    const int64_t last = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(to)) - 1, taps.first, length - 1);
    double total = 0;
    for (int64_t i = taps.first; i <= last; ++i) {
      const double share = std::min(to, static_cast<double>(i + 1)) - std::max(from, static_cast<double>(i));
      taps.weights.push_back(static_cast<float>(std::max(share, 0.0)));
      total += std::max(share, 0.0);
    }
    if (total <= 0) {
      taps.weights.assign(1, 1.0f);  // a sliver below float precision: the nearest pixel
      continue;
    }
    for (float& w : taps.weights) w = static_cast<float>(w / total);
  }
  return out;
}

// The common case of a whole ratio (3840 to 1280, 2560 to 1280) with the frame on the block grid:
// every screen pixel is the plain mean of a k-by-k block (fewer pixels at the frame's far edges),
// summed in integers in one pass over the frame.
image::RgbaImage scaleWholeBlocks(const image::RgbaImage& frame, int64_t k) {
  image::RgbaImage out;
  out.width = (frame.width + k - 1) / k;
  out.height = (frame.height + k - 1) / k;
  out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
  std::vector<uint32_t> sums(static_cast<size_t>(out.width) * 4);
  const size_t stride = static_cast<size_t>(frame.width) * 4;
  for (int64_t r = 0; r < out.height; ++r) {
    std::fill(sums.begin(), sums.end(), 0u);
    const int64_t firstRow = r * k;
    const int64_t rows = std::min(k, frame.height - firstRow);
    for (int64_t y = firstRow; y < firstRow + rows; ++y) {
      const uint8_t* source = frame.pixels.data() + static_cast<size_t>(y) * stride;
      for (int64_t block = 0; block < out.width; ++block) {
        uint32_t* sum = sums.data() + static_cast<size_t>(block) * 4;
        const int64_t end = std::min((block + 1) * k, frame.width);
        for (int64_t x = block * k; x < end; ++x) {
          const uint8_t* pixel = source + static_cast<size_t>(x) * 4;
          sum[0] += pixel[0];
          sum[1] += pixel[1];
          sum[2] += pixel[2];
          sum[3] += pixel[3];
        }
      }
    }
    uint8_t* target = out.pixels.data() + static_cast<size_t>(r) * static_cast<size_t>(out.width) * 4;
    for (int64_t block = 0; block < out.width; ++block) {
      const auto count = static_cast<uint32_t>(rows * (std::min((block + 1) * k, frame.width) - block * k));
      for (int c = 0; c < 4; ++c) {
        target[block * 4 + c] = static_cast<uint8_t>((sums[static_cast<size_t>(block) * 4 + c] + count / 2) / count);
      }
    }
  }
  return out;
}

}  // namespace

image::RgbaImage ScaleArea(const image::RgbaImage& frame, int64_t originX, int64_t originY, const CoordinateScale& scale) {
  if (scale.Identity()) return frame;
  if (scale.Numerator() == 1 && originX % scale.Denominator() == 0 && originY % scale.Denominator() == 0) {
    return scaleWholeBlocks(frame, scale.Denominator());
  }
  const std::vector<Taps> columns = axisTaps(originX, frame.width, scale);
  const std::vector<Taps> rows = axisTaps(originY, frame.height, scale);
  const size_t outWidth = columns.size();
  const size_t outHeight = rows.size();

  // Horizontal pass: every source row reduced to the output's columns.
  std::vector<float> narrow(static_cast<size_t>(frame.height) * outWidth * 4);
  const size_t stride = static_cast<size_t>(frame.width) * 4;
  for (int64_t y = 0; y < frame.height; ++y) {
    const uint8_t* source = frame.pixels.data() + static_cast<size_t>(y) * stride;
    float* target = narrow.data() + static_cast<size_t>(y) * outWidth * 4;
    for (size_t k = 0; k < outWidth; ++k) {
      float sum[4] = {0, 0, 0, 0};
      const Taps& taps = columns[k];
      for (size_t t = 0; t < taps.weights.size(); ++t) {
        const uint8_t* pixel = source + static_cast<size_t>(taps.first + static_cast<int64_t>(t)) * 4;
        for (int c = 0; c < 4; ++c) sum[c] += taps.weights[t] * static_cast<float>(pixel[c]);
      }
      std::copy(sum, sum + 4, target + k * 4);
    }
  }

  // Vertical pass: the output rows from the narrowed rows.
  image::RgbaImage out;
  out.width = static_cast<int64_t>(outWidth);
  out.height = static_cast<int64_t>(outHeight);
  out.pixels.resize(outWidth * outHeight * 4);
  std::vector<float> row(outWidth * 4);
  for (size_t r = 0; r < outHeight; ++r) {
    std::fill(row.begin(), row.end(), 0.0f);
    const Taps& taps = rows[r];
    for (size_t t = 0; t < taps.weights.size(); ++t) {
      const float* source = narrow.data() + static_cast<size_t>(taps.first + static_cast<int64_t>(t)) * outWidth * 4;
      for (size_t i = 0; i < row.size(); ++i) row[i] += taps.weights[t] * source[i];
    }
    uint8_t* target = out.pixels.data() + r * outWidth * 4;
    for (size_t i = 0; i < row.size(); ++i) target[i] = static_cast<uint8_t>(std::clamp(std::lround(row[i]), 0L, 255L));
  }
  return out;
}

}  // namespace talvane::mcp
