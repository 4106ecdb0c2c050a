// Confirming a clipboard write: XFixes tells who takes the CLIPBOARD selection, and a conversion reads back what it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/context.h"
#include "support/error.h"
#include "talvane/x11/display.h"

namespace talvane::x11 {

// A clipboard helper (xclip, xsel) forks a child that takes the CLIPBOARD selection and answers
// for it, and the helper itself may exit before the child has done so: a paste right after the
// write would then get the clipboard's earlier text. A ClipboardOwnerWatch is started before the
// helper runs, so no change of owner is missed, and afterwards waits until the selection has a
// new owner that serves exactly the new text.
//
// It opens a connection of its own to the process's display (the events it reads belong to no
// other caller) with one unmapped window that receives the conversions. The owner changes come
// from XFixes (SelectSelectionInput); a server without XFixes is asked for the owner every 10 ms
// instead. Move-only; used by one thread at a time under the session's action lock.
class ClipboardOwnerWatch {
 public:
  // Opens the connection, creates the window and subscribes to the owner changes, with one round
  // trip so the subscription is in force when it returns. Errors: the display cannot be opened,
  // or a request fails.
  static support::Result<ClipboardOwnerWatch> Start();

  // Waits until the CLIPBOARD selection has changed owner since Start and the owner serves `text`
  // as UTF8_STRING, byte for byte (large texts arrive by the INCR protocol). An empty text is
  // also confirmed by a selection without an owner (xsel clears the clipboard for it). Waits at
  // most `limit` and while `ctx` lasts. Errors: the context's, the lost connection, and after
  // `limit` "the clipboard did not hold the new text within <limit>: " with what was seen (no new
  // owner, an owner that did not answer, an owner serving other text).
  support::Status AwaitText(const support::Context& ctx, std::string_view text, std::chrono::milliseconds limit);

  ClipboardOwnerWatch(ClipboardOwnerWatch&&) noexcept;
  ClipboardOwnerWatch& operator=(ClipboardOwnerWatch&&) = delete;
  ClipboardOwnerWatch(const ClipboardOwnerWatch&) = delete;
  ClipboardOwnerWatch& operator=(const ClipboardOwnerWatch&) = delete;
  ~ClipboardOwnerWatch();

 private:
  struct Atoms {
    xcb_atom_t clipboard = 0, utf8 = 0, incr = 0, property = 0;
  };
  ClipboardOwnerWatch(Connection conn, xcb_window_t window, Atoms atoms, uint8_t xfixesFirstEvent,
                      xcb_window_t ownerAtStart);

  // What reading the owner's text came to.
  enum class Served { kText, kOtherText, kRefused, kNoAnswer };
  // Asks the current owner for UTF8_STRING and compares what arrives with `text`, until `deadline`.
  support::Result<Served> convert(const support::Context& ctx, std::string_view text,
                                  std::chrono::steady_clock::time_point deadline);
  // Waits for the next event until `deadline` (or the context's end); nullptr when none came.
  support::Result<XcbReply<xcb_generic_event_t>> nextEvent(const support::Context& ctx,
                                                           std::chrono::steady_clock::time_point deadline);
  // Takes an XFixes owner-change notification; true when `event` was one.
  bool noteOwnerChange(const xcb_generic_event_t& event);
  support::Result<xcb_window_t> currentOwner();

  Connection conn_;
  xcb_window_t window_ = 0;
  Atoms atoms_;
  uint8_t xfixesFirstEvent_ = 0;  // 0 without XFixes
  uint64_t changes_ = 0;    // owner changes seen since Start
  xcb_window_t owner_ = 0;  // the owner as last seen
};

}  // namespace talvane::x11
