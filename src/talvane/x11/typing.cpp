// Typing: each character on a layout key with the modifiers for its level and the group locked for it, or on a borrowed slot of a free key code.
#include "talvane/x11/typing.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "talvane/app/typed_text.h"
#include "talvane/x11/borrowed_keys.h"
#include "talvane/x11/display.h"
#include "talvane/x11/input_events.h"
#include "talvane/x11/key_tables.h"
#include "talvane/x11/keyboard_layout.h"
#include "talvane/x11/xkb_protocol.h"

namespace talvane::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A key event carries the group and modifiers in force, and clients handle events in order, so
// a character needs no hold and no pause of its own: the events of this many characters go out
// together, checked with one round trip.
constexpr size_t kCharactersPerCheck = 64;
// XKB gives a key at most four groups: each borrowed key code can carry four symbols at once.
constexpr uint8_t kGroupsPerKey = 4;
// A slot is given back, or given another symbol, a settle time after its last use
// (kBorrowedKeySettle). The text does not wait for the give-back: the record does it later, or the
// next text reuses the slots.
constexpr auto kGiveBackSettle = kBorrowedKeySettle;
constexpr auto kReuseSettle = kBorrowedKeySettle;

// One character of a text: the key symbols the keyboard may carry it as (its legacy symbol and
// its Unicode one, the same for Latin-1), and the one a borrowed key code is given.
struct Stroke {
  KeySym sym;
  KeySym unicodeSym;
  KeySym borrowSym;
};

// The strokes of `text`, or the error for the first character that cannot be typed. A line feed
// (and a carriage return right before it, once) is Return and a tab is Tab, as a user typing the
// text would press them; other control characters have no key and are refused, so a text is
// typed whole or not at all.
support::Result<std::vector<Stroke>> planStrokes(std::string_view text) {
  std::vector<Stroke> strokes;
  auto err = app::walkTypedText(text, [&](app::typedKind kind, char32_t c, size_t) -> support::Status {
    if (kind == app::typedKind::kLineBreak) {
      strokes.push_back({XK_Return, XK_Return, XK_Return});
    } else if (kind == app::typedKind::kTab) {
      strokes.push_back({XK_Tab, XK_Tab, XK_Tab});
    } else if (c <= 0xff) {
      // Latin-1 key symbols equal the code point; clients that look a key up without an input
      // method turn a Unicode key symbol of this range into a Latin-1 byte, not UTF-8.
      strokes.push_back({static_cast<KeySym>(c), static_cast<KeySym>(c), static_cast<KeySym>(c)});
    } else {
      strokes.push_back({xkb_utf32_to_keysym(static_cast<uint32_t>(c)), unicodeKeySymbol(c), unicodeKeySymbol(c)});
    }
    return {};
  });
  if (err) return *err;
  return strokes;
}

// Where a borrowed symbol sits: a free key code and one of its groups (index from 0).
struct Slot {
  uint8_t code = 0;
  uint8_t group = 0;
  auto operator<=>(const Slot&) const = default;
};

// Types one text on one keyboard snapshot, borrowing free key codes as it goes.
class Typist {
 public:
  // `adopted`: the slots an earlier text left borrowed, which this one uses as its own.
  Typist(const Connection& conn, KeyboardLayout& layout, std::vector<Stroke> strokes,
         const std::vector<LentSlot>& adopted)
      : conn_(conn), layout_(layout), strokes_(std::move(strokes)), batch_(conn), group_(layout.ActiveGroup()) {
    for (const LentSlot& s : adopted) {
      const Slot slot{s.code, s.group};
      std::vector<KeySym>& groups = keys_[s.code];
      if (groups.size() <= s.group) groups.resize(s.group + 1, XCB_NO_SYMBOL);
      groups[s.group] = s.sym;
      loans_[slot] = Loan{s.sym, s.lastUse};
      bySym_[s.sym] = slot;
    }
  }

  // Lifts Caps Lock when a character that must be borrowed has a case (clients would change it),
  // then resolves every stroke on the keyboard.
  support::Status Prepare() {
    resolve();
    if (!(layout_.LockedModifiers() & kLockMask)) return std::nullopt;
    bool needsLift = false;
    for (size_t i = 0; i < strokes_.size(); ++i) {
      needsLift = needsLift || (choices_[i] == nullptr && KeyboardLayout::HasCase(strokes_[i].borrowSym));
    }
    if (!needsLift) return std::nullopt;
    BorrowedKeysRecord::Process().AddRelock(kLockMask);
    liftedCaps_ = true;
    if (auto err = setLockedModifiers(conn_, kLockMask, 0)) return err;
    layout_.Assume(layout_.LockedModifiers() & ~kLockMask);
    resolve();
    return std::nullopt;
  }

