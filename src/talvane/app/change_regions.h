// The areas a wait_for_change watches, and the merging of the changed regions it reports.
#pragma once

#include <cstddef>
#include <vector>

#include "support/error.h"
#include "talvane/app/backend.h"

namespace talvane::app {

// The overlap of two rectangles; width and height 0 when they do not overlap.
rect intersection(const rect& a, const rect& b);

// The areas to watch, in desktop coordinates: the request's region cut to each display it
// overlaps, else the display with the request's ID, else every display. Errors: "display N was
// not found"; "region x,y WxH lies off every display"; "no desktop displays were detected".
support::Result<std::vector<rect>> watchedAreas(const std::vector<displayInfo>& displays,
                                                const changeWatchRequest& request);

// Adds the changed rectangle `changed` (positive width and height) to `regions`: a region it
// overlaps or touches absorbs it as their bounding box, again and again while the grown box
// meets another; when that leaves more than `limit` regions, the two whose bounding box adds the
// least area are merged. So the regions always cover every change, and stay few.
void addChangedRegion(std::vector<rect>& regions, const rect& changed, size_t limit = kMaxChangeRegions);

}  // namespace talvane::app
