// The held-input record and releaseHeldInput: what the process pressed and has not released.
#include "talvane/x11/held_input.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "support/context.h"
#include "talvane/x11/borrowed_keys.h"
#include "talvane/x11/display.h"

namespace talvane::x11 {
namespace {

void addOnce(std::vector<uint8_t>& list, uint8_t value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

void removeAll(std::vector<uint8_t>& list, uint8_t value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

HeldInputRecord& HeldInputRecord::Process() {
  // Never destroyed, so a late release at process exit still finds it.
  static HeldInputRecord* record = new HeldInputRecord();
  return *record;
}

void HeldInputRecord::KeyDown(uint8_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  addOnce(held_.keyCodes, code);
}

void HeldInputRecord::KeyUp(uint8_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  removeAll(held_.keyCodes, code);
}

void HeldInputRecord::ButtonDown(uint8_t button) {
  std::lock_guard<std::mutex> lock(mu_);
  addOnce(held_.buttons, button);
}

void HeldInputRecord::ButtonUp(uint8_t button) {
  std::lock_guard<std::mutex> lock(mu_);
  removeAll(held_.buttons, button);
}

HeldInput HeldInputRecord::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

HeldInput HeldInputRecord::TakeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(held_, HeldInput{});
}

HeldInput heldInput() { return HeldInputRecord::Process().Snapshot(); }

support::Status releaseHeldInput() {
  const HeldInput held = HeldInputRecord::Process().TakeAll();
  // A give-back the record's thread has in flight ends before the process may.
  BorrowedKeysRecord::Process().AwaitGiveBack(std::chrono::seconds(2));
  if (held.empty() && BorrowedKeysRecord::Process().Snapshot().empty()) return std::nullopt;
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error().Wrap("release held input");
  xcb_connection_t* c = (*conn)->get();
  // Modifiers were pressed first, so they are released last.
  for (auto it = held.keyCodes.rbegin(); it != held.keyCodes.rend(); ++it) {
    xcb_test_fake_input(c, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  for (uint8_t button : held.buttons) {
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  if (auto err = (*conn)->Sync()) return err->Wrap("release held input");
  // The key codes and locks texts borrowed go back with the keys, once the events typed on them
  // have had their settle time: the process may be about to exit, and a client that reads the
  // map change before those events would look them up on keys that carry nothing.
  {
    auto [wait, cancel] = support::WithTimeout(support::Context::Background(), 2 * kBorrowedKeySettle);
    (void)awaitBorrowedKeysSettled(wait, BorrowedKeysRecord::Process().SettledAt());
    cancel();
  }
  if (auto err = giveBackKeyboard(**conn)) return err->Wrap("release held input");
  return std::nullopt;
}

}  // namespace talvane::x11
