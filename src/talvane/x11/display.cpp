// The process's X connections: opening, round trips, X errors and broken connections as error values.
#include "talvane/x11/display.h"

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace talvane::x11 {

// Sentinels that the errors below wrap, so callers can tell a connection that broke from a display
// that never opened.
const support::Error ErrDisplayConnectionLost = support::Error::New("connection to the X server is broken");
const support::Error ErrDisplayUnavailable = support::Error::New("no X display could be opened");

namespace {

// Maps xcb_connection_has_error codes to text; any code not listed falls to "connection failed".
const char* connectionErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "bad display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "no such screen";
    default: return "connection failed";
  }
}

const char* xErrorName(uint8_t code) {
  static const char* const kNames[] = {
      "Success",  "BadRequest", "BadValue",    "BadWindow",         "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",   "BadMatch",    "BadDrawable",       "BadAccess", "BadAlloc",
      "BadColor", "BadGC",      "BadIDChoice", "BadName",           "BadLength", "BadImplementation",
  };
  // The table is indexed by the core error code; any code past its end belongs to an extension.
  return code < std::size(kNames) ? kNames[code] : "extension error";
}

support::Error lostError(int code) {
  // Keeps the sentinel as the wrapped cause while the message names the reason, as in "connection
  // to the X server is broken (out of memory)".
  return support::Error::Wrapping(
      std::string(ErrDisplayConnectionLost.Message()) + " (" + connectionErrorText(code) + ")",
      ErrDisplayConnectionLost);
}

// Opens `name` and checks the connection and its default screen; nullptr-free on success.
support::Result<std::pair<xcb_connection_t*, const xcb_screen_t*>> connect(const std::string& name) {
  int screenNumber = 0;
  // xcb_connect returns a connection object even when it fails, so each failure path below must
  // still call xcb_disconnect on it.
  xcb_connection_t* conn = xcb_connect(name.c_str(), &screenNumber);
  if (int code = xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return support::Error::Wrapping("cannot open X display \"" + name + "\": " + connectionErrorText(code),
                                    ErrDisplayUnavailable);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // Walks to the screen number that the display name chose; if the setup lists fewer screens, rem
  // reaches 0 and the check below refuses the name.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem <= 0 || it.data == nullptr) {
    xcb_disconnect(conn);
    return support::Error::Wrapping("cannot open X display \"" + name + "\": no such screen",
                                    ErrDisplayUnavailable);
  }
  // The screen points into setup data owned by the connection, so it stays valid only while that
  // connection is open.
  return std::make_pair(conn, static_cast<const xcb_screen_t*>(it.data));
}

}  // namespace

std::string describeXError(const xcb_generic_error_t& error) {
  char resource[32];
  std::snprintf(resource, sizeof resource, "0x%x", static_cast<unsigned>(error.resource_id));
  return std::string("X error ") + xErrorName(error.error_code) + " (code " + std::to_string(error.error_code) +
         ", request " + std::to_string(error.major_code) + "." + std::to_string(error.minor_code) +
         ", resource " + resource + ")";
}

Connection::Connection(xcb_connection_t* conn, const xcb_screen_t* screen, std::string name)
    : conn_(conn), screen_(screen), name_(std::move(name)) {}

// The moved-from object is left with a null conn_, so its destructor disconnects nothing.
Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      screen_(std::exchange(other.screen_, nullptr)),
      name_(std::move(other.name_)),
      atoms_(std::move(other.atoms_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The self-assignment guard matters: without it the connection would be disconnected and then
    // kept.
    if (conn_) xcb_disconnect(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    screen_ = std::exchange(other.screen_, nullptr);
    name_ = std::move(other.name_);
    atoms_ = std::move(other.atoms_);
  }
  return *this;
}

Connection::~Connection() {
  if (conn_) xcb_disconnect(conn_);
}

support::Result<Connection> Connection::OpenNamed(const std::string& name) {
  auto opened = connect(name);
  if (!opened.ok()) return opened.error();
  // The name is kept so that ProcessDisplay can compare which display a connection reached.
  return Connection(opened->first, opened->second, name);
}

support::Result<Connection> Connection::Open() {
  auto conn = ProcessDisplay::Process().Open(ProcessDisplay::Fallback::kDefaultDisplay);
  // The one line an input layer writes when it finds no display; the error says which.
  if (!conn.ok()) std::fputs("Could not open main display\n", stderr);
  return conn;
}

support::Status Connection::Broken() const {
  // nullopt means healthy; once xcb has put a connection in error it stays there, so every later
  // call also reports it.
  if (int code = xcb_connection_has_error(conn_)) return lostError(code);
  return std::nullopt;
}

support::Status Connection::Sync() const {
  xcb_generic_error_t* error = nullptr;
  // GetInputFocus is a cheap round trip: its reply comes only after the server has handled every
  // earlier request, so their errors have arrived by then.
  auto reply = Take(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), &error), &error, "sync");
  return reply.status();
}

