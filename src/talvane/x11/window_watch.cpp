// The window manager's client list, the active window and the clients' titles, watched through PropertyNotify: selecting the events and the wait on them.
#include "talvane/x11/window_watch.h"

#include <algorithm>
#include <utility>

#include "support/subprocess.h"
#include "talvane/x11/event_sleep.h"

namespace talvane::x11 {
namespace {

using EventPtr = XcbReply<xcb_generic_event_t>;

}  // namespace

WindowWatch::WindowWatch(Connection conn, std::unique_ptr<EwmhAtoms> atoms)
    : conn_(std::move(conn)), atoms_(std::move(atoms)) {}

support::Result<std::unique_ptr<WindowWatch>> WindowWatch::Start(Connection conn) {
  auto atoms = EwmhAtoms::Intern(conn);
  if (!atoms.ok()) return atoms.error();
  // Property changes of the root, and the top-level windows coming and going: a window manager
  // without _NET_CLIENT_LIST (weston's) has its clients found by WM_STATE among them. Asking
  // for events of the root does not touch what other clients asked for.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  auto cookie = xcb_change_window_attributes_checked(conn.get(), conn.root(), XCB_CW_EVENT_MASK, &mask);
  if (auto err = conn.Check(cookie, "watch the root window's properties")) return *err;
  return std::unique_ptr<WindowWatch>(new WindowWatch(std::move(conn), std::move(*atoms)));
}

support::Result<DesktopWindows> WindowWatch::read() {
  for (;;) {
    auto windows = readDesktopWindows(conn_, *atoms_, WindowDetail::kTitlesAndBounds);
    if (!windows.ok()) return windows.error();
    bool added = false;
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    for (const ClientWindow& client : windows->clients) {
      if (!watched_.insert(client.id).second) continue;
      // Unchecked: a window destroyed meanwhile answers with an error event, which Wait drops.
      xcb_change_window_attributes(conn_.get(), client.id, XCB_CW_EVENT_MASK, &mask);
      added = true;
    }
    if (!added) return windows;
    // Forget the clients that left, so the set stays the size of the client list.
    std::unordered_set<xcb_window_t> current;
    for (const ClientWindow& client : windows->clients) current.insert(client.id);
    std::erase_if(watched_, [&](xcb_window_t id) { return !current.contains(id); });
  }
}

bool WindowWatch::relevant(const xcb_generic_event_t& event) const {
  switch (event.response_type & 0x7f) {
    case XCB_MAP_NOTIFY:
      // Menus and tooltips are never clients.
      return !reinterpret_cast<const xcb_map_notify_event_t&>(event).override_redirect;
    case XCB_UNMAP_NOTIFY:
    case XCB_DESTROY_NOTIFY:
    case XCB_REPARENT_NOTIFY:
      return true;
    case XCB_PROPERTY_NOTIFY:
      break;
    default:
      return false;
  }
  const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
  const xcb_ewmh_connection_t& atoms = **atoms_;
  if (notify.window == conn_.root()) {
    return notify.atom == atoms._NET_CLIENT_LIST || notify.atom == atoms._NET_ACTIVE_WINDOW;
  }
  return notify.atom == atoms._NET_WM_NAME || notify.atom == XCB_ATOM_WM_NAME || notify.atom == atoms._NET_WM_PID;
}

support::Result<bool> WindowWatch::Wait(const support::Context& ctx, support::Clock::time_point deadline,
                                        const std::function<bool(const DesktopWindows&)>& holds) {
  xcb_connection_t* c = conn_.get();
  support::CancelWake wake(ctx);
  bool stale = true;  // the windows must be read (first, and after a relevant event)
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    if (stale) {
      stale = false;
      auto windows = read();
      if (!windows.ok()) return windows.error();
      if (holds(*windows)) return true;
    }
    // Take every event that has arrived (the reads above may have queued some).
    while (EventPtr event{xcb_poll_for_event(c)}) stale = stale || relevant(*event);
    if (auto err = conn_.Broken()) return *err;
    if (stale) continue;
    if (support::Clock::now() >= deadline) return false;
    if (auto err = sleepForEvents(c, wake, deadline, "wait for windows")) return *err;
  }
}

}  // namespace talvane::x11
