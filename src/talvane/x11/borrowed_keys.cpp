// The borrowed-keys record and giving back: the group lock, original XKB symbol maps in runs of adjacent key codes, then the lifted locks.
#include "talvane/x11/borrowed_keys.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "talvane/x11/xkb_protocol.h"

namespace talvane::x11 {

// The function-local static is initialised once, even when the first calls race, so every caller
// shares the same record.
BorrowedKeysRecord& BorrowedKeysRecord::Process() {
  // Never destroyed, so a give-back at process exit still finds it.
  static BorrowedKeysRecord* record = new BorrowedKeysRecord();
  return *record;
}

// The key code range is overwritten on every call. The keys stay sorted by code. For recorded
// codes 10 and 12, adding 11 inserts it between them, while adding 12 again returns early, so the
// first map recorded for a code is the one given back.
void BorrowedKeysRecord::AddKey(BorrowedKey key, uint8_t minKeyCode, uint8_t maxKeyCode) {
  std::lock_guard<std::mutex> lock(mu_);
  loan_.minKeyCode = minKeyCode;
  loan_.maxKeyCode = maxKeyCode;
  auto at = std::lower_bound(loan_.keys.begin(), loan_.keys.end(), key.code,
                             [](const BorrowedKey& k, uint8_t code) { return k.code < code; });
  if (at != loan_.keys.end() && at->code == key.code) return;
  loan_.keys.insert(at, std::move(key));
}

// Bits accumulate by OR, so recording the same modifier twice leaves it relocked once.
void BorrowedKeysRecord::AddRelock(uint8_t modifiers) {
  std::lock_guard<std::mutex> lock(mu_);
  loan_.relock |= modifiers;
}

// Only the first group is kept, since later calls come after typing already changed it; the
// optional tells an unset group from group 0.
void BorrowedKeysRecord::AddGroupRelock(uint8_t group) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!loan_.lockedGroup) loan_.lockedGroup = group;
}

bool BorrowedKeysRecord::Has(uint8_t code) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(loan_.keys.begin(), loan_.keys.end(), [code](const BorrowedKey& k) { return k.code == code; });
}

KeyboardLoan BorrowedKeysRecord::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loan_;
}

// Clearing due_ leaves the give-back thread waiting, since it has nothing to give back until the
// next Defer.
KeyboardLoan BorrowedKeysRecord::TakeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  due_.reset();
  return std::exchange(loan_, KeyboardLoan{});
}

// inText_ is set before waiting so the thread starts no new give-back. Sleeping in 2 ms steps
// instead of waiting on changed_ lets the context's cancellation end the wait.
support::Status BorrowedKeysRecord::BeginText(const support::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  inText_ = true;
  while (givingBack_) {
    lock.unlock();
    if (auto err = support::SleepFor(ctx, std::chrono::milliseconds(2))) {
      // On cancellation, inText_ is cleared again and the thread is woken, or a deferred loan
      // would never be given back.
      lock.lock();
      inText_ = false;
      changed_.notify_all();
      return err;
    }
    lock.lock();
  }
  return std::nullopt;
}

bool BorrowedKeysRecord::WantsConnection(const std::string& display) const {
  std::lock_guard<std::mutex> lock(mu_);
  return !conn_ || conn_->name() != display || conn_->Broken();
}

void BorrowedKeysRecord::Defer(Clock::time_point due, std::optional<Connection> fresh) {
  std::unique_lock<std::mutex> lock(mu_);
  inText_ = false;
  // The connection replaced is closed once the lock is let go.
  if (fresh) std::swap(conn_, fresh);
  // When the loan is empty, due_ is left as it was and no thread is started. The thread is started
  // at most once per process and then serves every later Defer.
  if (!loan_.empty()) {
    due_ = due;
    if (!threadStarted_) {
      threadStarted_ = true;
      // The record is never destroyed, so the thread never outlives what it touches.
      std::thread([this] { giveBackWhenDue(); }).detach();
    }
  }
  // This wakes the thread, which rechecks inText_ and the possibly moved due time, and any
  // AwaitGiveBack waiter.
  changed_.notify_all();
}

