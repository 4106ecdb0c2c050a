// Integer mapping between desktop pixels and scaled screen coordinates, with floor and ceiling divisions that hold for negative values.
#include "talvane_mcp/coordinate_scale.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace talvane::mcp {
namespace {

// 128 bits hold a 64-bit coordinate times a 64-bit scale term without overflow.
__extension__ typedef __int128 Wide;

Wide floorDiv(Wide a, Wide b) {  // b > 0
  Wide q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

Wide ceilDiv(Wide a, Wide b) {  // b > 0
  Wide q = a / b;
  if (a % b != 0 && a > 0) ++q;
  return q;
}

int64_t saturate(Wide v) {
  constexpr Wide kMin = std::numeric_limits<int64_t>::min();
  constexpr Wide kMax = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::clamp(v, kMin, kMax));
}

}  // namespace

CoordinateScale::CoordinateScale(int64_t scaled, int64_t desktop) {
  if (scaled <= 0 || desktop <= 0 || scaled >= desktop) return;
  const int64_t common = std::gcd(scaled, desktop);
  num_ = scaled / common;
  den_ = desktop / common;
}

CoordinateScale CoordinateScale::For(int64_t desktopWidth, int64_t desktopHeight, const ScaleTarget& target) {
  if (desktopWidth <= 0 || desktopHeight <= 0) return {};
  CoordinateScale best;
  if (target.maxEdge > 0) best = CoordinateScale(target.maxEdge, std::max(desktopWidth, desktopHeight));
  if (target.width > 0 && target.height > 0) {
    // The smaller of width/desktopWidth and height/desktopHeight, compared without division.
    const bool byWidth = Wide{target.width} * desktopHeight <= Wide{target.height} * desktopWidth;
    const CoordinateScale box = byWidth ? CoordinateScale(target.width, desktopWidth)
                                        : CoordinateScale(target.height, desktopHeight);
    if (Wide{box.num_} * best.den_ < Wide{best.num_} * box.den_) best = box;
  }
  return best;
}

int64_t CoordinateScale::ToScreen(int64_t desktop) const { return saturate(floorDiv(Wide{desktop} * num_, den_)); }

int64_t CoordinateScale::ToDesktop(int64_t screen) const {
  // The centre of the screen pixel's interval; where the interval is shorter than two desktop
  // pixels the floor of its centre can fall before it, so the first pixel inside bounds it.
  const Wide centre = floorDiv((Wide{2} * screen + 1) * den_, Wide{2} * num_);
  const Wide first = ceilDiv(Wide{screen} * den_, num_);
  return saturate(std::max(centre, first));
}

int64_t CoordinateScale::OffsetToDesktop(int64_t screen) const {
  const Wide twice = Wide{2} * screen * den_;
  const Wide half = screen >= 0 ? floorDiv(twice + num_, Wide{2} * num_) : -floorDiv(-twice + num_, Wide{2} * num_);
  return saturate(half);
}

CoordinateScale::Span CoordinateScale::ToScreen(Span desktop) const {
  const int64_t start = ToScreen(desktop.start);
  if (desktop.length <= 0) return {start, 0};
  const int64_t last = ToScreen(saturate(Wide{desktop.start} + desktop.length - 1));
  return {start, saturate(Wide{last} - start + 1)};
}

CoordinateScale::Span CoordinateScale::ToDesktop(Span screen) const {
  const Wide first = ceilDiv(Wide{screen.start} * den_, num_);
  if (screen.length <= 0) return {saturate(first), 0};
  const Wide end = ceilDiv((Wide{screen.start} + screen.length) * den_, num_);
  return {saturate(first), saturate(end - first)};
}

}  // namespace talvane::mcp
