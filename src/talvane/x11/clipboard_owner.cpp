// The clipboard owner watch: XFixes owner-change events, a UTF8_STRING conversion (INCR included) on a window of its own, bounded waits.
#include "talvane/x11/clipboard_owner.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/duration_text.h"

namespace talvane::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Without XFixes the owner is asked this often.
constexpr auto kOwnerPoll = 10ms;

// The most one GetProperty asks for, in 32-bit units; a longer property is read in pieces.
constexpr uint32_t kPropertyPiece = 1u << 20;

// Reads the whole of `property` on `window` (and deletes it when `remove`), appending its bytes;
// its type is stored in `type`. False when the connection failed.
bool readProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, bool remove, std::string& out,
                  xcb_atom_t& type) {
  uint32_t offset = 0;
  for (;;) {
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, kPropertyPiece), &error));
    std::free(error);
    if (!reply) return false;
    type = reply->type;
    const int length = xcb_get_property_value_length(reply.get());
    out.append(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<size_t>(length));
    if (reply->bytes_after == 0) break;
    offset += static_cast<uint32_t>(length) / 4;
  }
  // Deleted after the whole value was read: in the INCR protocol the deletion asks for the next piece.
  if (remove) xcb_delete_property(c, window, property);
  xcb_flush(c);
  return true;
}

std::string ownerText(xcb_window_t owner) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(owner));
  return hex;
}

}  // namespace

ClipboardOwnerWatch::ClipboardOwnerWatch(Connection conn, xcb_window_t window, Atoms atoms, uint8_t xfixesFirstEvent,
                                         xcb_window_t ownerAtStart)
    : conn_(std::move(conn)),
      window_(window),
      atoms_(atoms),
      xfixesFirstEvent_(xfixesFirstEvent),
      owner_(ownerAtStart) {}

ClipboardOwnerWatch::ClipboardOwnerWatch(ClipboardOwnerWatch&& other) noexcept
    : conn_(std::move(other.conn_)),
      window_(std::exchange(other.window_, 0)),
      atoms_(other.atoms_),
      xfixesFirstEvent_(other.xfixesFirstEvent_),
      changes_(other.changes_),
      owner_(other.owner_) {}

// The window goes with the connection.
ClipboardOwnerWatch::~ClipboardOwnerWatch() = default;

support::Result<ClipboardOwnerWatch> ClipboardOwnerWatch::Start() {
  auto opened = ProcessDisplay::Process().Open(ProcessDisplay::Fallback::kDefaultDisplay);
  if (!opened.ok()) return opened.error().Wrap("watch the clipboard");
  Connection conn = std::move(*opened);
  xcb_connection_t* c = conn.get();
  Atoms atoms;
  for (auto [name, atom] : {std::pair{"CLIPBOARD", &atoms.clipboard}, std::pair{"UTF8_STRING", &atoms.utf8},
                            std::pair{"INCR", &atoms.incr}, std::pair{"TALVANE_CLIPBOARD_CHECK", &atoms.property}}) {
    auto interned = conn.Atom(name);
    if (!interned.ok()) return interned.error();
    *atom = *interned;
  }
  // Property changes on the window carry the pieces of an INCR transfer.
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  auto created = xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window, conn.root(), -1, -1, 1, 1, 0,
                                           XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                           XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  if (auto err = conn.Check(created, "create the clipboard check window")) return *err;

  uint8_t firstEvent = 0;
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (xfixes != nullptr && xfixes->present) {
    // The extension answers requests only after its version was asked.
    xcb_generic_error_t* error = nullptr;
    auto version = conn.Take(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
                                       &error),
        &error, "XFixes version");
    if (!version.ok()) return version.error();
    auto selected = xcb_xfixes_select_selection_input_checked(
        c, window, atoms.clipboard,
        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    if (auto err = conn.Check(selected, "watch the clipboard's owner")) return *err;
    firstEvent = xfixes->first_event;
  }
  // Asked after the subscription is in force: a change after this answer is announced.
  xcb_generic_error_t* error = nullptr;
  auto owner = conn.Take(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms.clipboard), &error),
                         &error, "get the clipboard's owner");
  if (!owner.ok()) return owner.error();
  return ClipboardOwnerWatch(std::move(conn), window, atoms, firstEvent, (*owner)->owner);
}

support::Result<xcb_window_t> ClipboardOwnerWatch::currentOwner() {
  xcb_connection_t* c = conn_.get();
  xcb_generic_error_t* error = nullptr;
  auto owner = conn_.Take(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_.clipboard), &error),
                          &error, "get the clipboard's owner");
  if (!owner.ok()) return owner.error();
  return (*owner)->owner;
}

bool ClipboardOwnerWatch::noteOwnerChange(const xcb_generic_event_t& event) {
  if (xfixesFirstEvent_ == 0 || (event.response_type & 0x7f) != xfixesFirstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
    return false;
  }
  const auto& notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
  if (notify.selection != atoms_.clipboard) return true;
  ++changes_;
  // A window destroyed or a client gone leaves the selection without an owner.
  const bool taken = notify.subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER;
  owner_ = taken ? notify.owner : xcb_window_t{XCB_WINDOW_NONE};
  return true;
}

