// The record of what typing changed on the keyboard (borrowed key codes' XKB symbol maps, a lifted Caps Lock, a changed group lock) and giving it back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/context.h"

#include "support/error.h"
#include "talvane/x11/display.h"
#include "talvane/x11/key_tables.h"

namespace talvane::x11 {

// How long a borrowed key keeps its symbol after the round trip that confirmed its last key event,
// before it is given back or given another symbol. A client looks the symbol up with the map it
// has when it handles the key event, which a busy machine delays, and Xlib takes up a changed map
// as soon as it reads the change, even for the key events it read with it. With 300 ms (500 ms for
// a reassignment) and eight CPU-bound processes on two cores an xterm lost or changed characters
// in 4 of 9 runs, with 1 s in 1 of 5.
inline constexpr std::chrono::milliseconds kBorrowedKeySettle{1000};

// A key code's XKB symbol map as it was before typing borrowed it: the key's entry of an XKB
// GetMap reply (KeySymMap: four type indexes, group info, width, symbol count, symbols), kept as
// its bytes so it is written back exactly as read.
struct BorrowedKey {
  uint8_t code = 0;
  std::vector<uint8_t> symMap;
};

// A borrowed slot as the last text left it: a key code's group, the symbol it carries, and when
// a key event last used it.
struct LentSlot {
  uint8_t code = 0;
  uint8_t group = 0;
  KeySym sym = 0;
  std::chrono::steady_clock::time_point lastUse{};
};

// What typing has changed and not yet given back.
struct KeyboardLoan {
  std::vector<BorrowedKey> keys;  // ascending key codes, each once
  std::vector<LentSlot> slots;    // what the borrowed keys carry now, for the next text to reuse
  uint8_t minKeyCode = 8;         // the keyboard's key code range, which XKB SetMap must name
  uint8_t maxKeyCode = 255;
  uint8_t relock = 0;                     // core modifier bits typing unlocked and must lock again
  std::optional<uint8_t> lockedGroup;     // the group to lock again, when typing locked another
  bool empty() const { return keys.empty() && relock == 0 && !lockedGroup; }
};

// The process-wide record of the keyboard changes of the text being typed. A key is recorded
// before its map is first changed, a lifted lock before it is lifted and the locked group before
// another is locked, so whatever path ends the process in order (the end of the text, a failure,
// unload, the end of input, SIGTERM/SIGINT through releaseHeldInput) can give everything back.
//
// Borrowed keys are given back a settle time after their last use, without the text waiting for
// it: the text ends with Defer, and the next text (BeginText, then giveBackKeyboard once due) or
// the record's give-back thread, over a connection of its own to the same display (opened by the
// typing side: the thread never connects, since libXau's lookup of the authority file is not
// thread-safe), whichever comes first, gives them back. Thread-safe; the lock guards only the record and is never held
// while talking to the X server.
class BorrowedKeysRecord {
 public:
  using Clock = std::chrono::steady_clock;

  static BorrowedKeysRecord& Process();

  // A text starts: the give-back thread leaves the record alone until Defer. Waits while it gives
  // back a loan (its keys are not free before that); the context's error if it ends first.
  support::Status BeginText(const support::Context& ctx);
  // Whether Defer needs a new connection for the give-back thread to reach `display`.
  bool WantsConnection(const std::string& display) const;
  // The text is over: what the record holds goes back at `due` over the give-back thread's
  // connection (`fresh` replaces it when given, with XKB in use), unless the next text or
  // releaseHeldInput does it first.
  void Defer(Clock::time_point due, std::optional<Connection> fresh);
  // When the recorded keys are due to go back; nullopt when nothing waits.
  std::optional<Clock::time_point> Due() const;
  // When the key events typed on borrowed keys have had their settle time: the due time of the
  // last text, or a settle time from now while a text runs (its latest events may not be
  // checked yet); nullopt when nothing is borrowed.
  std::optional<Clock::time_point> SettledAt() const;
  // Forgets the lifted locks and the group to lock again (typing restored them itself).
  void ClearLocks();
  // What the borrowed keys carry now (replacing what was recorded).
  void SetSlots(std::vector<LentSlot> slots);
  // Waits, at most `limit`, while the give-back thread gives back a loan it took.
  void AwaitGiveBack(std::chrono::milliseconds limit);