  support::Status Run(const support::Context& ctx, int64_t intervalMs) {
    for (size_t i = 0; i < strokes_.size(); ++i) {
      // Between two characters a cancelled context ends the text; what is queued is still sent
      // whole, so no key stays down.
      if (auto err = ctx.Err()) return finishBatch(*err);
      if (const KeyChoice* choice = choices_[i]) {
        inGroup(choice->group);
        for (uint8_t m : choice->modifierCodes) batch_.Press(m);
        batch_.Press(choice->code);
        for (uint8_t m : choice->modifierCodes) batch_.Release(m);
        batch_.Release(choice->code);
      } else {
        if (auto err = borrowFor(ctx, i)) return finishBatch(*err);
        const Slot slot = bySym_.at(strokes_[i].borrowSym);
        // Exactly the slot's group, never one that wraps to it: a group added to the key later in
        // the text must not change what this event means to a client that reads the map late.
        inGroup(slot.group);
        batch_.Press(slot.code);
        batch_.Release(slot.code);
        usedSinceCheck_.push_back(slot);
      }
      // One round trip per stretch of characters; with an interval, one per character, then the
      // one wait a host can cut short.
      if (intervalMs > 0 || (i + 1) % kCharactersPerCheck == 0) {
        if (auto err = check()) return err;
      }
      if (intervalMs > 0) {
        if (auto err = support::SleepFor(ctx, std::chrono::milliseconds(intervalMs))) return err;
      }
    }
    return check();
  }

  // Runs on every path. Locks the group and Caps Lock as they were at once: each event sent
  // carries the state it was typed in. Borrowed keys none of which was typed on go back at once
  // too; otherwise `due` is when they may: a settle time after the last was typed, for the
  // client may still have to read the events.
  support::Status Finish(std::optional<Clock::time_point>& due) {
    support::Status failed;
    if (group_ != layout_.ActiveGroup()) {
      failed = conn_.Check(queueGroupLock(conn_, layout_.LockedGroup()), "lock the group again");
      group_ = layout_.ActiveGroup();
    }
    if (liftedCaps_ && !failed) failed = setLockedModifiers(conn_, kLockMask, kLockMask);
    if (!failed) BorrowedKeysRecord::Process().ClearLocks();
    if (!loans_.empty()) {
      Clock::time_point latest{};
      std::vector<LentSlot> slots;
      for (const auto& [slot, loan] : loans_) {
        latest = std::max(latest, loan.lastUse);
        slots.push_back({slot.code, slot.group, loan.sym, loan.lastUse});
      }
      BorrowedKeysRecord::Process().SetSlots(std::move(slots));
      due = latest + kGiveBackSettle;
      return failed;
    }
    if (auto err = giveBackKeyboard(conn_); err && !failed) failed = err;
    return failed;
  }

 private:
  struct Loan {
    KeySym sym = 0;
    Clock::time_point lastUse{};
  };

  void resolve() {
    choices_.clear();
    for (const Stroke& s : strokes_) {
      const KeyChoice* choice = layout_.Find(s.sym);
      if (!choice && s.unicodeSym != s.sym) choice = layout_.Find(s.unicodeSym);
      choices_.push_back(choice);
    }
  }

  // Locks `group` before the next key event unless it is in force; the group the server had
  // locked is recorded first, so every way out locks it again. The key event carries the group
  // in its state, so a client that handles it late still looks it up in this group.
  void inGroup(uint8_t group) {
    if (group == group_) return;
    BorrowedKeysRecord::Process().AddGroupRelock(layout_.LockedGroup());
    batch_.Add(queueGroupLock(conn_, group), "lock a group");
    group_ = group;
  }

  support::Status check() {
    auto err = batch_.Check();
    const auto now = Clock::now();
    for (const Slot& slot : usedSinceCheck_) loans_[slot].lastUse = now;
    usedSinceCheck_.clear();
    return err;
  }

  // Sends what is queued and returns `err`, the reason the text stops.
  support::Status finishBatch(const support::Error& err) {
    (void)check();
    return err;
  }

  // The free slots in the order they are taken: the first group of every free key code, then the
  // second, and so on, so a text with few distinct characters leaves the keys with one group.
  std::vector<Slot> allSlots() const {
    std::vector<Slot> slots;
    for (uint8_t g = 0; g < kGroupsPerKey; ++g) {
      for (uint8_t code : layout_.FreeKeyCodes()) slots.push_back({code, g});
    }
    return slots;
  }

