// Reads the window manager's announcement and a client window's state, and waits for a state with the window watched.
#include "talvane/x11/window_state.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace talvane::x11 {
namespace {

// Upper bounds, in 32-bit units, on how much of _NET_SUPPORTED, _NET_WM_STATE and a name one
// GetProperty returns; the server cuts a longer value off at that length.
constexpr uint32_t kMaxSupportedAtoms = 4096;
constexpr uint32_t kMaxStateAtoms = 64;
constexpr uint32_t kMaxNameWords = 256;
// How often a wait reads the state again when no event came: some changes (the input focus of
// another window, a state the window manager sets on the frame) send nothing to a watcher.
constexpr std::chrono::milliseconds kRecheck{50};

// A GetProperty reply with the X error code it came back with (0 when none); a failed or absent
// property leaves `reply` null, and every accessor below then yields nothing.
struct Property {
  XcbReply<xcb_get_property_reply_t> reply;
  uint8_t errorCode = 0;

  bool Has(xcb_atom_t type, uint8_t format) const {
    return reply && reply->type == type && reply->format == format && xcb_get_property_value_length(reply.get()) > 0;
  }
  template <class T>
  std::vector<T> Values() const {
    if (!reply || reply->format != 32) return {};
    const auto* v = static_cast<const T*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes, so three atoms give 12 bytes and 12 / 4 = 3 elements.
    return std::vector<T>(v, v + xcb_get_property_value_length(reply.get()) / 4);
  }
  std::string Text() const {
    if (!reply || reply->format != 8) return {};
    const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const size_t size = static_cast<size_t>(xcb_get_property_value_length(reply.get()));
    // strnlen ends the text at its first NUL within the value, and never reads past the value when
    // it has none.
    return std::string(data, strnlen(data, size));
  }
};

Property takeProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  Property p{XcbReply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, &error))};
  if (error != nullptr) p.errorCode = error->error_code;
  std::free(error);
  return p;
}

xcb_window_t firstWindow(const Property& p) {
  if (!p.Has(XCB_ATOM_WINDOW, 32)) return XCB_WINDOW_NONE;
  return p.Values<xcb_window_t>()[0];
}

// Drops every event the connection has read; true when there was one.
bool drainEvents(xcb_connection_t* c) {
  bool any = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    std::free(event);
    any = true;
  }
  return any;
}

// Sets this connection's event mask on `window` (0 takes it off) and waits for the server's
// answer, so the selection is in force before the caller goes on.
void selectEvents(Connection& conn, xcb_window_t window, uint32_t mask) {
  // A window destroyed meanwhile answers with BadWindow, which is of no interest here.
  std::free(xcb_request_check(conn.get(), xcb_change_window_attributes_checked(conn.get(), window,
                                                                                XCB_CW_EVENT_MASK, &mask)));
}

}  // namespace

// A linear search; with no window manager, or none announcing _NET_SUPPORTED, the list is empty
// and nothing is supported.
bool WindowManager::Supports(xcb_atom_t atom) const {
  return std::find(supported.begin(), supported.end(), atom) != supported.end();
}

std::string WindowManager::Label() const {
  if (!running) return "no window manager";
  if (name.empty()) return "the window manager";
  return "window manager \"" + name + "\"";
}

support::Result<WindowManager> readWindowManager(Connection& conn, const xcb_ewmh_connection_t& atoms) {
  xcb_connection_t* c = conn.get();
  auto checkCookie = xcb_get_property(c, 0, conn.root(), atoms._NET_SUPPORTING_WM_CHECK, XCB_ATOM_WINDOW, 0, 1);
  auto supportedCookie =
      xcb_get_property(c, 0, conn.root(), atoms._NET_SUPPORTED, XCB_ATOM_ATOM, 0, kMaxSupportedAtoms);
  // Both requests go out before either reply is awaited, so the two reads share one round trip;
  // the check window's two names cost a second.
  const xcb_window_t check = firstWindow(takeProperty(c, checkCookie));
  Property supported = takeProperty(c, supportedCookie);
  WindowManager wm;
  if (check != XCB_WINDOW_NONE) {
    auto netName = xcb_get_property(c, 0, check, atoms._NET_WM_NAME, atoms.UTF8_STRING, 0, kMaxNameWords);
    auto wmName = xcb_get_property(c, 0, check, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxNameWords);
    Property net = takeProperty(c, netName);
    Property plain = takeProperty(c, wmName);
    // A check window that no longer exists is what a window manager that died leaves behind.
    wm.running = net.errorCode != XCB_WINDOW && plain.errorCode != XCB_WINDOW;
    wm.name = net.Text();
    if (wm.name.empty()) wm.name = plain.Text();
  }
  // _NET_SUPPORTED is kept only with a live check window, so a list left behind by a window
  // manager that died counts as nothing supported.
  if (wm.running && supported.Has(XCB_ATOM_ATOM, 32)) wm.supported = supported.Values<xcb_atom_t>();
  if (auto err = conn.Broken()) return err->Wrap("read window manager");
  return wm;
}

// The order decides for windows in several states: an iconic and maximised window reads
// "minimised", one only vertically maximised "half maximised".
std::string ClientState::Describe() const {
  if (!exists) return "closed";
  if (Closed()) return "withdrawn";
  if (Iconic()) return "minimised";
  if (Maximized()) return "maximised";
  if (maximizedVert || maximizedHorz) return "half maximised";
  return "normal";
}

