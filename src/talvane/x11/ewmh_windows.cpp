// Window lookups over EWMH with XCB: one read of the client list, then all per-window requests in one batch.
#include "talvane/x11/ewmh_windows.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "talvane/x11/window_state.h"

namespace talvane::x11 {
namespace {

// Upper bounds of what one property read may bring back, in 32-bit units.
constexpr uint32_t kMaxClients = 1u << 16;
constexpr uint32_t kMaxTitleWords = 1u << 14;  // 64 KiB of title text

// A property reply, or nothing when the request failed (its X error is dropped: a window that
// vanished between the client list and this request simply has no properties).
struct PropertyReply {
  XcbReply<xcb_get_property_reply_t> reply;
  uint8_t errorCode = 0;  // the X error's code when the request failed

  bool WindowGone() const { return errorCode == XCB_WINDOW; }

  bool Has(xcb_atom_t type, uint8_t format) const {
    return reply && reply->type == type && reply->format == format && xcb_get_property_value_length(reply.get()) > 0;
  }
  const void* Value() const { return xcb_get_property_value(reply.get()); }
  size_t Bytes() const { return static_cast<size_t>(xcb_get_property_value_length(reply.get())); }
};

template <class R>
XcbReply<R> takeOrDrop(R* reply, xcb_generic_error_t* error) {
  std::free(error);
  return XcbReply<R>(reply);
}

PropertyReply takeProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, &error);
  const uint8_t code = error != nullptr ? error->error_code : 0;
  return PropertyReply{takeOrDrop(reply, error), code};
}

// Text up to the first NUL: string properties may carry a terminator or several strings.
std::string firstString(const PropertyReply& p) {
  const char* data = static_cast<const char*>(p.Value());
  const size_t size = p.Bytes();
  return std::string(data, strnlen(data, size));
}

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

int64_t pidOf(const PropertyReply& p) {
  if (!p.Has(XCB_ATOM_CARDINAL, 32)) return 0;
  return *static_cast<const uint32_t*>(p.Value());
}

// _NET_WM_NAME when it holds text, else WM_NAME (STRING is Latin-1; other encodings pass as
// they are, their ASCII being the same).
std::string titleOf(const PropertyReply& netName, const PropertyReply& wmName, xcb_atom_t utf8) {
  if (netName.Has(utf8, 8)) {
    std::string title = firstString(netName);
    if (!title.empty()) return title;
  }
  if (wmName.reply && wmName.reply->format == 8 && wmName.Bytes() > 0) {
    std::string title = firstString(wmName);
    return wmName.reply->type == XCB_ATOM_STRING ? latin1ToUtf8(title) : title;
  }
  return {};
}

// The requests sent for one window; their replies are collected after all are sent.
struct WindowCookies {
  xcb_get_property_cookie_t pid{};
  xcb_get_property_cookie_t netName{};
  xcb_get_property_cookie_t wmName{};
  xcb_get_property_cookie_t extents{};
  xcb_get_geometry_cookie_t geometry{};
  xcb_translate_coordinates_cookie_t origin{};
};

WindowCookies sendWindowRequests(xcb_connection_t* c, const xcb_ewmh_connection_t& atoms, xcb_window_t root,
                                 xcb_window_t window, bool details) {
  WindowCookies k;
  k.pid = xcb_get_property(c, 0, window, atoms._NET_WM_PID, XCB_ATOM_CARDINAL, 0, 1);
  if (!details) return k;
  k.netName = xcb_get_property(c, 0, window, atoms._NET_WM_NAME, atoms.UTF8_STRING, 0, kMaxTitleWords);
  k.wmName = xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTitleWords);
  k.extents = xcb_get_property(c, 0, window, atoms._NET_FRAME_EXTENTS, XCB_ATOM_CARDINAL, 0, 4);
  k.geometry = xcb_get_geometry(c, window);
  k.origin = xcb_translate_coordinates(c, window, root, 0, 0);
  return k;
}

