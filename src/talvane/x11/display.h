// The process's X connections: opening a display, the shared input connection, X errors as values.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/error.h"

namespace talvane::x11 {

// Returned (wrapped) by every operation on a connection that the server closed or that broke
// on the way; recognise it with Error::Is.
extern const support::Error ErrDisplayConnectionLost;

// Returned (wrapped) when neither DISPLAY nor ":0.0" can be opened.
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
  // Opens the display named by DISPLAY, else ":0.0". On failure writes
  // "Could not open main display" to standard error and returns an error that names the
  // display tried and wraps ErrDisplayUnavailable.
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

// The input connection of the process: opened on first use and kept for the life of the
// process, for pointer, button, key and scroll events and the pointer position. Every call
// into it is made under the session's action lock; the mutex here only guards the opening
// itself. A connection that breaks stays broken: each later call reports it and serving
// goes on.
class SharedInput {
 public:
  // The process's instance.
  static SharedInput& Process();

  // The open connection, opening it on first use. Fails with the open error (and tries again
  // at the next call, since nothing was opened) or with the broken connection's error.
  support::Result<Connection*> Get();

  // Drops the connection so the next Get opens a fresh one. For tests that start a new X
  // server in the same process; the plugin itself never reopens a lost display.
  void ResetForTesting();

 private:
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;  // guarded by mu_
};

}  // namespace talvane::x11
