// Window actions by process ID over the kept input connection: EWMH and ICCCM requests to the window manager, then a bounded wait for their effect.
#include "talvane/x11/window_control.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "support/json.h"
#include "talvane/x11/display.h"
#include "talvane/x11/ewmh_windows.h"
#include "talvane/x11/window_state.h"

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

// The 32-bit atoms of a window property; empty when it is absent or the window is gone.
std::vector<xcb_atom_t> atomList(Connection& conn, xcb_window_t window, xcb_atom_t property) {
  xcb_connection_t* c = conn.get();
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_ATOM, 0, 1024), &error));
  std::free(error);
  if (!reply || reply->format != 32) return {};
  const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  return std::vector<xcb_atom_t>(v, v + xcb_get_property_value_length(reply.get()) / 4);
}

bool contains(const std::vector<xcb_atom_t>& atoms, xcb_atom_t atom) {
  return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

// ICCCM: a client asks to be iconified with a WM_CHANGE_STATE message to the root window.
support::Status requestIconic(Connection& conn, xcb_window_t window) {
  auto changeState = conn.Atom("WM_CHANGE_STATE");
  if (!changeState.ok()) return changeState.error();
  const uint32_t data[] = {XCB_ICCCM_WM_STATE_ICONIC};
  xcb_ewmh_send_client_message(conn.get(), window, conn.root(), *changeState, 1, data);
  return std::nullopt;
}

// ICCCM: WM_DELETE_WINDOW straight to a client that takes it, for window managers without
// _NET_CLOSE_WINDOW. False when the client does not take it.
support::Result<bool> requestDelete(Connection& conn, xcb_window_t window) {
  auto protocols = conn.Atom("WM_PROTOCOLS");
  if (!protocols.ok()) return protocols.error();
  auto deleteWindow = conn.Atom("WM_DELETE_WINDOW");
  if (!deleteWindow.ok()) return deleteWindow.error();
  if (!contains(atomList(conn, window, *protocols), *deleteWindow)) return false;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = *protocols;
  event.data.data32[0] = *deleteWindow;
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(conn.get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  return true;
}

std::string waitText() { return std::to_string(kWindowActionWait.count()) + " ms"; }

}  // namespace

support::Status controlWindow(const support::Context& ctx, int64_t pid, const std::string& action) {
  const std::optional<Action> wanted = parseAction(action);
  if (!wanted) return support::Error::New("unsupported window action " + support::QuoteText(action));

  // One connection for the life of the process, shared with input: calls arrive under the
  // session's action lock, so it is never used from two threads at once.
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error();
  Connection& x = **conn;
  auto atoms = EwmhAtoms::Intern(x);
  if (!atoms.ok()) return atoms.error();
  auto desktop = readDesktopWindows(x, **atoms, WindowDetail::kPids);
  if (!desktop.ok()) return desktop.error();
  const ClientWindow* client = desktop->WindowOf(pid);
  // Every action needs the window: reporting success for a process without one (or for no
  // process at all) would tell the caller something happened that did not.
  if (client == nullptr) return support::Error::New("no window found for PID " + std::to_string(pid));
  const xcb_window_t window = client->id;
  xcb_ewmh_connection_t* ewmh = (*atoms)->get();
  auto wm = readWindowManager(x, *ewmh);
  if (!wm.ok()) return wm.error();

  const std::string subject = "the window of PID " + std::to_string(pid);
  auto refuse = [&](const std::string& why) { return support::Error::New(action + ": " + wm->Label() + " " + why); };
  const bool canMaximize = wm->Supports(ewmh->_NET_WM_STATE) && wm->Supports(ewmh->_NET_WM_STATE_MAXIMIZED_VERT) &&
                           wm->Supports(ewmh->_NET_WM_STATE_MAXIMIZED_HORZ);
  // Window managers that keep _NET_WM_ALLOWED_ACTIONS say per window what it allows.
  auto allowed = [&](std::initializer_list<xcb_atom_t> needed) {
    if (!wm->Supports(ewmh->_NET_WM_ALLOWED_ACTIONS)) return true;
    const auto actions = atomList(x, window, ewmh->_NET_WM_ALLOWED_ACTIONS);
    if (actions.empty()) return true;  // not published for this window: nothing is ruled out
    return std::all_of(needed.begin(), needed.end(), [&](xcb_atom_t a) { return contains(actions, a); });
  };

  std::function<bool(const ClientState&)> done;
  switch (*wanted) {
    case Action::kActivate:
      done = [](const ClientState& s) { return s.viewable && !s.Iconic() && s.active; };
      if (!wm->running) return refuse("runs to activate " + subject);
      if (!wm->Supports(ewmh->_NET_ACTIVE_WINDOW)) return refuse("does not support _NET_ACTIVE_WINDOW");
      break;
    case Action::kMinimize:
      done = [](const ClientState& s) { return s.Iconic(); };
      if (!wm->running) return refuse("runs to minimise " + subject);
      if (!allowed({ewmh->_NET_WM_ACTION_MINIMIZE})) return refuse("does not allow minimising " + subject);
      break;
    case Action::kMaximize:
      done = [](const ClientState& s) { return s.Maximized(); };
      if (!wm->running) return refuse("runs to maximise " + subject);
      if (!canMaximize) return refuse("has no maximised windows (_NET_WM_STATE_MAXIMIZED_* is not in _NET_SUPPORTED)");
      if (!allowed({ewmh->_NET_WM_ACTION_MAXIMIZE_VERT, ewmh->_NET_WM_ACTION_MAXIMIZE_HORZ})) {
        return refuse("does not allow maximising " + subject);
      }
      break;
    case Action::kRestore:
      done = [canMaximize](const ClientState& s) {
        return s.viewable && !s.Iconic() && !(canMaximize && (s.maximizedVert || s.maximizedHorz));
      };
      break;
    case Action::kClose:
      done = [](const ClientState& s) { return s.Closed(); };
      break;
  }

  // Watched before anything is asked, so no change the window manager makes is missed.
  watchWindow(x, window);
  struct Unwatch {
    Connection& conn;
    xcb_window_t window;
    ~Unwatch() { unwatchWindow(conn, window); }
  } unwatch{x, window};
  auto before = readClientState(x, *ewmh, window);
  if (!before.ok()) return before.error();
  const bool already = done(*before);
  const int screen = (*atoms)->screenIndex();
  const auto source = XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER;  // 2: a pager or other tool
  if (!already) {
    switch (*wanted) {
      case Action::kActivate:
        xcb_ewmh_request_change_active_window(ewmh, screen, window, source, XCB_CURRENT_TIME, XCB_WINDOW_NONE);
        break;
      case Action::kMinimize:
        if (auto err = requestIconic(x, window)) return err;
        break;
      case Action::kMaximize:
        xcb_ewmh_request_change_wm_state(ewmh, screen, window, XCB_EWMH_WM_STATE_ADD,
                                         ewmh->_NET_WM_STATE_MAXIMIZED_VERT, ewmh->_NET_WM_STATE_MAXIMIZED_HORZ, source);
        break;
      case Action::kRestore:
        if (!wm->running) return refuse("runs to restore " + subject);
        if (before->Iconic() || !before->viewable) {
          // ICCCM has an iconic window mapped again; window managers that keep minimised
          // windows mapped (mutter) ignore that and bring it back only on activation.
          // A window gone meanwhile makes the map fail; restoring it is then moot.
          std::free(xcb_request_check(x.get(), xcb_map_window_checked(x.get(), window)));
          if (wm->Supports(ewmh->_NET_ACTIVE_WINDOW)) {
            xcb_ewmh_request_change_active_window(ewmh, screen, window, source, XCB_CURRENT_TIME, XCB_WINDOW_NONE);
          }
        }
        if (canMaximize && (before->maximizedVert || before->maximizedHorz)) {
          xcb_ewmh_request_change_wm_state(ewmh, screen, window, XCB_EWMH_WM_STATE_REMOVE,
                                           ewmh->_NET_WM_STATE_MAXIMIZED_VERT, ewmh->_NET_WM_STATE_MAXIMIZED_HORZ,
                                           source);
        }
        break;
      case Action::kClose:
        if (wm->Supports(ewmh->_NET_CLOSE_WINDOW)) {
          xcb_ewmh_request_close_window(ewmh, screen, window, XCB_CURRENT_TIME, source);
        } else {
          auto sent = requestDelete(x, window);
          if (!sent.ok()) return sent.error();
          if (!*sent) {
            return refuse("does not support _NET_CLOSE_WINDOW and " + subject + " does not take WM_DELETE_WINDOW");
          }
        }
        break;
    }
  }
  auto result = awaitClientState(ctx, x, *ewmh, window, already ? std::chrono::milliseconds(0) : kWindowActionWait,
                                 done);
  if (!result.ok()) return result.error().Wrap(action);
  if (result->reached) return std::nullopt;
  if (*wanted == Action::kClose) {
    return support::Error::New("close: " + subject + " is still open after " + waitText() +
                               " (its program may be asking to confirm)");
  }
  std::string state = result->state.Describe();
  if (*wanted == Action::kActivate && result->state.exists) state += " and not active";
  return support::Error::New(action + ": " + wm->Label() + " left " + subject + " " + state + " after " + waitText());
}

}  // namespace talvane::x11
