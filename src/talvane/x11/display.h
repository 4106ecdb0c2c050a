// The process's X connections: opening a display, the shared input connection, X errors as values.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/error.h"

namespace talvane::x11 {

// Returned (wrapped) by every operation on a connection that the server closed or that broke
// on the way; recognise it with Error::Is.
extern const support::Error ErrDisplayConnectionLost;

// Returned (wrapped) when neither DISPLAY nor ":0.0" can be opened, before the process has
// settled on a display (see ProcessDisplay); afterwards an unreachable display is a lost one.
extern const support::Error ErrDisplayUnavailable;

// Frees an XCB reply, which the library allocates with malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// One connection to an X server and its default screen. Move-only; the destructor
// disconnects. Not thread-safe: one thread uses a connection at a time (callers hold the
// session's action lock).
class Connection {
 public:
  // Opens the display of the process (ProcessDisplay): the one it settled on, or before that
  // the display named by DISPLAY, else ":0.0". On failure writes "Could not open main display"
  // to standard error and returns an error that names the display tried and wraps
  // ErrDisplayUnavailable, or ErrDisplayConnectionLost once a display was settled.
  static support::Result<Connection> Open();
  // Opens exactly `name` (as DISPLAY would name it); an error wrapping ErrDisplayUnavailable
  // when the server cannot be reached. Writes nothing to standard error.
  static support::Result<Connection> OpenNamed(const std::string& name);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  xcb_connection_t* get() const { return conn_; }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  // The display name this connection was opened with (e.g. ":1").
  const std::string& name() const { return name_; }

  // An error wrapping ErrDisplayConnectionLost when the connection is broken, else nothing.
  support::Status Broken() const;

  // Sends everything buffered and waits until the server has processed it (one round trip).
  // Fails when the connection is broken.
  support::Status Sync() const;

  // Waits for the outcome of a request sent with its _checked variant: nothing, the
  // X error it caused as "<what>: X error <name> (code …)", or the broken connection.
  support::Status Check(xcb_void_cookie_t cookie, std::string_view what) const;

  // Takes a reply fetched with xcb_*_reply(conn, cookie, &error), in one expression:
  //   xcb_generic_error_t* error = nullptr;
  //   auto geometry = conn.Take(xcb_get_geometry_reply(c, cookie, &error), &error, "get geometry");
  // The error is passed by address because argument order is unspecified: it is read only
  // once the reply call has filled it. Returns the reply, or the X error (freed here) or the
  // broken connection as an error prefixed with `what`.
  template <class R>
  support::Result<XcbReply<R>> Take(R* reply, xcb_generic_error_t** error, std::string_view what) const {
    XcbReply<R> owned(reply);
    if (auto err = replyError(owned != nullptr, *error, what)) return *err;
    return owned;
  }

  // The atom of `name`, interned once per connection; XCB_ATOM_NONE with an error on failure.
  support::Result<xcb_atom_t> Atom(std::string_view name);

  // Whether the server offers the named extension (e.g. "XTEST", "MIT-SHM", "XINERAMA").
  bool HasExtension(xcb_extension_t* extension) const;

 private:
  Connection(xcb_connection_t* conn, const xcb_screen_t* screen, std::string name);
  support::Status replyError(bool haveReply, xcb_generic_error_t* error, std::string_view what) const;

  xcb_connection_t* conn_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  std::string name_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// The text of an X protocol error: "X error BadWindow (code 3, request 20.0, resource 0x…)".
std::string describeXError(const xcb_generic_error_t& error);

// The X display the process works on. The first connection that opens settles it: the display
// named by DISPLAY, else ":0.0" (or DISPLAY alone where no fallback applies). From then on every
// connection, new or replacing a lost one, goes to that same display name, or fails as a lost
// connection. So a server that goes away is never stood in for by another one: when a private
// desktop dies, whatever answers ":0.0" (the user's own desktop, which may let local clients in
// without the private cookie) receives no event and shows no window of ours. Thread-safe; the
// lock guards the settled name only and is not held while connecting.
class ProcessDisplay {
 public:
  static ProcessDisplay& Process();

  // Whether an unsettled process may fall back to ":0.0" when DISPLAY cannot be opened.
  enum class Fallback { kDefaultDisplay, kNone };

  // A new connection to the settled display; before one is settled, to DISPLAY (an error
  // wrapping ErrDisplayUnavailable when it is unset and `fallback` is kNone) and then ":0.0",
  // settling on the first that opens. Errors: the open errors wrapping ErrDisplayUnavailable
  // before settling, an error wrapping ErrDisplayConnectionLost after. Writes nothing to
  // standard error.
  support::Result<Connection> Open(Fallback fallback);

  // The settled display name, or nullopt before the first connection opened.
  std::optional<std::string> Settled() const;

  // Forgets the settled display. For tests that start one X server after another in the same
  // process; the plugin itself never changes its display.
  void ResetForTesting();

 private:
  mutable std::mutex mu_;
  std::optional<std::string> settled_;  // guarded by mu_
};

// The input connection of the process: opened on first use and kept, for pointer, button, key
// and scroll events and the pointer position. Every call into it is made under the session's
// action lock; the mutex here only guards opening and replacing it. A connection that broke
// (the server went away or restarted) is replaced at the next call by a new one to the same
// display, so input works again once a server answers there; until then each call fails with
// the lost connection and serving goes on.
class SharedInput {
 public:
  // The process's instance.
  static SharedInput& Process();

  // The open connection, opening it on first use and anew after it broke. Fails with the open
  // error (and tries again at the next call). The caller shares the connection for the length of
  // its operation, so a replacement never closes one that is in use.
  support::Result<std::shared_ptr<Connection>> Get();

  // Drops the connection and forgets the settled display (ProcessDisplay::ResetForTesting), so
  // the next Get opens the display DISPLAY names now. For tests that start a new X server in the
  // same process.
  void ResetForTesting();

 private:
  std::mutex mu_;
  std::shared_ptr<Connection> conn_;  // guarded by mu_
};

}  // namespace talvane::x11