// Collects one window's replies in the order they were asked for.
ClientWindow collectWindow(xcb_connection_t* c, const xcb_ewmh_connection_t& atoms, xcb_window_t window,
                           const WindowCookies& k, bool details) {
  ClientWindow w;
  w.id = window;
  const PropertyReply pid = takeProperty(c, k.pid);
  w.pid = pidOf(pid);
  if (!details) return w;
  // A window destroyed after the client list was read answers with BadWindow. Its remaining
  // requests are discarded, not waited on: waiting on the errors of GetGeometry and
  // TranslateCoordinates for such a window lost two error buffers inside libxcb 1.15 each
  // time (LeakSanitizer; libxcb had handed out neither reply nor error for them).
  if (pid.WindowGone()) {
    for (unsigned int sequence : {k.netName.sequence, k.wmName.sequence, k.extents.sequence, k.geometry.sequence,
                                  k.origin.sequence}) {
      xcb_discard_reply(c, sequence);
    }
    return w;
  }
  PropertyReply netName = takeProperty(c, k.netName);
  PropertyReply wmName = takeProperty(c, k.wmName);
  w.title = titleOf(netName, wmName, atoms.UTF8_STRING);
  PropertyReply extents = takeProperty(c, k.extents);
  if (netName.WindowGone() || wmName.WindowGone() || extents.WindowGone()) {
    xcb_discard_reply(c, k.geometry.sequence);
    xcb_discard_reply(c, k.origin.sequence);
    return w;
  }
  xcb_generic_error_t* error = nullptr;
  auto geometry = takeOrDrop(xcb_get_geometry_reply(c, k.geometry, &error), error);
  error = nullptr;
  auto origin = takeOrDrop(xcb_translate_coordinates_reply(c, k.origin, &error), error);
  if (geometry && origin) {
    w.bounds = {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    w.framed = true;
    if (extents.Has(XCB_ATOM_CARDINAL, 32) && extents.Bytes() >= 16) {
      const auto* e = static_cast<const uint32_t*>(extents.Value());  // left, right, top, bottom
      w.bounds.X -= e[0];
      w.bounds.Y -= e[2];
      w.bounds.Width += static_cast<int64_t>(e[0]) + e[1];
      w.bounds.Height += static_cast<int64_t>(e[2]) + e[3];
      w.framed = false;
    }
  }
  return w;
}

// Bounds of the windows whose window manager publishes no _NET_FRAME_EXTENTS for them (i3,
// weston): the top-level ancestor below the root, which is the frame when the window manager
// reparents and the window itself when it does not. The tree is walked one level per round
// trip for all of them together.
void growToFrames(xcb_connection_t* c, std::vector<ClientWindow>& clients) {
  std::vector<size_t> pending;
  std::vector<xcb_window_t> top;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!clients[i].framed) continue;
    pending.push_back(i);
    top.push_back(clients[i].id);
  }
  std::vector<size_t> walking(pending.size());
  for (size_t k = 0; k < walking.size(); ++k) walking[k] = k;
  for (int depth = 0; depth < 8 && !walking.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> cookies;
    cookies.reserve(walking.size());
    for (size_t k : walking) cookies.push_back(xcb_query_tree(c, top[k]));
    std::vector<size_t> next;
    for (size_t j = 0; j < walking.size(); ++j) {
      xcb_generic_error_t* error = nullptr;
      auto tree = takeOrDrop(xcb_query_tree_reply(c, cookies[j], &error), error);
      if (!tree || tree->parent == XCB_WINDOW_NONE || tree->parent == tree->root) continue;
      top[walking[j]] = tree->parent;
      next.push_back(walking[j]);
    }
    walking = std::move(next);
  }
  std::vector<xcb_get_geometry_cookie_t> geometries;
  std::vector<size_t> asked;
  for (size_t k = 0; k < pending.size(); ++k) {
    if (top[k] == clients[pending[k]].id) continue;  // not reparented: its own geometry is the frame
    geometries.push_back(xcb_get_geometry(c, top[k]));
    asked.push_back(k);
  }
  for (size_t j = 0; j < asked.size(); ++j) {
    xcb_generic_error_t* error = nullptr;
    auto frame = takeOrDrop(xcb_get_geometry_reply(c, geometries[j], &error), error);
    if (!frame) continue;
    // A child of the root: its position is in root coordinates, the border outside it.
    clients[pending[asked[j]]].bounds = {frame->x + frame->border_width, frame->y + frame->border_width, frame->width,
                                         frame->height};
  }
}