std::optional<BorrowedKeysRecord::Clock::time_point> BorrowedKeysRecord::Due() const {
  std::lock_guard<std::mutex> lock(mu_);
  return due_;
}

std::optional<BorrowedKeysRecord::Clock::time_point> BorrowedKeysRecord::SettledAt() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (loan_.keys.empty()) return std::nullopt;
  // For example, while a text runs and it is now T, this reports T + 1000 ms, since that text's
  // latest events may not have settled.
  if (inText_) return Clock::now() + kBorrowedKeySettle;
  return due_;
}

void BorrowedKeysRecord::SetSlots(std::vector<LentSlot> slots) {
  std::lock_guard<std::mutex> lock(mu_);
  loan_.slots = std::move(slots);
}

void BorrowedKeysRecord::ClearLocks() {
  std::lock_guard<std::mutex> lock(mu_);
  loan_.relock = 0;
  loan_.lockedGroup.reset();
}

void BorrowedKeysRecord::AwaitGiveBack(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // This returns after `limit` even if the thread is still giving back; callers go on regardless.
  changed_.wait_for(lock, limit, [this] { return !givingBack_; });
}

// The thread loops forever. wait_until can wake early or on a Defer that moved due_, so each
// wakeup re-checks the conditions from the top.
void BorrowedKeysRecord::giveBackWhenDue() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!due_ || inText_) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < *due_) {
      changed_.wait_until(lock, *due_);
      continue;
    }
    // The loan is taken under the lock, so a concurrent TakeAll gets an empty loan instead of
    // giving the same keys back twice.
    const KeyboardLoan loan = std::exchange(loan_, KeyboardLoan{});
    const Connection* conn = conn_ ? &*conn_ : nullptr;
    due_.reset();
    givingBack_ = true;
    lock.unlock();
    // Without a connection (or on a display gone away) there is nothing of ours to give back.
    if (conn != nullptr) (void)giveBackLoan(*conn, loan);
    lock.lock();
    givingBack_ = false;
    changed_.notify_all();
  }
}

support::Status setLockedModifiers(const Connection& conn, uint8_t affect, uint8_t locked) {
  // Masking with `affect` changes only the affected bits. With affect 0x02 and locked 0x02, only
  // the Lock modifier becomes locked.
  return conn.Check(xcb_xkb_latch_lock_state_checked(conn.get(), XCB_XKB_ID_USE_CORE_KBD, affect, locked & affect, 0,
                                                     0, 0, 0, 0),
                    "set locked modifiers");
}