support::Result<XcbReply<xcb_generic_event_t>> ClipboardOwnerWatch::nextEvent(const support::Context& ctx,
                                                                              Clock::time_point deadline) {
  xcb_connection_t* c = conn_.get();
  for (;;) {
    if (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) return event;
    if (auto err = conn_.Broken()) return err->Wrap("watch the clipboard");
    if (auto err = ctx.Err()) return *err;
    const auto now = Clock::now();
    if (now >= deadline) return XcbReply<xcb_generic_event_t>();
    auto slice = deadline - now;
    if (auto ctxDeadline = ctx.Deadline()) slice = std::min(slice, std::max(*ctxDeadline - now, Clock::duration(0)));
    // Cancellation without a deadline is seen within this slice.
    slice = std::min<Clock::duration>(slice, 50ms);
    if (xfixesFirstEvent_ == 0) slice = std::min<Clock::duration>(slice, kOwnerPoll);
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (xfixesFirstEvent_ == 0 && !(fd.revents & POLLIN)) return XcbReply<xcb_generic_event_t>();
  }
}

support::Result<ClipboardOwnerWatch::Served> ClipboardOwnerWatch::convert(const support::Context& ctx,
                                                                          std::string_view text,
                                                                          Clock::time_point deadline) {
  xcb_connection_t* c = conn_.get();
  xcb_delete_property(c, window_, atoms_.property);
  xcb_convert_selection(c, window_, atoms_.clipboard, atoms_.utf8, atoms_.property, XCB_CURRENT_TIME);
  xcb_flush(c);
  auto readFailure = [&]() -> support::Error {
    if (auto err = conn_.Broken()) return err->Wrap("read the clipboard");
    return support::Error::New("read the clipboard: the property with the owner's answer could not be read");
  };
  std::string served;
  bool incremental = false;
  bool differs = false;  // an INCR transfer already known to differ is read to its end, not kept
  for (;;) {
    auto event = nextEvent(ctx, deadline);
    if (!event.ok()) return event.error();
    if (!*event) {
      if (Clock::now() >= deadline) return Served::kNoAnswer;
      continue;
    }
    const xcb_generic_event_t& e = **event;
    if (noteOwnerChange(e)) continue;
    const uint8_t type = e.response_type & 0x7f;
    if (!incremental && type == XCB_SELECTION_NOTIFY) {
      const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
      if (notify.requestor != window_ || notify.selection != atoms_.clipboard) continue;
      if (notify.property == XCB_ATOM_NONE) return Served::kRefused;
      xcb_atom_t valueType = XCB_ATOM_NONE;
      // Deleting an INCR property tells the owner to send the first piece.
      if (!readProperty(c, window_, atoms_.property, true, served, valueType)) return readFailure();
      if (valueType != atoms_.incr) return served == text ? Served::kText : Served::kOtherText;
      served.clear();
      incremental = true;
      continue;
    }
    if (incremental && type == XCB_PROPERTY_NOTIFY) {
      const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(e);
      if (notify.window != window_ || notify.atom != atoms_.property || notify.state != XCB_PROPERTY_NEW_VALUE) {
        continue;
      }
      std::string piece;
      xcb_atom_t valueType = XCB_ATOM_NONE;
      if (!readProperty(c, window_, atoms_.property, true, piece, valueType)) return readFailure();
      if (piece.empty()) return !differs && served == text ? Served::kText : Served::kOtherText;  // the last piece
      if (differs) continue;
      served += piece;
      // The owner sends every piece whatever we make of them; a text already different is not kept.
      if (served.size() > text.size() || text.compare(0, served.size(), served) != 0) {
        differs = true;
        served.clear();
      }
    }
  }
}

support::Status ClipboardOwnerWatch::AwaitText(const support::Context& ctx, std::string_view text,
                                               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string seen = "no program took the clipboard";
  uint64_t asked = 0;  // the change whose owner was asked last; each owner is asked once
  for (;;) {
    if (xfixesFirstEvent_ == 0) {
      auto owner = currentOwner();
      if (!owner.ok()) return owner.error();
      if (*owner != owner_) ++changes_;
      owner_ = *owner;
    }
    if (text.empty() && owner_ == XCB_WINDOW_NONE) return std::nullopt;  // xsel clears the clipboard for it
    if (changes_ > asked) {
      asked = changes_;
      const xcb_window_t owner = owner_;
      if (owner == XCB_WINDOW_NONE) {
        seen = "the clipboard has no owner";
        continue;
      }
      auto served = convert(ctx, text, deadline);
      if (!served.ok()) return served.error();
      const std::string who = "its owner (window " + ownerText(owner) + ")";
      switch (*served) {
        case Served::kText:
          // A newer owner announced during the conversion is asked in turn.
          if (changes_ == asked) return std::nullopt;
          continue;
        case Served::kOtherText: seen = who + " serves other text"; break;
        case Served::kRefused: seen = who + " serves no UTF8_STRING"; break;
        case Served::kNoAnswer: seen = who + " did not answer"; break;
      }
      if (changes_ > asked) continue;
    }
    // Wait for the next change of owner.
    auto event = nextEvent(ctx, deadline);
    if (!event.ok()) return event.error();
    if (*event) {
      noteOwnerChange(**event);
      continue;
    }
    if (Clock::now() >= deadline) {
      return support::Error::New("the clipboard did not hold the new text within " + support::DurationText(limit) +
                                 ": " + seen);
    }
  }
}

}  // namespace talvane::x11
