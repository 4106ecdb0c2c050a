// The Windows and ActiveWindow operations: the process list walked against one snapshot of the client list.
#include <algorithm>
#include <unordered_set>

#include "talvane/app/text.h"
#include "talvane/app/text_fold.h"
#include "talvane/linux/proc_table.h"
#include "talvane/platform/window_listing.h"
#include "talvane/x11/display.h"
#include "talvane/x11/ewmh_windows.h"

namespace talvane::platform {
namespace {

// One snapshot of the desktop's windows over the kept lookup connection.
support::Result<x11::DesktopWindows> snapshotWindows() {
  return x11::LookupConnection::Process().Read(x11::WindowDetail::kTitlesAndBounds);
}

}  // namespace

support::Result<std::vector<app::windowInfo>> listWindows(const support::Context& ctx, const std::string& query,
                                                          int64_t limit) {
  auto pids = linuxos::processIDs();
  if (!pids.ok()) return pids.error();
  const std::string filter = app::lowerText(app::trimSpace(query));
  auto desktop = snapshotWindows();
  if (!desktop.ok()) return desktop.error();

  std::vector<app::windowInfo> windows;
  std::unordered_set<int64_t> seen;
  for (int64_t pid : *pids) {
    if (auto err = ctx.Err()) return *err;
    if (pid <= 0 || !seen.insert(pid).second) continue;
    const x11::ClientWindow* window = desktop->WindowOf(pid);
    if (window == nullptr) continue;  // no title and no area: never listed
    std::string title = app::trimSpace(window->title);
    const app::rect& bounds = window->bounds;
    if (title.empty() && !(bounds.Width > 0 && bounds.Height > 0)) continue;
    // Names are read only for processes that own a window.
    std::string name = linuxos::processName(pid);
    if (!filter.empty() && app::lowerText(title).find(filter) == std::string::npos &&
        app::lowerText(name).find(filter) == std::string::npos) {
      continue;
    }
    windows.push_back(app::windowInfo{pid, std::move(name), std::move(title), bounds, pid == desktop->activePid});
    if (static_cast<int64_t>(windows.size()) >= limit) break;
  }

  std::vector<std::string> keys;
  std::vector<size_t> order(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    order[i] = i;
    keys.push_back(app::lowerText(windows[i].Title));
  }
  // Equal titles keep the walk's (PID) order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (windows[a].Active != windows[b].Active) return windows[a].Active;
    return keys[a] < keys[b];
  });
  std::vector<app::windowInfo> sorted;
  sorted.reserve(windows.size());
  for (size_t i : order) sorted.push_back(std::move(windows[i]));
  return sorted;
}

support::Result<app::windowInfo> readActiveWindow() {
  auto desktop = snapshotWindows();
  if (!desktop.ok()) return desktop.error();
  if (desktop->activePid < 1) return support::Error::New("active window PID is unavailable");
  app::windowInfo info;
  info.PID = desktop->activePid;
  info.ProcessName = linuxos::processName(info.PID);
  // The bounds are those of the process's first client window, which need not be the active one.
  if (const x11::ClientWindow* first = desktop->WindowOf(info.PID)) info.Bounds = first->bounds;
  info.Title = app::trimSpace(desktop->activeTitle);
  info.Active = true;
  return info;
}

}  // namespace talvane::platform