xcb_void_cookie_t queueGroupLock(const Connection& conn, uint8_t group) {
  // Only the group lock is set (lockGroup 1, groupLock `group`); the modifier masks are 0, so
  // modifiers are untouched.
  return xcb_xkb_latch_lock_state_checked(conn.get(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
}

xcb_void_cookie_t queueKeySymMaps(const Connection& conn, uint8_t minKeyCode, uint8_t maxKeyCode, uint8_t first,
                                  uint8_t count, uint16_t totalSyms, const std::vector<uint8_t>& maps) {
  // No RecomputeActions flag: a borrowed symbol never gets the action a layout would give it.
  return xcb_xkb_set_map_checked(conn.get(), XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_SYMS, 0, minKeyCode,
                                 maxKeyCode, 0, 0, first, count, totalSyms, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, maps.data());
}

uint16_t keySymMapSymbols(const std::vector<uint8_t>& map) {
  // nSyms sits at bytes 6 and 7 in the server's byte order. memcpy avoids an unaligned read, and a
  // map shorter than its 8-byte header counts as 0 symbols.
  if (map.size() < 8) return 0;
  uint16_t n;
  std::memcpy(&n, map.data() + 6, sizeof n);
  return n;
}

support::Result<std::vector<std::vector<uint8_t>>> readKeySymMaps(const Connection& conn, uint8_t first,
                                                                   uint8_t count) {
  xcb_connection_t* c = conn.get();
  xcb_generic_error_t* error = nullptr;
  auto reply = conn.Take(xcb_xkb_get_map_reply(c,
                                               xcb_xkb_get_map(c, XCB_XKB_ID_USE_CORE_KBD, 0, XCB_XKB_MAP_PART_KEY_SYMS,
                                                               0, 0, first, count, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                                               &error),
                         &error, "read key symbol maps");
  if (!reply.ok()) return reply.error();
  const auto* r = reply->get();
  const auto* at = reinterpret_cast<const uint8_t*>(r + 1);
  // The reply's end is its 32-byte header plus `length` 4-byte words. Each map is 8 bytes plus 4
  // per symbol, so a map with n = 2 takes 16 bytes, and each size is checked against the bytes
  // left before it is copied.
  const auto* end = reinterpret_cast<const uint8_t*>(r) + 32 + 4 * static_cast<size_t>(r->length);
  if (r->firstKeySym != first || r->nKeySyms != count) {
    return support::Error::New("read key symbol maps: the server answered for other key codes");
  }
  std::vector<std::vector<uint8_t>> maps;
  for (unsigned k = 0; k < count; ++k) {
    if (end - at < 8) return support::Error::New("read key symbol maps: reply cut short");
    uint16_t n;
    std::memcpy(&n, at + 6, sizeof n);
    const size_t size = 8 + 4 * static_cast<size_t>(n);
    if (static_cast<size_t>(end - at) < size) return support::Error::New("read key symbol maps: reply cut short");
    maps.emplace_back(at, at + size);
    at += size;
  }
  return maps;
}

support::Status giveBackKeyboard(const Connection& conn) {
  // After at most 2 s the record is emptied even if the thread is still busy.
  BorrowedKeysRecord::Process().AwaitGiveBack(std::chrono::seconds(2));
  return giveBackLoan(conn, BorrowedKeysRecord::Process().TakeAll());
}

support::Status awaitBorrowedKeysSettled(const support::Context& ctx,
                                         std::optional<BorrowedKeysRecord::Clock::time_point> settled) {
  if (!settled) return std::nullopt;
  // The wait is capped at the settle time. A settled time 1.5 s away waits 1 s; a past one returns
  // at once.
  const auto wait = std::min<std::chrono::steady_clock::duration>(*settled - std::chrono::steady_clock::now(),
                                                                   kBorrowedKeySettle);
  if (wait <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  return support::SleepFor(ctx, wait);
}

support::Status giveBackLoan(const Connection& conn, const KeyboardLoan& loan) {
  if (loan.empty()) return std::nullopt;
  std::vector<std::pair<xcb_void_cookie_t, const char*>> cookies;
  if (loan.lockedGroup) cookies.push_back({queueGroupLock(conn, *loan.lockedGroup), "lock the group again"});
  // Adjacent codes share one SetMap. Keys 10, 11, 12 and 20 give two requests: first 10 with count
  // 3, and first 20 with count 1.
  for (size_t first = 0; first < loan.keys.size();) {
    size_t end = first + 1;
    while (end < loan.keys.size() && loan.keys[end].code == loan.keys[end - 1].code + 1) ++end;
    std::vector<uint8_t> maps;
    uint16_t total = 0;
    for (size_t i = first; i < end; ++i) {
      maps.insert(maps.end(), loan.keys[i].symMap.begin(), loan.keys[i].symMap.end());
      total = static_cast<uint16_t>(total + keySymMapSymbols(loan.keys[i].symMap));
    }
    cookies.push_back({queueKeySymMaps(conn, loan.minKeyCode, loan.maxKeyCode, loan.keys[first].code,
                                       static_cast<uint8_t>(end - first), total, maps),
                       "give back borrowed key codes"});
    first = end;
  }
  support::Status failed;
  // Every cookie is checked, so each reply or error is consumed, and only the first error is
  // returned.
  for (auto [cookie, what] : cookies) {
    if (auto err = conn.Check(cookie, what); err && !failed) failed = err;
  }
  // Locks are restored only after the maps were checked, in a request of their own.
  if (loan.relock != 0) {
    if (auto err = setLockedModifiers(conn, loan.relock, loan.relock); err && !failed) failed = err;
  }
  return failed;
}

}  // namespace talvane::x11