  // Makes sure stroke i's symbol sits on a borrowed slot. When it does not, the distinct
  // borrowed symbols from stroke i on, as many as there are slots, are assigned in one go: to
  // slots never used yet, then to the least recently used ones whose symbols that stretch does
  // not need, each after its settle time.
  support::Status borrowFor(const support::Context& ctx, size_t i) {
    if (bySym_.contains(strokes_[i].borrowSym)) return std::nullopt;
    const std::vector<Slot> slots = allSlots();
    if (slots.empty()) {
      return support::Error::New("no free key code to type " + keySymbolName(strokes_[i].borrowSym) +
                                 " on: every key code of the keyboard carries a symbol");
    }
    std::vector<KeySym> wanted;  // distinct symbols of the stretch, in order of first use
    for (size_t j = i; j < strokes_.size(); ++j) {
      if (choices_[j]) continue;
      const KeySym sym = strokes_[j].borrowSym;
      if (std::find(wanted.begin(), wanted.end(), sym) != wanted.end()) continue;
      if (wanted.size() == slots.size()) break;
      wanted.push_back(sym);
    }
    std::vector<KeySym> missing;
    for (KeySym sym : wanted) {
      if (!bySym_.contains(sym)) missing.push_back(sym);
    }
    std::vector<Slot> chosen;
    for (const Slot& slot : slots) {
      if (chosen.size() < missing.size() && !loans_.contains(slot)) chosen.push_back(slot);
    }
    if (chosen.size() < missing.size()) {
      // Reassigning a slot: what was typed on it must have reached the server, and the client
      // gets the settle time to look it up before the symbol changes.
      if (auto err = check()) return err;
      std::vector<std::pair<Clock::time_point, Slot>> reusable;
      for (const auto& [slot, loan] : loans_) {
        if (std::find(wanted.begin(), wanted.end(), loan.sym) == wanted.end()) reusable.push_back({loan.lastUse, slot});
      }
      std::sort(reusable.begin(), reusable.end());
      Clock::time_point settled{};
      for (size_t k = 0; chosen.size() < missing.size() && k < reusable.size(); ++k) {
        chosen.push_back(reusable[k].second);
        settled = std::max(settled, reusable[k].first + kReuseSettle);
      }
      const auto wait = settled - Clock::now();
      if (wait > Clock::duration::zero()) {
        if (auto err = support::SleepFor(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(wait) + 1ms)) {
          return err;
        }
      }
    }
    return assign(chosen, missing);
  }

