// The watches behind wait_for_change and wait_for_window: opening their connections, refusing Wayland where nothing can watch, and turning the X side's and wlroots' findings into the application's records.
#include "talvane/platform/desktop_watches.h"

#include <optional>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "talvane/app/change_regions.h"
#include "talvane/app/text.h"
#include "talvane/app/text_fold.h"
#include "talvane/linux/proc_table.h"
#include "talvane/platform/capture.h"
#include "talvane/platform/wlroots_desktop.h"
#include "talvane/x11/damage_watch.h"
#include "talvane/x11/display.h"
#include "talvane/x11/screens.h"
#include "talvane/x11/window_watch.h"
#include "talvane/x11/xwayland.h"

namespace talvane::platform {
namespace {

// "XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY=wayland-1": how the session named itself.
std::string sessionText() {
  std::string text = "XDG_SESSION_TYPE=" + support::environmentValue("XDG_SESSION_TYPE");
  const std::string wayland = support::environmentValue("WAYLAND_DISPLAY");
  if (!wayland.empty()) text += ", WAYLAND_DISPLAY=" + wayland;
  return text;
}

// For example: "wait_for_change is unavailable on this native Wayland session
// (XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY=wayland-1, no DISPLAY): …".
support::Error nativeWaylandError(std::string_view tool, std::string_view why) {
  return support::Error::New(std::string(tool) + " is unavailable on this native Wayland session (" + sessionText() +
                             ", no DISPLAY): " + std::string(why));
}

// Each watch gets a connection of its own, which is moved into the watch, so its waiting shares
// nothing with other X calls of the process.
support::Result<x11::Connection> openOwnConnection() {
  return x11::ProcessDisplay::Process().Open(x11::ProcessDisplay::Fallback::kDefaultDisplay);
}

// The damage watch in desktop coordinates.
class ScreenChangeWatch final : public app::changeWatch {
 public:
  ScreenChangeWatch(std::unique_ptr<x11::DamageWatch> watch, app::point origin)
      : watch_(std::move(watch)), origin_(origin) {}

  support::Result<app::changeReport> Wait(const support::Context& ctx, support::Clock::time_point deadline,
                                          std::chrono::milliseconds settle) override {
    using Report = support::Result<app::changeReport>;
    auto report = app::recoverDesktopPanic<Report>(ctx, "wait for screen changes",
                                                   [&]() -> Report { return watch_->Wait(ctx, deadline, settle); });
    if (!report.ok()) return report.error();
    // The damage watch reports in root coordinates. Subtracting the origin undoes the shift
    // watchChanges added. For example, a root region at X 2000 with origin X 1920 comes back at
    // desktop X 80.
    for (app::rect& r : report->Regions) {
      r.X -= origin_.X;
      r.Y -= origin_.Y;
    }
    return report;
  }

 private:
  std::unique_ptr<x11::DamageWatch> watch_;
  const app::point origin_;
};

// Which windows a window wait is after, and when its state holds; shared by the X and wlroots watches.
class WindowMatcher {
 public:
  // The title is folded once, here. An empty title matches every window, since every folded title
  // contains the empty string.
  explicit WindowMatcher(app::windowQuery query) : query_(std::move(query)), title_(app::foldText(query_.Title)) {}
  bool matches(int64_t pid, std::string_view title) const {
    // A PID of zero or below places no limit on the process.
    if (query_.PID > 0 && pid != query_.PID) return false;
    // The candidate's title is trimmed and folded on each check. A match is any substring of it,
    // not equality.
    return app::foldText(app::trimSpace(title)).find(title_) != std::string::npos;
  }
  // Whether the state holds, given whether a window matched and whether that one is active.
  bool holds(bool matched, bool active) const {
    // Any state other than "gone" and "active", such as an empty one, holds as soon as a window
    // matches.
    if (query_.State == "gone") return !matched;
    if (query_.State == "active") return matched && active;
    return matched;
  }

 private:
  const app::windowQuery query_;
  const std::string title_;  // the query's title, folded
};

class ClientListWatch final : public app::windowWatch {
 public:
  ClientListWatch(std::unique_ptr<x11::WindowWatch> watch, app::windowQuery query)
      : watch_(std::move(watch)), matcher_(std::move(query)) {}

  support::Result<app::windowReport> Wait(const support::Context& ctx, support::Clock::time_point deadline) override {
    app::windowReport report;
    std::optional<app::windowInfo> lastSeen;
    // This runs on each check the watch makes. lastSeen is set only on a match, so a report keeps
    // the last matching window even after it went away. A met "gone" wait reports the window as it
    // was last seen.
    const auto holds = [&](const x11::DesktopWindows& windows) {
      const x11::ClientWindow* match = nullptr;
      for (const x11::ClientWindow& client : windows.clients) {
        if (!matcher_.matches(client.pid, client.title)) continue;
        // The active one when it matches; else the first in the client list.
        if (match == nullptr || client.id == windows.active) match = &client;
      }
      if (match != nullptr) lastSeen = info(*match, windows.active);
      return matcher_.holds(match != nullptr, match != nullptr && match->id == windows.active);
    };
    using Held = support::Result<bool>;
    auto held = app::recoverDesktopPanic<Held>(ctx, "wait for windows",
                                               [&]() -> Held { return watch_->Wait(ctx, deadline, holds); });
    if (!held.ok()) return held.error();
    report.Met = *held;
    report.Window = std::move(lastSeen);
    return report;
  }