// Walks up at most 16 parents and stops at the child of the root; a tree that cannot be read, as
// for a window destroyed meanwhile, returns the last window reached.
xcb_window_t topLevelOf(Connection& conn, xcb_window_t window) {
  xcb_connection_t* c = conn.get();
  for (int depth = 0; depth < 16; ++depth) {
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), &error));
    std::free(error);
    if (!tree || tree->parent == XCB_WINDOW_NONE || tree->parent == tree->root) return window;
    window = tree->parent;
  }
  return window;
}

support::Result<ClientState> readClientState(Connection& conn, const xcb_ewmh_connection_t& atoms,
                                             xcb_window_t window) {
  auto wmStateAtom = conn.Atom("WM_STATE");
  if (!wmStateAtom.ok()) return wmStateAtom.error();
  xcb_connection_t* c = conn.get();
  // All five requests go out before any reply is awaited, and each reply is taken before the
  // returns below, so no answer stays pending on the connection.
  auto attributesCookie = xcb_get_window_attributes(c, window);
  auto wmStateCookie = xcb_get_property(c, 0, window, *wmStateAtom, *wmStateAtom, 0, 2);
  auto netStateCookie = xcb_get_property(c, 0, window, atoms._NET_WM_STATE, XCB_ATOM_ATOM, 0, kMaxStateAtoms);
  auto activeCookie = xcb_get_property(c, 0, conn.root(), atoms._NET_ACTIVE_WINDOW, XCB_ATOM_WINDOW, 0, 1);
  auto focusCookie = xcb_get_input_focus(c);

  ClientState state;
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, attributesCookie, &error));
  std::free(error);
  state.exists = attributes != nullptr;
  state.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  Property wmState = takeProperty(c, wmStateCookie);
  // WM_STATE counts only with its own type and 32-bit format; its first word is the state.
  if (wmState.Has(*wmStateAtom, 32)) state.wmState = wmState.Values<uint32_t>()[0];
  for (xcb_atom_t a : takeProperty(c, netStateCookie).Values<xcb_atom_t>()) {
    state.hidden = state.hidden || a == atoms._NET_WM_STATE_HIDDEN;
    state.maximizedVert = state.maximizedVert || a == atoms._NET_WM_STATE_MAXIMIZED_VERT;
    state.maximizedHorz = state.maximizedHorz || a == atoms._NET_WM_STATE_MAXIMIZED_HORZ;
  }
  const xcb_window_t active = firstWindow(takeProperty(c, activeCookie));
  error = nullptr;
  XcbReply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, focusCookie, &error));
  std::free(error);
  if (auto err = conn.Broken()) return err->Wrap("read window state");
  if (!state.exists) return state;
  // _NET_ACTIVE_WINDOW decides when set; otherwise only a focus above PointerRoot (None is 0,
  // PointerRoot 1) names a real window worth comparing, and with neither the window stays
  // inactive.
  if (active != XCB_WINDOW_NONE) {
    state.active = active == window;
  } else if (focus && focus->focus > XCB_INPUT_FOCUS_POINTER_ROOT) {
    // Without _NET_ACTIVE_WINDOW the focus tells: on the window, inside it, or on its frame.
    state.active = focus->focus == window || topLevelOf(conn, focus->focus) == topLevelOf(conn, window);
  }
  return state;
}

// Root property changes bring _NET_ACTIVE_WINDOW; the window's own bring its state, structure
// changes its destruction, and focus changes feed the fallback for activity.
void watchWindow(Connection& conn, xcb_window_t window) {
  selectEvents(conn, window,
               XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE);
  selectEvents(conn, conn.root(), XCB_EVENT_MASK_PROPERTY_CHANGE);
}

support::Result<StateWait> awaitClientState(const support::Context& ctx, Connection& conn,
                                            const xcb_ewmh_connection_t& atoms, xcb_window_t window,
                                            std::chrono::milliseconds limit,
                                            const std::function<bool(const ClientState&)>& reached) {
  xcb_connection_t* c = conn.get();
  const auto deadline = support::Clock::now() + limit;
  StateWait out;
  for (;;) {
    auto state = readClientState(conn, atoms, window);
    if (!state.ok()) return state.error();
    out.state = *state;
    out.reached = reached(out.state);
    const auto now = support::Clock::now();
    // A destroyed window ends the wait at once, whatever `reached` says of it; the result is
    // checked before the context, so a state reached just as the context ends still counts.
    if (out.reached || now >= deadline || !out.state.exists) break;
    if (auto err = ctx.Err()) return *err;
    // An event read along with the replies may be newer than the state: read again at once.
    if (drainEvents(c)) continue;
    // Each sleep lasts up to 50 ms, less when the limit or the context's deadline is nearer: with
    // 30 ms left of the limit it sleeps 30 ms, and a context deadline already past gives 0.
    auto slice = std::min<support::Clock::duration>(deadline - now, kRecheck);
    if (auto ctxDeadline = ctx.Deadline()) slice = std::min(slice, std::max(*ctxDeadline - now, support::Clock::duration(0)));
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    // Rounded up, so a remainder of 0.3 ms sleeps 1 ms instead of 0.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    ::poll(&fd, 1, ms);
    drainEvents(c);
  }
  return out;
}

// selectEvents waits for each answer, so events sent before the masks came off are already read
// in, and drainEvents drops them.
void unwatchWindow(Connection& conn, xcb_window_t window) {
  selectEvents(conn, window, 0);
  selectEvents(conn, conn.root(), 0);
  drainEvents(conn.get());
}

}  // namespace talvane::x11