  // Records `key` unless its code is recorded already (the first is the original); `minKeyCode`
  // and `maxKeyCode` are the keyboard's range.
  void AddKey(BorrowedKey key, uint8_t minKeyCode, uint8_t maxKeyCode);
  void AddRelock(uint8_t modifiers);
  // Records `group` as the group to lock again, unless one is recorded already.
  void AddGroupRelock(uint8_t group);
  bool Has(uint8_t code) const;
  KeyboardLoan Snapshot() const;
  KeyboardLoan TakeAll();

 private:
  void giveBackWhenDue();  // the give-back thread

  mutable std::mutex mu_;
  std::condition_variable changed_;
  KeyboardLoan loan_;                  // guarded by mu_
  std::optional<Clock::time_point> due_;  // guarded by mu_
  // The give-back thread's connection: replaced by Defer (never while the thread gives back, as
  // BeginText waits for that), used by the thread alone while givingBack_. Guarded by mu_.
  std::optional<Connection> conn_;
  bool inText_ = false;                // guarded by mu_
  bool givingBack_ = false;            // guarded by mu_
  bool threadStarted_ = false;         // guarded by mu_
};

// Gives back everything in the record over `conn`, at once: the group lock first, then the
// recorded key maps (one XKB SetMap per run of adjacent key codes, after which the server counts
// the keyboard's groups again), then the lifted locks; then waits for the server. A give-back the
// record's thread has in flight is waited for first (up to 2 s). The record is emptied whatever
// happens. Nothing is sent when it is empty.
support::Status giveBackKeyboard(const Connection& conn);

// Waits until `settled` (SettledAt, or Due from inside a text), at most kBorrowedKeySettle from
// now, so giving the keys back cannot change what a client that has not read the events typed on
// them looks up. Nothing to wait for when `settled` is nullopt or past. The context's error if it
// ends first.
support::Status awaitBorrowedKeysSettled(const support::Context& ctx,
                                         std::optional<BorrowedKeysRecord::Clock::time_point> settled);

// Gives back `loan` over `conn` as giveBackKeyboard does, without touching the record.
support::Status giveBackLoan(const Connection& conn, const KeyboardLoan& loan);

// Sets the locked state of the core modifier bits `affect` to those in `locked` (XKB LatchLockState
// on the core keyboard), for typing that lifts Caps Lock and puts it back.
support::Status setLockedModifiers(const Connection& conn, uint8_t affect, uint8_t locked);

// Queues an XKB LatchLockState that locks layout group `group` (index from 0) on the core
// keyboard; the caller checks the cookie.
xcb_void_cookie_t queueGroupLock(const Connection& conn, uint8_t group);

// Queues one XKB SetMap that writes the symbol maps `maps` (KeySymMap bytes, one after the other)
// of the `count` key codes from `first` on; `totalSyms` is the sum of their symbol counts. The
// caller checks the cookie.
xcb_void_cookie_t queueKeySymMaps(const Connection& conn, uint8_t minKeyCode, uint8_t maxKeyCode, uint8_t first,
                                  uint8_t count, uint16_t totalSyms, const std::vector<uint8_t>& maps);

// The symbol maps of the key codes `first`..`first + count - 1` as the server has them (XKB
// GetMap), one byte vector per key code.
support::Result<std::vector<std::vector<uint8_t>>> readKeySymMaps(const Connection& conn, uint8_t first,
                                                                   uint8_t count);

// The number of symbols a KeySymMap's bytes carry (its nSyms field).
uint16_t keySymMapSymbols(const std::vector<uint8_t>& map);

}  // namespace talvane::x11
