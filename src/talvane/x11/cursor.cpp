// The pointer position, read through the process's input connection.
#include "talvane/x11/cursor.h"

#include <xcb/xcb.h>

#include "talvane/x11/display.h"

namespace talvane::x11 {

support::Result<app::point> pointerPosition() {
  // Holding the shared_ptr keeps this connection open through the query, even if another thread's
  // Get replaces it as broken meanwhile.
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error();
  xcb_connection_t* c = (*conn)->get();
  xcb_generic_error_t* error = nullptr;
  auto reply = (*conn)->Take(xcb_query_pointer_reply(c, xcb_query_pointer(c, (*conn)->root()), &error), &error,
                             "query pointer");
  if (!reply.ok()) return reply.error();
  // The coordinates are relative to the queried root window.
  return app::point{(*reply)->root_x, (*reply)->root_y};
}

}  // namespace talvane::x11
