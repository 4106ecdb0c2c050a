// The borrowed-keys record and giving back: original rows in runs of adjacent key codes, then the lifted locks.
#include "talvane/x11/borrowed_keys.h"

#include <xcb/xcb.h>
// xcb/xkb.h names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <utility>

namespace talvane::x11 {

BorrowedKeysRecord& BorrowedKeysRecord::Process() {
  // Never destroyed, so a give-back at process exit still finds it.
  static BorrowedKeysRecord* record = new BorrowedKeysRecord();
  return *record;
}

void BorrowedKeysRecord::AddRow(BorrowedRow row) {
  std::lock_guard<std::mutex> lock(mu_);
  auto at = std::lower_bound(loan_.rows.begin(), loan_.rows.end(), row.code,
                             [](const BorrowedRow& r, uint8_t code) { return r.code < code; });
  if (at != loan_.rows.end() && at->code == row.code) return;
  loan_.rows.insert(at, std::move(row));
}

void BorrowedKeysRecord::AddRelock(uint8_t modifiers) {
  std::lock_guard<std::mutex> lock(mu_);
  loan_.relock |= modifiers;
}

bool BorrowedKeysRecord::Has(uint8_t code) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(loan_.rows.begin(), loan_.rows.end(), [code](const BorrowedRow& r) { return r.code == code; });
}

KeyboardLoan BorrowedKeysRecord::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loan_;
}

KeyboardLoan BorrowedKeysRecord::TakeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(loan_, KeyboardLoan{});
}

support::Status setLockedModifiers(const Connection& conn, uint8_t affect, uint8_t locked) {
  return conn.Check(xcb_xkb_latch_lock_state_checked(conn.get(), XCB_XKB_ID_USE_CORE_KBD, affect, locked & affect, 0,
                                                     0, 0, 0, 0),
                    "set locked modifiers");
}

support::Status giveBackKeyboard(const Connection& conn) {
  const KeyboardLoan loan = BorrowedKeysRecord::Process().TakeAll();
  if (loan.empty()) return std::nullopt;
  xcb_connection_t* c = conn.get();
  std::vector<xcb_void_cookie_t> cookies;
  for (size_t first = 0; first < loan.rows.size();) {
    size_t end = first + 1;
    while (end < loan.rows.size() && loan.rows[end].code == loan.rows[end - 1].code + 1) ++end;
    size_t width = 1;
    for (size_t i = first; i < end; ++i) width = std::max(width, loan.rows[i].row.size());
    std::vector<xcb_keysym_t> syms;
    for (size_t i = first; i < end; ++i) {
      std::vector<xcb_keysym_t> row(loan.rows[i].row.begin(), loan.rows[i].row.end());
      row.resize(width, XCB_NO_SYMBOL);
      syms.insert(syms.end(), row.begin(), row.end());
    }
    cookies.push_back(xcb_change_keyboard_mapping_checked(c, static_cast<uint8_t>(end - first), loan.rows[first].code,
                                                          static_cast<uint8_t>(width), syms.data()));
    first = end;
  }
  support::Status failed;
  for (auto cookie : cookies) {
    if (auto err = conn.Check(cookie, "give back borrowed key codes"); err && !failed) failed = err;
  }
  if (loan.relock != 0) {
    if (auto err = setLockedModifiers(conn, loan.relock, loan.relock); err && !failed) failed = err;
  }
  return failed;
}

}  // namespace talvane::x11
