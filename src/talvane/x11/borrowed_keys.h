// The record of what typing changed on the keyboard (borrowed key codes' rows, a lifted Caps Lock) and giving it back.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "support/error.h"
#include "talvane/x11/display.h"
#include "talvane/x11/key_tables.h"

namespace talvane::x11 {

// A key code's row of the core keyboard mapping as it was before typing borrowed it.
struct BorrowedRow {
  uint8_t code = 0;
  std::vector<KeySym> row;  // every column; NoSymbol (0) where the key carried nothing
};

// What typing has changed and not yet given back.
struct KeyboardLoan {
  std::vector<BorrowedRow> rows;  // ascending key codes, each once
  uint8_t relock = 0;             // core modifier bits typing unlocked and must lock again
  bool empty() const { return rows.empty() && relock == 0; }
};

// The process-wide record of the keyboard changes of the text being typed. A row is recorded
// before its key code is first changed and a lifted lock before it is lifted, so whatever path
// ends the process in order (the end of the text, a failure, unload, the end of input,
// SIGTERM/SIGINT through releaseHeldInput) can give everything back. Thread-safe; the lock
// guards only the record and is never held while talking to the X server.
class BorrowedKeysRecord {
 public:
  static BorrowedKeysRecord& Process();

  // Records `row` for its key code unless one is recorded already (the first is the original).
  void AddRow(BorrowedRow row);
  void AddRelock(uint8_t modifiers);
  bool Has(uint8_t code) const;
  KeyboardLoan Snapshot() const;
  KeyboardLoan TakeAll();

 private:
  mutable std::mutex mu_;
  KeyboardLoan loan_;  // guarded by mu_
};

// Gives back everything in the record over `conn`: the recorded rows, written with one
// ChangeKeyboardMapping per run of adjacent key codes, and the lifted locks, locked again; then
// waits for the server. The record is emptied whatever happens. Nothing is sent when it is empty.
support::Status giveBackKeyboard(const Connection& conn);

// Sets the locked state of the core modifier bits `affect` to those in `locked` (XKB LatchLockState
// on the core keyboard), for typing that lifts Caps Lock and puts it back.
support::Status setLockedModifiers(const Connection& conn, uint8_t affect, uint8_t locked);

}  // namespace talvane::x11
