// The record of keys and buttons this process pressed and has not released, and releasing them all.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "support/error.h"

namespace talvane::x11 {

// What the process holds pressed right now.
struct HeldInput {
  std::vector<uint8_t> keyCodes;  // in the order they were pressed
  std::vector<uint8_t> buttons;   // X pointer buttons, in the order they were pressed
  bool empty() const { return keyCodes.empty() && buttons.empty(); }
};

// The process-wide record that the input layer keeps of every key code and button it pressed
// through XTest and has not released yet: what key_toggle or mouse_button left down, and what an
// operation that failed half-way left behind. Thread-safe; the lock guards only the lists and is
// never held while talking to the X server.
class HeldInputRecord {
 public:
  static HeldInputRecord& Process();

  void KeyDown(uint8_t code);
  void KeyUp(uint8_t code);
  void ButtonDown(uint8_t button);
  void ButtonUp(uint8_t button);

  HeldInput Snapshot() const;
  // Empties the record and returns what it held.
  HeldInput TakeAll();

 private:
  mutable std::mutex mu_;
  HeldInput held_;  // guarded by mu_
};

// What the process holds pressed right now (a copy of the record).
HeldInput heldInput();

// Releases every key and button in the record through the shared input connection: keys in the
// reverse order of their presses, then buttons; then waits until the server has processed the
// releases, and gives back what texts borrowed and have not given back yet (BorrowedKeysRecord:
// key codes' symbol maps, a changed group lock, a lifted Caps Lock) once the events typed on them
// have had their settle time (kBorrowedKeySettle after the last, so at most that long), after a
// give-back the record's thread has in flight (waited for up to 2 s). The records are emptied
// whatever happens, since a display that cannot be reached holds nothing of ours any more. Returns nothing when both were empty (and then touches
// no display), else the connection's error if the releases could not be delivered.
//
// Meant for the end of a session or of the process (unload, end of input, SIGTERM/SIGINT): call it
// from an ordinary thread, not a signal handler, while no input operation runs (under the
// session's action lock, or after the requests have been cancelled and finished). It is safe to
// call at any time as far as memory goes, but a tap running beside it may press again.
support::Status releaseHeldInput();

}  // namespace talvane::x11
