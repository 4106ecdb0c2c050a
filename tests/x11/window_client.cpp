// A small X client for window tests: maps top-level windows with the titles and _NET_WM_PID it is told to.
//
//   window_client [--pid N | --no-pid] WINDOW...
//
// Each WINDOW argument makes one 200x120 window: "TITLE" sets _NET_WM_NAME and WM_NAME, "net:TITLE" only
// _NET_WM_NAME, "wm:TITLE" only WM_NAME (Latin-1), "-" no title. _NET_WM_PID is the client's
// own PID unless --pid or --no-pid says otherwise. The client takes part in WM_DELETE_WINDOW:
// a window asked to close is destroyed, and the client exits when none is left or the
// server goes away.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t atom = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return atom;
}

void setText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& text) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, text.size(), text.data());
}

}  // namespace

int main(int argc, char** argv) {
  int64_t pid = ::getpid();
  std::vector<std::string> windowTitles;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--pid" && i + 1 < argc) {
      pid = std::strtoll(argv[++i], nullptr, 10);
    } else if (arg == "--no-pid") {
      pid = -1;
    } else {
      windowTitles.push_back(arg);
    }
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 2;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t netName = intern(c, "_NET_WM_NAME"), utf8 = intern(c, "UTF8_STRING"),
                   netPid = intern(c, "_NET_WM_PID"), protocols = intern(c, "WM_PROTOCOLS"),
                   deleteWindow = intern(c, "WM_DELETE_WINDOW");

  std::set<xcb_window_t> open;
  for (const std::string& title : windowTitles) {
    xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    if (title.rfind("net:", 0) == 0) {
      setText(c, w, netName, utf8, title.substr(4));
    } else if (title.rfind("wm:", 0) == 0) {
      setText(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title.substr(3));
    } else if (title != "-") {
      setText(c, w, netName, utf8, title);
      setText(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
    }
    if (pid >= 0) {
      const uint32_t value = static_cast<uint32_t>(pid);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netPid, XCB_ATOM_CARDINAL, 32, 1, &value);
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, 1, &deleteWindow);
    xcb_map_window(c, w);
    open.insert(w);
  }
  xcb_flush(c);

  while (!open.empty()) {
    xcb_generic_event_t* event = xcb_wait_for_event(c);
    if (event == nullptr) break;  // the server went away
    if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (message->type == protocols && message->data.data32[0] == deleteWindow) {
        xcb_destroy_window(c, message->window);
        open.erase(message->window);
        xcb_flush(c);
      }
    }
    std::free(event);
  }
  xcb_disconnect(c);
  return 0;
}