// Without _NET_CLIENT_LIST (weston's X window manager, window managers from before EWMH) the
// clients are found as ICCCM has it: the windows that carry WM_STATE, normal or iconic, among
// the root's children and their children, in stacking order. Two round trips per level.
std::vector<xcb_window_t> clientsBelowRoot(Connection& conn) {
  xcb_connection_t* c = conn.get();
  auto wmState = conn.Atom("WM_STATE");
  if (!wmState.ok()) return {};
  std::vector<xcb_window_t> level{conn.root()};
  std::vector<xcb_window_t> found;
  for (int depth = 0; depth < 2 && !level.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> trees;
    for (xcb_window_t w : level) trees.push_back(xcb_query_tree(c, w));
    std::vector<xcb_window_t> children;
    for (auto cookie : trees) {
      xcb_generic_error_t* error = nullptr;
      auto tree = takeOrDrop(xcb_query_tree_reply(c, cookie, &error), error);
      if (!tree) continue;
      const xcb_window_t* ids = xcb_query_tree_children(tree.get());
      children.insert(children.end(), ids, ids + xcb_query_tree_children_length(tree.get()));
    }
    std::vector<xcb_get_property_cookie_t> states;
    states.reserve(children.size());
    for (xcb_window_t w : children) states.push_back(xcb_get_property(c, 0, w, *wmState, *wmState, 0, 1));
    std::vector<xcb_window_t> unmanaged;
    for (size_t i = 0; i < children.size(); ++i) {
      PropertyReply state = takeProperty(c, states[i]);
      const bool managed = state.Has(*wmState, 32) && *static_cast<const uint32_t*>(state.Value()) != 0;
      (managed ? found : unmanaged).push_back(children[i]);
    }
    level = std::move(unmanaged);
  }
  return found;
}

xcb_window_t windowValue(const PropertyReply& p) {
  if (!p.Has(XCB_ATOM_WINDOW, 32)) return XCB_WINDOW_NONE;
  return *static_cast<const xcb_window_t*>(p.Value());
}

}  // namespace

support::Result<std::unique_ptr<EwmhAtoms>> EwmhAtoms::Intern(Connection& conn) {
  std::unique_ptr<EwmhAtoms> atoms(new EwmhAtoms());
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(conn.get(), &atoms->ewmh_);
  if (cookies == nullptr || !xcb_ewmh_init_atoms_replies(&atoms->ewmh_, cookies, nullptr)) {
    // The library has released what it allocated; nothing is left to wipe.
    atoms->ewmh_ = {};
    if (auto err = conn.Broken()) return err->Wrap("intern EWMH atoms");
    return support::Error::New("intern EWMH atoms: no reply from the X server");
  }
  for (int i = 0; i < atoms->ewmh_.nb_screens; ++i) {
    if (atoms->ewmh_.screens[i]->root == conn.root()) atoms->screen_ = i;
  }
  return atoms;
}

EwmhAtoms::~EwmhAtoms() {
  if (ewmh_.screens != nullptr || ewmh_._NET_WM_CM_Sn != nullptr) xcb_ewmh_connection_wipe(&ewmh_);
}

const ClientWindow* DesktopWindows::WindowOf(int64_t pid) const {
  auto it = firstByPid.find(pid);
  return it == firstByPid.end() ? nullptr : &clients[it->second];
}