  // Gives chosen[k] the symbol missing[k] and rewrites the symbol maps of the key codes concerned:
  // each a one-level key per group, so no modifier changes what it gives. The original maps are
  // read and recorded before a key code is first changed. The writes join the batch.
  support::Status assign(const std::vector<Slot>& chosen, const std::vector<KeySym>& missing) {
    std::vector<uint8_t> fresh;
    for (const Slot& slot : chosen) {
      if (!keys_.contains(slot.code)) fresh.push_back(slot.code);
    }
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    if (!fresh.empty()) {
      const uint8_t lo = fresh.front(), hi = fresh.back();
      auto originals = readKeySymMaps(conn_, lo, static_cast<uint8_t>(hi - lo + 1));
      if (!originals.ok()) return originals.error();
      for (uint8_t code : fresh) {
        BorrowedKeysRecord::Process().AddKey({code, std::move((*originals)[code - lo])}, layout_.MinKeyCode(),
                                             layout_.MaxKeyCode());
        keys_[code] = {};
      }
    }
    std::vector<uint8_t> changed;
    for (size_t k = 0; k < chosen.size(); ++k) {
      const Slot slot = chosen[k];
      if (auto it = loans_.find(slot); it != loans_.end()) bySym_.erase(it->second.sym);
      loans_[slot] = Loan{missing[k], Clock::now()};
      bySym_[missing[k]] = slot;
      std::vector<KeySym>& groups = keys_[slot.code];
      if (groups.size() <= slot.group) groups.resize(slot.group + 1, XCB_NO_SYMBOL);
      groups[slot.group] = missing[k];
      changed.push_back(slot.code);
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (size_t first = 0; first < changed.size();) {
      size_t end = first + 1;
      while (end < changed.size() && changed[end] == changed[end - 1] + 1) ++end;
      std::vector<uint8_t> maps;
      uint16_t total = 0;
      for (size_t k = first; k < end; ++k) {
        const std::vector<KeySym>& groups = keys_[changed[k]];
        const auto n = static_cast<uint16_t>(groups.size());
        // Type ONE_LEVEL (index 0 in every keymap) in each group; wrap out-of-range groups; width
        // 1; the symbol count in the client's byte order, as every field of the request.
        uint8_t header[8] = {0, 0, 0, 0, static_cast<uint8_t>(n), 1, 0, 0};
        std::memcpy(header + 6, &n, sizeof n);
        maps.insert(maps.end(), std::begin(header), std::end(header));
        for (KeySym sym : groups) {
          const auto value = static_cast<uint32_t>(sym);
          const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
          maps.insert(maps.end(), bytes, bytes + sizeof value);
        }
        total = static_cast<uint16_t>(total + n);
      }
      batch_.Add(queueKeySymMaps(conn_, layout_.MinKeyCode(), layout_.MaxKeyCode(), changed[first],
                                 static_cast<uint8_t>(end - first), total, maps),
                 "borrow key codes");
      first = end;
    }
    return std::nullopt;
  }

  const Connection& conn_;
  KeyboardLayout& layout_;
  std::vector<Stroke> strokes_;
  KeyBatch batch_;
  uint8_t group_;                          // the group in force for the next key event
  std::vector<const KeyChoice*> choices_;  // per stroke; nullptr: borrowed
  std::map<Slot, Loan> loans_;             // borrowed slot -> its symbol and last use
  std::unordered_map<KeySym, Slot> bySym_;
  std::map<uint8_t, std::vector<KeySym>> keys_;  // borrowed key code -> its symbol per group
  std::vector<Slot> usedSinceCheck_;
  bool liftedCaps_ = false;
};

// Whether every slot an earlier text left borrowed still carries its symbol on this keyboard (not
// so after the server was replaced, for one).
bool stillLent(const KeyboardLayout& layout, const std::vector<LentSlot>& slots) {
  return std::all_of(slots.begin(), slots.end(),
                     [&](const LentSlot& s) { return layout.Carries(s.code, s.group, s.sym); });
}

// One text between BeginText and Defer. The slots an earlier text left borrowed are used again
// while they wait to go back; otherwise what it left goes back first.
support::Status typeOn(const support::Context& ctx, const std::shared_ptr<Connection>& conn,
                       std::vector<Stroke> strokes, int64_t intervalMs, std::optional<Clock::time_point>& due) {
  auto layout = KeyboardLayout::Current(conn);
  if (!layout.ok()) return layout.error();
  const KeyboardLoan earlier = BorrowedKeysRecord::Process().Snapshot();
  std::vector<LentSlot> adopted;
  if (!earlier.slots.empty() && stillLent(*layout, earlier.slots)) {
    adopted = earlier.slots;
    std::vector<uint8_t> codes;
    for (const BorrowedKey& key : earlier.keys) codes.push_back(key.code);
    layout->Lend(codes);
  } else if (!earlier.empty()) {
    // Keys no longer as lent (another client changed the keyboard) still wait for the clients
    // to read the earlier text's events before the original maps go back.
    if (auto err = awaitBorrowedKeysSettled(ctx, BorrowedKeysRecord::Process().Due())) return err;
    if (auto err = giveBackKeyboard(*conn)) return err->Wrap("give back the keyboard");
    layout = KeyboardLayout::Current(conn);
    if (!layout.ok()) return layout.error();
  }
  Typist typist(*conn, *layout, std::move(strokes), adopted);
  support::Status typed = typist.Prepare();
  if (!typed) typed = typist.Run(ctx, intervalMs);
  support::Status restored = typist.Finish(due);
  if (typed) return typed;
  if (restored) return restored->Wrap("give back the keyboard");
  return std::nullopt;
}

}  // namespace

support::Status typeText(const support::Context& ctx, std::string_view text, int64_t intervalMs) {
  auto strokes = planStrokes(text);
  if (!strokes.ok()) return strokes.error();
  if (strokes->empty()) return std::nullopt;
  auto conn = SharedInput::Process().Get();
  if (!conn.ok()) return conn.error();
  const Connection& c = **conn;
  BorrowedKeysRecord& record = BorrowedKeysRecord::Process();
  if (auto err = record.BeginText(ctx)) return err;
  std::optional<Clock::time_point> due;
  support::Status typed = typeOn(ctx, *conn, std::move(*strokes), intervalMs, due);
  // What this text borrowed goes back once due, by the next text or the record's thread, over a
  // connection opened here: the thread never connects itself.
  std::optional<Connection> fresh;
  if (!record.Snapshot().empty() && record.WantsConnection(c.name())) {
    if (auto opened = Connection::OpenNamed(c.name()); opened.ok()) {
      xcb_connection_t* x = opened->get();
      std::free(xcb_xkb_use_extension_reply(x, xcb_xkb_use_extension(x, 1, 0), nullptr));
      fresh = std::move(*opened);
    }
  }
  record.Defer(due.value_or(Clock::now()), std::move(fresh));
  return typed;
}

}  // namespace talvane::x11
