// Test helper: XInput2 raw key and button events on the root window, read over a connection of the test's own.
#include "x11/input_recorder.h"

#include <gtest/gtest.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

#include <cstdlib>

namespace talvane::testing {
namespace {

// Key symbol names for readable failures; others print in hexadecimal.
const char* symbolName(uint32_t sym) {
  switch (sym) {
    case 0xffe1: return "Shift_L";
    case 0xffe2: return "Shift_R";
    case 0xffe3: return "Control_L";
    case 0xffe4: return "Control_R";
    case 0xffe9: return "Alt_L";
    case 0xffea: return "Alt_R";
    case 0xffeb: return "Super_L";
    case 0xff0d: return "Return";
    case 0xff09: return "Tab";
    case 0xffc2: return "F5";
    default: return nullptr;
  }
}

}  // namespace

// Prints "+" for presses and "-" for releases. Buttons print by number, keys by name when
// symbolName knows them, and printable ASCII symbols as their character, so a press of 0x73 prints
// "+s". Everything else prints in hexadecimal, including 0x20.
void PrintTo(const RecordedEvent& event, std::ostream* os) {
  const bool press = event.kind == RecordedEvent::Kind::kKeyPress || event.kind == RecordedEvent::Kind::kButtonPress;
  *os << (press ? "+" : "-");
  if (event.kind == RecordedEvent::Kind::kButtonPress || event.kind == RecordedEvent::Kind::kButtonRelease) {
    *os << "button" << event.detail;
  } else if (const char* name = symbolName(event.detail)) {
    *os << name;
  } else if (event.detail > 0x20 && event.detail < 0x7f) {
    *os << static_cast<char>(event.detail);
  } else {
    *os << "0x" << std::hex << event.detail << std::dec;
  }
}

// On any failure it returns nullptr, and the unique_ptr's destructor still disconnects the
// connection already made, since xcb_connect hands back a connection object even when it fails.
std::unique_ptr<InputRecorder> InputRecorder::Start(const std::string& display) {
  std::unique_ptr<InputRecorder> recorder(new InputRecorder());
  recorder->conn_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(recorder->conn_)) {
    ADD_FAILURE() << "input recorder: cannot connect to " << display;
    return nullptr;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(recorder->conn_, &xcb_input_id);
  if (!ext || !ext->present) {
    ADD_FAILURE() << "input recorder: the server has no XInputExtension";
    return nullptr;
  }
  // The major opcode is what Take compares GenericEvents against to keep only XInput ones.
  recorder->xinputOpcode_ = ext->major_opcode;
  // Raw events need XI 2.0 announced by this client before it selects them.
  std::free(xcb_input_xi_query_version_reply(recorder->conn_, xcb_input_xi_query_version(recorder->conn_, 2, 2),
                                             nullptr));
  // This lays out the event-mask header followed by one mask word; the header's second field is
  // that length in 32-bit words, which is 1 here.
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
               XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(recorder->conn_)).data->root;
  xcb_generic_error_t* error =
      xcb_request_check(recorder->conn_, xcb_input_xi_select_events_checked(recorder->conn_, root, 1, &select.head));
  // The checked request with xcb_request_check makes a refused selection show up here and not as a
  // stray error among later events.
  if (error) {
    std::free(error);
    ADD_FAILURE() << "input recorder: selecting raw events failed";
    return nullptr;
  }
  return recorder;
}

InputRecorder::~InputRecorder() {
  if (conn_) xcb_disconnect(conn_);
}

std::vector<RecordedEvent> InputRecorder::Take() {
  // The reply comes after every event the server sent before it.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  std::vector<RecordedEvent> out;
  while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    // Masking with 0x7f clears the sent-event bit, so generic events sent by another client are
    // matched too.
    if ((event->response_type & 0x7f) == XCB_GE_GENERIC && ge->extension == xinputOpcode_) {
      // All four raw kinds are read through the key-press layout, taking only detail and time from
      // it.
      const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
      switch (ge->event_type) {
        case XCB_INPUT_RAW_KEY_PRESS:
          // For keys, detail still holds the key code at this point, and keyCode keeps a copy of
          // it for after the conversion below.
          out.push_back({RecordedEvent::Kind::kKeyPress, raw->detail, raw->time, static_cast<uint8_t>(raw->detail)});
          break;
        case XCB_INPUT_RAW_KEY_RELEASE:
          out.push_back({RecordedEvent::Kind::kKeyRelease, raw->detail, raw->time, static_cast<uint8_t>(raw->detail)});
          break;
        case XCB_INPUT_RAW_BUTTON_PRESS:
          out.push_back({RecordedEvent::Kind::kButtonPress, raw->detail, raw->time, 0});
          break;
        case XCB_INPUT_RAW_BUTTON_RELEASE:
          out.push_back({RecordedEvent::Kind::kButtonRelease, raw->detail, raw->time, 0});
          break;
        default: break;
      }
    }
    // Each polled event is freed, whether it was recorded or skipped.
    std::free(event);
  }
  // Key codes become key symbols through the mapping as it is now.
  for (auto& e : out) {
    if (e.kind == RecordedEvent::Kind::kKeyPress || e.kind == RecordedEvent::Kind::kKeyRelease) {
      e.detail = KeySymbol(e.keyCode);
    }
  }
  return out;
}

// The key-symbol table is allocated and freed on each call, so the lookup sees the current
// mapping. Only the first of several matching key codes is returned.
uint8_t InputRecorder::KeyCode(uint32_t sym) {
  xcb_key_symbols_t* syms = xcb_key_symbols_alloc(conn_);
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, sym);
  const uint8_t code = codes ? codes[0] : 0;
  std::free(codes);
  xcb_key_symbols_free(syms);
  return code;
}

uint32_t InputRecorder::KeySymbol(uint8_t code) {
  // Column 0 as the mapping stores it, not case-folded: read the raw mapping entry.
  xcb_get_keyboard_mapping_reply_t* reply =
      xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, code, 1), nullptr);
  uint32_t sym = 0;
  // A failed or empty reply leaves sym at 0.
  if (reply && xcb_get_keyboard_mapping_keysyms_length(reply) > 0) sym = xcb_get_keyboard_mapping_keysyms(reply)[0];
  std::free(reply);
  return sym;
}

bool InputRecorder::KeyIsDown(uint8_t code) {
  xcb_query_keymap_reply_t* keymap = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr);
  // The keymap holds one bit per key code, eight to a byte; key code 50 is byte 6, bit 2. A failed
  // query counts as not down.
  const bool down = keymap && (keymap->keys[code / 8] & (1u << (code % 8))) != 0;
  std::free(keymap);
  return down;
}

// The result is the root-window pointer query's button mask, or 0 when the query fails.
uint16_t InputRecorder::PointerButtonMask() {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root), nullptr);
  const uint16_t mask = pointer ? pointer->mask : 0;
  std::free(pointer);
  return mask;
}

}  // namespace talvane::testing