support::Result<DesktopWindows> readDesktopWindows(Connection& conn, EwmhAtoms& ewmh, WindowDetail detail) {
  xcb_connection_t* c = conn.get();
  const xcb_ewmh_connection_t& atoms = *ewmh;
  const xcb_window_t root = conn.root();
  const bool details = detail == WindowDetail::kTitlesAndBounds;

  // First round trip: the client list, and what names the active window.
  auto listCookie = xcb_get_property(c, 0, root, atoms._NET_CLIENT_LIST, XCB_ATOM_WINDOW, 0, kMaxClients);
  xcb_get_property_cookie_t activeCookie{};
  xcb_get_input_focus_cookie_t focusCookie{};
  if (details) {
    activeCookie = xcb_get_property(c, 0, root, atoms._NET_ACTIVE_WINDOW, XCB_ATOM_WINDOW, 0, 1);
    focusCookie = xcb_get_input_focus(c);
  }
  xcb_generic_error_t* error = nullptr;
  auto list = conn.Take(xcb_get_property_reply(c, listCookie, &error), &error, "read client list");
  if (!list.ok()) {
    if (details) {
      // Collect the other replies so they do not linger in the connection.
      takeProperty(c, activeCookie);
      error = nullptr;
      takeOrDrop(xcb_get_input_focus_reply(c, focusCookie, &error), error);
    }
    return list.error();
  }
  PropertyReply clientList{std::move(*list)};
  std::vector<xcb_window_t> windows;
  const bool listed = clientList.reply && clientList.reply->type != XCB_ATOM_NONE;
  if (clientList.Has(XCB_ATOM_WINDOW, 32)) {
    const auto* ids = static_cast<const xcb_window_t*>(clientList.Value());
    windows.assign(ids, ids + clientList.Bytes() / sizeof(xcb_window_t));
  }

  DesktopWindows out;
  if (details) {
    out.active = windowValue(takeProperty(c, activeCookie));
    error = nullptr;
    auto focus = takeOrDrop(xcb_get_input_focus_reply(c, focusCookie, &error), error);
    // None (0) and PointerRoot (1) name no window.
    if (out.active == XCB_WINDOW_NONE && focus && focus->focus > XCB_INPUT_FOCUS_POINTER_ROOT) {
      out.active = focus->focus;
    }
  }

  if (!listed) windows = clientsBelowRoot(conn);

  // Second round trip: every request for every window, then every reply.
  std::vector<WindowCookies> cookies;
  cookies.reserve(windows.size());
  for (xcb_window_t w : windows) cookies.push_back(sendWindowRequests(c, atoms, root, w, details));
  WindowCookies activeCookies;
  if (out.active != XCB_WINDOW_NONE) {
    activeCookies.pid = xcb_get_property(c, 0, out.active, atoms._NET_WM_PID, XCB_ATOM_CARDINAL, 0, 1);
    activeCookies.netName = xcb_get_property(c, 0, out.active, atoms._NET_WM_NAME, atoms.UTF8_STRING, 0, kMaxTitleWords);
    activeCookies.wmName = xcb_get_property(c, 0, out.active, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTitleWords);
  }
  out.clients.reserve(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    out.clients.push_back(collectWindow(c, atoms, windows[i], cookies[i], details));
    const int64_t pid = out.clients.back().pid;
    if (pid != 0) out.firstByPid.emplace(pid, i);
  }
  if (out.active != XCB_WINDOW_NONE) {
    out.activePid = pidOf(takeProperty(c, activeCookies.pid));
    PropertyReply netName = takeProperty(c, activeCookies.netName);
    PropertyReply wmName = takeProperty(c, activeCookies.wmName);
    out.activeTitle = titleOf(netName, wmName, atoms.UTF8_STRING);
  }
  if (details) growToFrames(c, out.clients);
  // The input focus may rest on a client's frame or on a window inside it: the active window
  // is then the client in the same top-level window.
  if (details && out.active != XCB_WINDOW_NONE && out.activePid == 0) {
    const xcb_window_t focusTop = topLevelOf(conn, out.active);
    for (const ClientWindow& client : out.clients) {
      if (client.pid == 0 || topLevelOf(conn, client.id) != focusTop) continue;
      out.active = client.id;
      out.activePid = client.pid;
      out.activeTitle = client.title;
      break;
    }
  }
  // Replies that never came mean the connection broke on the way.
  if (auto err = conn.Broken()) return err->Wrap("read client windows");
  return out;
}

LookupConnection& LookupConnection::Process() {
  // Lives until the process exits, like the input connection.
  static LookupConnection* instance = new LookupConnection();
  return *instance;
}

support::Result<LookupConnection::Kept*> LookupConnection::get() {
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_ && kept_->conn->Broken()) kept_.reset();
  if (!kept_) {
    auto conn = Connection::Open();
    if (!conn.ok()) return conn.error();
    auto kept = std::make_unique<Kept>();
    kept->conn = std::make_unique<Connection>(std::move(*conn));
    auto atoms = EwmhAtoms::Intern(*kept->conn);
    if (!atoms.ok()) return atoms.error();
    kept->atoms = std::move(*atoms);
    kept_ = std::move(kept);
  }
  return kept_.get();
}

support::Result<DesktopWindows> LookupConnection::Read(WindowDetail detail) {
  for (int attempt = 0;; ++attempt) {
    auto kept = get();
    if (!kept.ok()) return kept.error();
    auto windows = readDesktopWindows(*(*kept)->conn, *(*kept)->atoms, detail);
    // A connection that broke since the last call (a restarted server) is replaced once.
    if (windows.ok() || attempt > 0 || !windows.error().Is(ErrDisplayConnectionLost)) return windows;
  }
}

void LookupConnection::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  kept_.reset();
}

}  // namespace talvane::x11
