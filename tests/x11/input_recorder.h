// Test helper: records the key and button events an X server processes, whatever window has the focus.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace talvane::testing {

// One event as the server processed it: a key (by its key symbol in column 0 of the mapping at
// the time it was read, and its key code) or a pointer button. Equality ignores time and key code.
struct RecordedEvent {
  enum class Kind { kKeyPress, kKeyRelease, kButtonPress, kButtonRelease };
  Kind kind;
  uint32_t detail;  // key symbol, or button number
  uint32_t time;    // server time in milliseconds
  uint8_t keyCode;  // the key code of a key event

  bool operator==(const RecordedEvent& other) const { return kind == other.kind && detail == other.detail; }
};

// Expectation builders; time is not compared.
inline RecordedEvent KeyDown(uint32_t sym) { return {RecordedEvent::Kind::kKeyPress, sym, 0, 0}; }
inline RecordedEvent KeyUp(uint32_t sym) { return {RecordedEvent::Kind::kKeyRelease, sym, 0, 0}; }
inline RecordedEvent ButtonDown(uint32_t b) { return {RecordedEvent::Kind::kButtonPress, b, 0, 0}; }
inline RecordedEvent ButtonUp(uint32_t b) { return {RecordedEvent::Kind::kButtonRelease, b, 0, 0}; }

// "+Control_L" / "-s" / "+button3", for failure messages.
void PrintTo(const RecordedEvent& event, std::ostream* os);

// Listens to XInput2 raw key and button events on the root window of a display over its own
// connection: the server sends them for every event it processes, focus and grabs aside.
class InputRecorder {
 public:
  // Connects to `display` and starts listening; nullptr (with a test failure) when it cannot.
  static std::unique_ptr<InputRecorder> Start(const std::string& display);
  ~InputRecorder();
  InputRecorder(const InputRecorder&) = delete;
  InputRecorder& operator=(const InputRecorder&) = delete;

  // Every event processed since the last call. Call it after the sender has waited for the server
  // (each input operation does): a round trip here then guarantees that all are in.
  std::vector<RecordedEvent> Take();

  // The key code of the key symbol in the current mapping (0 when none), and the key symbol of
  // column 0 of a key code.
  uint8_t KeyCode(uint32_t sym);
  uint32_t KeySymbol(uint8_t code);
  // Whether the server reports the key code as pressed (QueryKeymap), and the pointer's buttons.
  bool KeyIsDown(uint8_t code);
  uint16_t PointerButtonMask();

 private:
  InputRecorder() = default;
  xcb_connection_t* conn_ = nullptr;
  uint8_t xinputOpcode_ = 0;
};

}  // namespace talvane::testing
