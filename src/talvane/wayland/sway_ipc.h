// sway's IPC (i3-compatible JSON over $SWAYSOCK): the windows of the tree with their process IDs and rectangles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace talvane::wayland {

// One window (a view) of sway's tree.
struct SwayWindow {
  int64_t conID = 0;  // sway's container ID: grows as windows are made
  int64_t pid = 0;
  std::string appID;  // the Wayland app_id, or the X class of an Xwayland window
  std::string title;
  int64_t x = 0, y = 0, width = 0, height = 0;  // the container's rectangle in the layout, decorations included
  bool focused = false;
};

// Asks the sway at `socketPath` for its tree (GET_TREE) and returns its windows in tree order
// (tiled before floating within each workspace). Bounded by the context and 5 s. Errors: the
// socket's, "sway IPC: malformed reply".
support::Result<std::vector<SwayWindow>> swayWindows(const support::Context& ctx, const std::string& socketPath);

// The windows of a GET_TREE reply (exposed for tests).
support::Result<std::vector<SwayWindow>> swayWindowsFromTree(std::string_view json);

}  // namespace talvane::wayland
