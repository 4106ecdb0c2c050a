// Display enumeration: the screen layout read from the X server, and the display list and scale built from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "talvane/app/backend.h"

namespace talvane::x11 {

class Connection;

// One reading of the screen layout. Nothing of it is kept between operations: each reads it
// afresh, so a monitor change shows at the next call.
struct ScreenLayout {
  // The Xinerama screens in list order, as the server reports them (root-window coordinates);
  // empty when the server offers no Xinerama.
  std::vector<app::rect> screens;
  // The root window's current size; captures are clipped to it.
  int64_t rootWidth = 0;
  int64_t rootHeight = 0;
  // The value of Xft.dpi in the server's resource database (RESOURCE_MANAGER), when present.
  std::optional<std::string> xftDpi;
  // The default screen's width in pixels and millimetres, as the server describes it.
  int64_t widthPixels = 0;
  int64_t widthMillimetres = 0;

  // The first screen's origin, from which display bounds and capture rectangles are measured;
  // (0, 0) when there is no screen list.
  app::point origin() const;
};

// Reads the layout over `conn` in one round trip (Xinerama screens, root geometry, resource
// database). Errors: the connection's and the X server's, prefixed with what was read.
support::Result<ScreenLayout> readScreenLayout(const Connection& conn);

// Dots per inch divided by 96: Xft.dpi read as a decimal number when the database holds it,
// otherwise the default screen's width in pixels times 25.4 over its width in millimetres.
// 0 when neither gives a number.
double desktopScale(const ScreenLayout& layout);

// The displays of `layout`, in list order: IDs are list indexes, and a screen without positive
// width and height is left out without renumbering the rest; bounds are measured from the first
// screen's origin; a display at (0, 0) is main, and when none is, the first one is; every
// display carries the scale (1 when desktopScale gives none) and `backend`.
// Errors: "no desktop displays were detected" for an empty screen list, "display enumeration
// returned no usable bounds" when every screen was left out.
support::Result<std::vector<app::displayInfo>> displaysFromLayout(const ScreenLayout& layout,
                                                                  const std::string& backend);

}  // namespace talvane::x11