support::Status Connection::Check(xcb_void_cookie_t cookie, std::string_view what) const {
  // xcb_request_check flushes and waits; a null result can also mean the connection broke, hence
  // the Broken check after it.
  xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
  if (error) {
    std::string text = std::string(what) + ": " + describeXError(*error);
    std::free(error);
    return support::Error::New(std::move(text));
  }
  if (auto err = Broken()) return err->Wrap(what);
  return std::nullopt;
}

// Three outcomes: an X error, which this frees; a reply; or neither, which is either a broken
// connection or a reply that never came.
support::Status Connection::replyError(bool haveReply, xcb_generic_error_t* error, std::string_view what) const {
  if (error) {
    std::string text = std::string(what) + ": " + describeXError(*error);
    std::free(error);
    return support::Error::New(std::move(text));
  }
  if (haveReply) return std::nullopt;
  if (auto err = Broken()) return err->Wrap(what);
  return support::Error::New(std::string(what) + ": no reply from the X server");
}

// Atoms are cached per connection, so a repeated name costs no round trip; the intern call passes
// 0 for only_if_exists, so the server creates the atom if it is missing.
support::Result<xcb_atom_t> Connection::Atom(std::string_view name) {
  std::string key(name);
  if (auto it = atoms_.find(key); it != atoms_.end()) return it->second;
  xcb_generic_error_t* error = nullptr;
  auto reply = Take(xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, key.size(), key.data()), &error),
                    &error, "intern atom " + key);
  if (!reply.ok()) return reply.error();
  atoms_[key] = (*reply)->atom;
  return (*reply)->atom;
}

bool Connection::HasExtension(xcb_extension_t* extension) const {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, extension);
  // present is false when the server lacks the extension; data is null only if xcb could not ask.
  return data != nullptr && data->present;
}

ProcessDisplay& ProcessDisplay::Process() {
  // Lives until the process exits, like the connections that use it.
  static ProcessDisplay* instance = new ProcessDisplay();
  return *instance;
}

std::optional<std::string> ProcessDisplay::Settled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settled_;
}

support::Result<Connection> ProcessDisplay::Open(Fallback fallback) {
  // The first successful open settles the process's display name, and every later open uses only
  // that name; a failure there is reported as a lost connection rather than an unavailable
  // display.
  for (;;) {
    if (auto settled = Settled()) {
      auto conn = Connection::OpenNamed(*settled);
      if (conn.ok()) return conn;
      return support::Error::Wrapping(
          std::string(ErrDisplayConnectionLost.Message()) + ": " + conn.error().Message(), ErrDisplayConnectionLost);
    }
    const char* env = std::getenv("DISPLAY");
    const std::string named = env ? env : "";
    std::optional<support::Result<Connection>> opened;
    std::string message;
    // With DISPLAY ":1" unreachable and kDefaultDisplay, ":0.0" is tried next and the message
    // reads "<:1 error>; fallback <:0.0 error>"; with DISPLAY unset, only ":0.0" is tried.
    if (!named.empty()) {
      opened = Connection::OpenNamed(named);
      if (!opened->ok()) message = opened->error().Message();
    } else if (fallback == Fallback::kNone) {
      return support::Error::Wrapping("no X display: DISPLAY is not set", ErrDisplayUnavailable);
    }
    if ((!opened || !opened->ok()) && fallback == Fallback::kDefaultDisplay) {
      auto defaultDisplay = Connection::OpenNamed(":0.0");
      if (!defaultDisplay.ok()) {
        message = message.empty() ? "DISPLAY is not set and " + defaultDisplay.error().Message()
                                  : message + "; fallback " + defaultDisplay.error().Message();
      }
      opened = std::move(defaultDisplay);
    }
    if (!opened->ok()) return support::Error::Wrapping(message, ErrDisplayUnavailable);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!settled_) settled_ = (*opened)->name();
      // Another thread settled first on the other display: this connection is not to be used.
      if (*settled_ == (*opened)->name()) return std::move(*opened);
    }
  }
}

void ProcessDisplay::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  settled_.reset();
}

SharedInput& SharedInput::Process() {
  // Lives until the process exits; never destroyed, so no thread can see it torn down.
  static SharedInput* instance = new SharedInput();
  return *instance;
}

support::Result<std::shared_ptr<Connection>> SharedInput::Get() {
  std::shared_ptr<Connection> broken;  // closed outside the lock, by its last user
  std::lock_guard<std::mutex> lock(mu_);
  // A broken connection is replaced, not repaired; callers still holding the old pointer keep it
  // until they finish.
  if (conn_ && conn_->Broken()) broken = std::move(conn_);
  if (!conn_) {
    // A failed open leaves conn_ empty, so the next Get tries again.
    auto opened = Connection::Open();
    if (!opened.ok()) return opened.error();
    conn_ = std::make_shared<Connection>(std::move(*opened));
  }
  return conn_;
}

// Clearing both the connection and the settled name lets the next Get read DISPLAY afresh.
void SharedInput::ResetForTesting() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn_.reset();
  }
  ProcessDisplay::Process().ResetForTesting();
}

}  // namespace talvane::x11
