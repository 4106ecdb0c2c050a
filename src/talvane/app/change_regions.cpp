// The areas a wait_for_change watches, and the merging of the changed regions it reports.
#include "talvane/app/change_regions.h"

#include <algorithm>
#include <limits>
#include <string>

namespace talvane::app {
namespace {

int64_t right(const rect& r) { return r.X + r.Width; }
int64_t bottom(const rect& r) { return r.Y + r.Height; }

// Whether two rectangles overlap or share an edge.
bool meet(const rect& a, const rect& b) {
  return a.X <= right(b) && b.X <= right(a) && a.Y <= bottom(b) && b.Y <= bottom(a);
}

rect boundingBox(const rect& a, const rect& b) {
  const int64_t x = std::min(a.X, b.X), y = std::min(a.Y, b.Y);
  return rect{x, y, std::max(right(a), right(b)) - x, std::max(bottom(a), bottom(b)) - y};
}

// Area as a double: the watched plane is at most 2^31 on a side, so products may pass 2^62.
double area(const rect& r) { return static_cast<double>(r.Width) * static_cast<double>(r.Height); }

std::string describe(const rect& r) {
  return std::to_string(r.X) + "," + std::to_string(r.Y) + " " + std::to_string(r.Width) + "x" +
         std::to_string(r.Height);
}

}  // namespace

rect intersection(const rect& a, const rect& b) {
  const int64_t x = std::max(a.X, b.X), y = std::max(a.Y, b.Y);
  const int64_t r = std::min(right(a), right(b)), btm = std::min(bottom(a), bottom(b));
  if (r <= x || btm <= y) return rect{};
  return rect{x, y, r - x, btm - y};
}

support::Result<std::vector<rect>> watchedAreas(const std::vector<displayInfo>& displays,
                                                const changeWatchRequest& request) {
  if (displays.empty()) return support::Error::New("no desktop displays were detected");
  std::vector<rect> areas;
  const auto addArea = [&](const rect& r) {
    if (r.Width <= 0 || r.Height <= 0) return;
    for (const rect& kept : areas)
      if (kept.X == r.X && kept.Y == r.Y && kept.Width == r.Width && kept.Height == r.Height) return;
    areas.push_back(r);
  };
  if (request.Region) {
    for (const displayInfo& d : displays) addArea(intersection(*request.Region, d.Bounds));
    if (areas.empty()) return support::Error::New("region " + describe(*request.Region) + " lies off every display");
    return areas;
  }
  if (request.DisplayID) {
    for (const displayInfo& d : displays)
      if (d.ID == *request.DisplayID) addArea(d.Bounds);
    if (areas.empty()) return support::Error::New("display " + std::to_string(*request.DisplayID) + " was not found");
    return areas;
  }
  for (const displayInfo& d : displays) addArea(d.Bounds);
  if (areas.empty()) return support::Error::New("no desktop displays were detected");
  return areas;
}

void addChangedRegion(std::vector<rect>& regions, const rect& changed, size_t limit) {
  rect grown = changed;
  // Absorb every region the growing box meets; a merge can make it meet one it missed before.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < regions.size(); ++i) {
      if (!meet(regions[i], grown)) continue;
      grown = boundingBox(regions[i], grown);
      regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(i));
      merged = true;
      break;
    }
  }
  regions.push_back(grown);
  while (regions.size() > std::max<size_t>(limit, 1)) {
    size_t bestA = 0, bestB = 1;
    double bestCost = std::numeric_limits<double>::infinity();
    for (size_t a = 0; a < regions.size(); ++a) {
      for (size_t b = a + 1; b < regions.size(); ++b) {
        const double cost = area(boundingBox(regions[a], regions[b])) - area(regions[a]) - area(regions[b]);
        if (cost < bestCost) bestCost = cost, bestA = a, bestB = b;
      }
    }
    const rect box = boundingBox(regions[bestA], regions[bestB]);
    regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(bestB));
    regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(bestA));
    // The merged box may now meet others: add it the same way.
    addChangedRegion(regions, box, limit);
  }
}

}  // namespace talvane::app