 private:
  static app::windowInfo info(const x11::ClientWindow& client, xcb_window_t active) {
    // A PID of zero or below gets an empty process name, without a lookup.
    return app::windowInfo{client.pid, client.pid > 0 ? linuxos::processName(client.pid) : std::string(),
                           app::trimSpace(client.title), client.bounds, client.id == active};
  }

  std::unique_ptr<x11::WindowWatch> watch_;
  const WindowMatcher matcher_;
};

// The wlroots watch: the foreign-toplevel list on a compositor connection of its own, read again
// after each change the compositor announces (with sway's IPC adding PIDs and rectangles).
class ToplevelListWatch final : public app::windowWatch {
 public:
  ToplevelListWatch(std::unique_ptr<WlrootsDesktop> desktop, app::windowQuery query)
      : desktop_(std::move(desktop)), matcher_(std::move(query)) {}

  support::Result<app::windowReport> Wait(const support::Context& ctx, support::Clock::time_point deadline) override {
    app::windowReport report;
    // The list is read before any deadline check, so even a deadline already past gets one check.
    // Each later pass reads the whole list again after the compositor announces a change.
    for (;;) {
      auto windows = desktop_->AllWindows(ctx);
      if (!windows.ok()) return windows.error();
      const app::windowInfo* match = nullptr;
      for (const app::windowInfo& w : *windows) {
        if (!matcher_.matches(w.PID, w.Title)) continue;
        if (match == nullptr || w.Active) match = &w;
      }
      // Window is replaced only on a match, so an unmet report carries the last match seen, as in
      // the X watch.
      if (match != nullptr) report.Window = *match;
      if (matcher_.holds(match != nullptr, match != nullptr && match->Active)) {
        report.Met = true;
        return report;
      }
      if (support::Clock::now() >= deadline) return report;
      if (auto err = desktop_->AwaitWindowChange(ctx, deadline)) return *err;
    }
  }

 private:
  std::unique_ptr<WlrootsDesktop> desktop_;
  const WindowMatcher matcher_;
};

}  // namespace

support::Result<std::unique_ptr<app::changeWatch>> watchChanges(const app::changeWatchRequest& request,
                                                                const std::string& backendName) {
  // Native Wayland is refused before any connection is opened.
  if (waylandWithoutX()) {
    return nativeWaylandError("wait_for_change",
                              "only the compositor knows when the screen changes, and it tells no client");
  }
  auto conn = openOwnConnection();
  if (!conn.ok()) return conn.error();
  // The connection is opened first, because only the X server can say whether it is Xwayland.
  if (x11::isXWayland(*conn)) {
    return support::Error::New(
        "wait_for_change is unavailable on this Wayland session (" + sessionText() +
        "): the X server is Xwayland, whose root window shows none of the desktop, so it would see no change");
  }
  auto layout = x11::readScreenLayout(*conn);
  if (!layout.ok()) return layout.error();
  auto displays = x11::displaysFromLayout(*layout, backendName);
  if (!displays.ok()) return displays.error();
  auto areas = app::watchedAreas(*displays, request);
  if (!areas.ok()) return areas.error();
  // To root coordinates, within the root window (the only pixels the server damages).
  const app::point origin = layout->origin();
  const app::rect root{0, 0, layout->rootWidth, layout->rootHeight};
  std::vector<app::rect> rootAreas;
  for (app::rect a : *areas) {
    a.X += origin.X;
    a.Y += origin.Y;
    // Parts outside the root window are cut off. For example, {-100,0,200,100} against a root at
    // 0,0 becomes {0,0,100,100}. An area wholly outside it is dropped.
    const app::rect inside = app::intersection(a, root);
    if (inside.Width > 0 && inside.Height > 0) rootAreas.push_back(inside);
  }
  // The error appears only when every area fell outside the root window.
  if (rootAreas.empty()) return support::Error::New("the watched area lies outside the X screen");
  auto watch = x11::DamageWatch::Start(std::move(*conn), rootAreas);
  if (!watch.ok()) return watch.error();
  return std::unique_ptr<app::changeWatch>(new ScreenChangeWatch(std::move(*watch), origin));
}

support::Result<std::unique_ptr<app::windowWatch>> watchWlrootsWindows(const support::Context& ctx,
                                                                       const std::string& socket,
                                                                       const app::windowQuery& query) {
  auto desktop = WlrootsDesktop::Open(ctx, socket);
  // Open reports failure as null. The error names the socket it tried.
  if (!desktop) return support::Error::New("cannot connect to the Wayland compositor \"" + socket + "\" for the wait");
  return std::unique_ptr<app::windowWatch>(new ToplevelListWatch(std::move(desktop), query));
}

support::Result<std::unique_ptr<app::windowWatch>> watchWindows(const app::windowQuery& query) {
  if (waylandWithoutX()) {
    return nativeWaylandError("wait_for_window",
                              "Wayland lets no client see the other programs' windows; only an X server's do");
  }
  auto conn = openOwnConnection();
  if (!conn.ok()) return conn.error();
  // The connection is moved into the X window watch, which keeps it for its waits.
  auto watch = x11::WindowWatch::Start(std::move(*conn));
  if (!watch.ok()) return watch.error();
  return std::unique_ptr<app::windowWatch>(new ClientListWatch(std::move(*watch), query));
}

}  // namespace talvane::platform
