// Window lookups over EWMH: the client list, each window's PID, title and frame-grown bounds, the active window.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/error.h"
#include "talvane/app/backend.h"
#include "talvane/x11/display.h"

namespace talvane::x11 {

// The EWMH atoms of one connection, interned together in one round trip. Must not outlive
// the connection.
class EwmhAtoms {
 public:
  static support::Result<std::unique_ptr<EwmhAtoms>> Intern(Connection& conn);
  ~EwmhAtoms();
  EwmhAtoms(const EwmhAtoms&) = delete;
  EwmhAtoms& operator=(const EwmhAtoms&) = delete;

  xcb_ewmh_connection_t* get() { return &ewmh_; }
  const xcb_ewmh_connection_t& operator*() const { return ewmh_; }
  // The index of the connection's default screen among the EWMH screens (for the request helpers).
  int screenIndex() const { return screen_; }

 private:
  EwmhAtoms() = default;
  xcb_ewmh_connection_t ewmh_{};
  int screen_ = 0;
};

// One window of the window manager's client list.
struct ClientWindow {
  xcb_window_t id = XCB_WINDOW_NONE;
  int64_t pid = 0;    // _NET_WM_PID; 0 when the window has none
  std::string title;  // _NET_WM_NAME, else WM_NAME (Latin-1 turned into UTF-8); not trimmed
  app::rect bounds;   // root coordinates grown by _NET_FRAME_EXTENTS, else the top-level
                      // ancestor's (the frame's); all zero when unknown
  bool framed = false;  // bounds still to be taken from the top-level ancestor (during a lookup)
};

// How much a lookup asks of each client window.
enum class WindowDetail {
  kPids,             // the PID only
  kTitlesAndBounds,  // PID, title and bounds, and the active window
};

// The client list as one lookup saw it.
struct DesktopWindows {
  std::vector<ClientWindow> clients;  // in the client list's own order
  // The window named by _NET_ACTIVE_WINDOW, else the input focus; none when neither names one.
  xcb_window_t active = XCB_WINDOW_NONE;
  int64_t activePid = 0;    // the active window's _NET_WM_PID, 0 when none
  std::string activeTitle;  // the active window's own title, not trimmed

  // The first client window whose PID is `pid`; nullptr when the process has none.
  const ClientWindow* WindowOf(int64_t pid) const;

  std::unordered_map<int64_t, size_t> firstByPid;  // filled by the lookup
};

// The connection of the window lookups with its EWMH atoms: opened on first use and kept, so a
// lookup costs two round trips and no connection setup; opened afresh, to the same display
// (ProcessDisplay), when it broke. Used under the session's action lock, like the input connection;
// the mutex guards only the opening and replacing.
class LookupConnection {
 public:
  static LookupConnection& Process();

  // readDesktopWindows over the kept connection. When the connection turns out to be broken,
  // it is replaced and the read runs once more, so a restarted X server costs no failed call.
  support::Result<DesktopWindows> Read(WindowDetail detail);

  // Closes the kept connection (tests that start a new server in the same process).
  void ResetForTesting();

 private:
  struct Kept {
    std::unique_ptr<Connection> conn;
    std::unique_ptr<EwmhAtoms> atoms;
  };
  // The kept connection, opened when there is none or it is unusable.
  support::Result<Kept*> get();

  std::mutex mu_;
  std::unique_ptr<Kept> kept_;  // guarded by mu_
};

// Reads the client list once, then sends every per-window request together and collects the
// replies afterwards: two round trips whatever the number of windows, and one more per level
// of the window tree for windows without _NET_FRAME_EXTENTS. A window that vanishes meanwhile
// counts as having no properties. Without _NET_CLIENT_LIST the clients are the windows with
// WM_STATE (normal or iconic) among the root's children and grandchildren. When the active
// window has no _NET_WM_PID (the focus on a frame), it is the client in the same top-level window.
// Fails only when the connection breaks or the root window's properties cannot be read.
support::Result<DesktopWindows> readDesktopWindows(Connection& conn, EwmhAtoms& atoms, WindowDetail detail);

}  // namespace talvane::x11
