// The uniform scale between desktop pixels and the screen coordinates a client works in, exact on integers.
#pragma once

#include <cstdint>

namespace talvane::mcp {

// What the client asked for: the longest edge of the desktop (--max-edge N), or a box the
// desktop must fit in with its aspect kept (--scale-to WxH). Zero means not asked.
struct ScaleTarget {
  int64_t maxEdge = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool Any() const { return maxEdge > 0 || (width > 0 && height > 0); }
};

// Screen coordinates are desktop coordinates times num/den (num <= den), about the origin of
// the global plane. Screen pixel s covers the desktop interval [s*den/num, (s+1)*den/num).
// A desktop point maps to the screen pixel that covers it; a screen point maps to the desktop
// pixel at the centre of its interval, so ToScreen(ToDesktop(s)) == s for every s. Values are
// computed in 128 bits and saturate at the 64-bit range. Immutable, so thread-safe.
class CoordinateScale {
 public:
  CoordinateScale() = default;  // the identity
  // Clamped to the identity when scaled >= desktop or either is not positive.
  CoordinateScale(int64_t scaled, int64_t desktop);

  // The scale that fits a desktop of this extent into `target`; never enlarges.
  static CoordinateScale For(int64_t desktopWidth, int64_t desktopHeight, const ScaleTarget& target);

  bool Identity() const { return num_ == den_; }
  double Factor() const { return static_cast<double>(num_) / static_cast<double>(den_); }
  int64_t Numerator() const { return num_; }
  int64_t Denominator() const { return den_; }

  int64_t ToScreen(int64_t desktop) const;
  int64_t ToDesktop(int64_t screen) const;
  // A relative move of `screen` pixels, as desktop pixels (rounded half away from zero).
  int64_t OffsetToDesktop(int64_t screen) const;

  struct Span {
    int64_t start = 0;
    int64_t length = 0;
  };
  // The screen pixels that a desktop span touches (a window, a display): from the pixel of its
  // first to the pixel of its last desktop pixel. An empty span stays empty, at its start.
  Span ToScreen(Span desktop) const;
  // The desktop pixels that a screen span covers: every desktop pixel whose screen pixel lies in it.
  Span ToDesktop(Span screen) const;

 private:
  int64_t num_ = 1;
  int64_t den_ = 1;
};

}  // namespace talvane::mcp
