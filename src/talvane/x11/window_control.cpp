// Window actions by process ID over the kept input connection: EWMH and ICCCM requests to the window manager.
#include "talvane/x11/window_control.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <cstdlib>
#include <optional>

#include "support/json.h"
#include "talvane/x11/display.h"
#include "talvane/x11/ewmh_windows.h"

namespace talvane::x11 {
namespace {

enum class Action { kActivate, kMinimize, kMaximize, kRestore, kClose };

std::optional<Action> parseAction(const std::string& action) {
  if (action == "activate") return Action::kActivate;
  if (action == "minimize") return Action::kMinimize;
  if (action == "maximize") return Action::kMaximize;
  if (action == "restore") return Action::kRestore;
  if (action == "close") return Action::kClose;
  return std::nullopt;
}

// ICCCM: a client asks to be iconified with a WM_CHANGE_STATE message to the root window.
support::Status requestIconic(Connection& conn, xcb_window_t window) {
  auto changeState = conn.Atom("WM_CHANGE_STATE");
  if (!changeState.ok()) return changeState.error();
  const uint32_t data[] = {XCB_ICCCM_WM_STATE_ICONIC};
  xcb_ewmh_send_client_message(conn.get(), window, conn.root(), *changeState, 1, data);
  return std::nullopt;
}

}  // namespace

support::Status controlWindow(int64_t pid, const std::string& action) {
  const std::optional<Action> wanted = parseAction(action);
  if (!wanted) return support::Error::New("unsupported window action " + support::QuoteText(action));

  // One connection for the life of the process, shared with input: calls arrive under the
  // session's action lock, so it is never used from two threads at once.
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error();
  auto atoms = EwmhAtoms::Intern(**conn);
  if (!atoms.ok()) return atoms.error();
  auto desktop = readDesktopWindows(**conn, **atoms, WindowDetail::kPids);
  if (!desktop.ok()) return desktop.error();
  const ClientWindow* window = desktop->WindowOf(pid);
  if (window == nullptr) {
    if (*wanted == Action::kActivate) return support::Error::New("no window found for PID " + std::to_string(pid));
    return std::nullopt;
  }

  xcb_ewmh_connection_t* ewmh = (*atoms)->get();
  const int screen = (*atoms)->screenIndex();
  const auto source = XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER;  // 2: a pager or other tool
  switch (*wanted) {
    case Action::kActivate:
      xcb_ewmh_request_change_active_window(ewmh, screen, window->id, source, XCB_CURRENT_TIME, XCB_WINDOW_NONE);
      break;
    case Action::kMinimize:
      if (auto err = requestIconic(**conn, window->id)) return err;
      break;
    case Action::kMaximize:
      xcb_ewmh_request_change_wm_state(ewmh, screen, window->id, XCB_EWMH_WM_STATE_ADD,
                                       ewmh->_NET_WM_STATE_MAXIMIZED_VERT, ewmh->_NET_WM_STATE_MAXIMIZED_HORZ, source);
      break;
    case Action::kRestore:
      // Out of the iconic state: ICCCM has the window mapped again (the window manager sees a
      // map request), then the maximised state is dropped.
      // A window gone meanwhile makes the map fail; restoring it is then moot.
      std::free(xcb_request_check((*conn)->get(), xcb_map_window_checked((*conn)->get(), window->id)));
      xcb_ewmh_request_change_wm_state(ewmh, screen, window->id, XCB_EWMH_WM_STATE_REMOVE,
                                       ewmh->_NET_WM_STATE_MAXIMIZED_VERT, ewmh->_NET_WM_STATE_MAXIMIZED_HORZ, source);
      break;
    case Action::kClose:
      xcb_ewmh_request_close_window(ewmh, screen, window->id, XCB_CURRENT_TIME, source);
      break;
  }
  // The server has taken the requests once this returns; what the window manager does with
  // them is not waited for.
  if (auto err = (*conn)->Sync()) return err->Wrap("send window request");
  return std::nullopt;
}

}  // namespace talvane::x11
