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

}  // namespace

image::RgbaImage ScaleArea(const image::RgbaImage& frame, int64_t originX, int64_t originY, const CoordinateScale& scale) {
  if (scale.Identity()) return frame;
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
