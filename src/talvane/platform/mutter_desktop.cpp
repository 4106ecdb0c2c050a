// The GNOME Wayland desktop: key arguments and text resolved into key symbols the layout has, pointer and keys through Mutter's RemoteDesktop.
#include "talvane/platform/mutter_desktop.h"

#include <algorithm>

#include <cstdio>

#include "support/utf8.h"
#include "talvane/accessibility/atspi_client.h"
#include "talvane/app/capture_image.h"
#include "talvane/app/text.h"
#include "talvane/app/text_fold.h"
#include "talvane/app/typed_text.h"
#include "talvane/linux/proc_table.h"
#include "talvane/gnome/monitor_frames.h"
#include "talvane/gnome/remote_desktop.h"
#include "talvane/platform/key_plan.h"
#include "talvane/wayland/compositor.h"
#include "talvane/wayland/layout_keymap.h"
#include "talvane/wayland/virtual_pointer.h"
#include "talvane/x11/key_tables.h"

namespace talvane::platform {
namespace {

// How long a capture after input waits for a frame drawn after it.
constexpr std::chrono::milliseconds kFrameAfterInputWait{100};

// How long a Caps Lock stroke waits for Mutter's state to show it.
constexpr std::chrono::milliseconds kLockStateWait{1000};

constexpr uint32_t kShiftL = 0xffe1, kControlL = 0xffe3, kAltL = 0xffe9, kSuperL = 0xffeb, kCapsLock = 0xffe5;

// The key symbols of the modifiers a set holds, in press order (Super, Alt, Control, Shift).
std::vector<uint32_t> modifierSymbols(const x11::ModifierSet& set) {
  std::vector<uint32_t> out;
  for (wayland::ModifierKey k : modifierKeys(set)) {
    switch (k) {
      case wayland::ModifierKey::kSuperL: out.push_back(kSuperL); break;
      case wayland::ModifierKey::kAltL: out.push_back(kAltL); break;
      case wayland::ModifierKey::kControlL: out.push_back(kControlL); break;
      default: out.push_back(kShiftL); break;
    }
  }
  return out;
}

std::string characterText(char32_t c) {
  std::string utf8;
  support::AppendRune(utf8, c);
  return app::codePointText(c) + " \"" + utf8 + "\"";
}

}  // namespace

std::unique_ptr<MutterDesktop> MutterDesktop::Open(const std::string& socket) {
  if (socket.empty() || !gnome::remoteDesktopAvailable()) return nullptr;
  return std::unique_ptr<MutterDesktop>(new MutterDesktop(socket));
}

MutterDesktop::MutterDesktop(std::string socket) : socket_(std::move(socket)) {}

support::Result<std::vector<app::windowInfo>> MutterDesktop::frames(const support::Context& ctx,
                                                                    const std::string& query) {
  if (!atspi_) {
    atspi_ = std::make_unique<accessibility::AtspiClient>(accessibility::AtspiClient::Options{
        .fold = [](std::string_view text) { return app::foldText(text); }});
  }
  accessibility::FindQuery find;
  find.role = "frame";
  find.maxResults = 1000;
  auto found = atspi_->Find(ctx, find, false);
  if (!found.ok()) {
    return support::Error::Wrapping("windows on GNOME on Wayland come from the accessibility tree: " +
                                        found.error().Message(),
                                    found.error());
  }
  const std::string filter = app::lowerText(app::trimSpace(query));
  std::vector<app::windowInfo> out;
  for (const accessibility::Element& e : found->elements) {
    if (e.pid <= 0) continue;
    std::string title = app::trimSpace(e.name);
    std::string name = linuxos::processName(e.pid);
    if (!filter.empty() && app::lowerText(title).find(filter) == std::string::npos &&
        app::lowerText(name).find(filter) == std::string::npos) {
      continue;
    }
    const bool active = std::find(e.states.begin(), e.states.end(), "active") != e.states.end();
    out.push_back(app::windowInfo{e.pid, std::move(name), std::move(title), {}, active});
  }
  return out;
}

support::Result<std::vector<app::windowInfo>> MutterDesktop::Windows(const support::Context& ctx,
                                                                     const std::string& query, int64_t limit) {
  auto list = frames(ctx, query);
  if (!list.ok()) return list.error();
  // As on the other desktops: a process is listed once, with its first window (the active one
  // where it has it), active first, then by title.
  std::stable_sort(list->begin(), list->end(), [](const app::windowInfo& a, const app::windowInfo& b) {
    if (a.PID != b.PID) return a.PID < b.PID;
    return a.Active && !b.Active;
  });
  std::vector<app::windowInfo> found;
  for (auto& w : *list) {
    if (!found.empty() && found.back().PID == w.PID) continue;
    found.push_back(std::move(w));
  }
  std::stable_sort(found.begin(), found.end(), [](const app::windowInfo& a, const app::windowInfo& b) {
    if (a.Active != b.Active) return a.Active;
    return app::lowerText(a.Title) < app::lowerText(b.Title);
  });
  if (static_cast<int64_t>(found.size()) > limit) found.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  return found;
}

support::Result<app::windowInfo> MutterDesktop::ActiveWindow(const support::Context& ctx) {
  auto list = frames(ctx, "");
  if (!list.ok()) return list.error();
  for (auto& w : *list) {
    if (w.Active) return std::move(w);
  }
  return support::Error::New(
      "active window PID is unavailable: no window in the accessibility tree is active (on GNOME on Wayland "
      "windows of programs without accessibility are not seen)");
}

MutterDesktop::~MutterDesktop() {
  atspi_.reset();
  // The frames before their session, the session with its own connection, the layout's listener
  // before its connection.
  (void)EndSession(support::Context::Background());
  layout_.reset();
  compositor_.reset();
}

std::string MutterDesktop::SessionPath() const { return session_ ? session_->SessionPath() : std::string(); }

support::Result<gnome::RemoteDesktopSession*> MutterDesktop::session(const support::Context& ctx) {
  if (session_) {
    session_->ProcessPending();
    if (session_->Broken()) {
      // What the old session held went with it.
      frames_.clear();
      framesFailure_.reset();
      session_.reset();
      heldKeys_.clear();
      heldButtons_.clear();
    }
  }
  if (!session_) {
    auto opened = gnome::RemoteDesktopSession::Open(ctx);
    if (!opened.ok()) return opened.error();
    // Mutter drops the first key event of a new session's keyboard: a Shift tap takes that place.
    if (auto err = (*opened)->Keysym(ctx, kShiftL, true)) return *err;
    if (auto err = (*opened)->Keysym(ctx, kShiftL, false)) return *err;
    session_ = std::move(*opened);
    // The seat's keyboard is the new session's device: its keymap is read afresh.
    layout_.reset();
  }
  return session_.get();
}

support::Result<wayland::LayoutKeymap*> MutterDesktop::layout(const support::Context& ctx) {
  if (compositor_ && compositor_->Broken()) {
    layout_.reset();
    compositor_.reset();
  }
  if (!compositor_) {
    auto c = wayland::Compositor::Connect(ctx, socket_);
    if (!c.ok()) return c.error();
    compositor_ = std::move(*c);
  }
  if (!layout_) {
    auto l = wayland::LayoutKeymap::Create(ctx, *compositor_);
    if (!l.ok()) return l.error();
    layout_ = std::move(*l);
  } else if (auto err = layout_->Refresh(ctx)) {
    return *err;
  }
  return layout_.get();
}

support::Result<std::vector<app::displayInfo>> MutterDesktop::Displays(const support::Context& ctx,
                                                                       const std::string& backendName) {
  auto s = session(ctx);
  if (!s.ok()) return support::Error::Wrapping("no desktop displays were detected", s.error());
  std::vector<app::displayInfo> out;
  const auto& streams = (*s)->Streams();
  for (size_t i = 0; i < streams.size(); ++i) {
    const gnome::MonitorStream& m = streams[i];
    out.push_back({static_cast<int64_t>(i), m.x == 0 && m.y == 0, {m.x, m.y, m.width, m.height}, 1.0, backendName});
  }
  if (out.empty()) return support::Error::New("no desktop displays were detected");
  if (std::none_of(out.begin(), out.end(), [](const app::displayInfo& d) { return d.Main; })) out[0].Main = true;
  return out;
}

support::Result<app::point> MutterDesktop::Cursor() const {
  if (last_) return app::point{last_->first, last_->second};
  return support::Error::New(
      "the pointer position is unknown: the Wayland compositor tells no client where the pointer is, and talvane "
      "has not moved it yet");
}

support::Result<std::vector<gnome::MonitorFrames*>> MutterDesktop::frames(const support::Context& ctx) {
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  if (framesFailure_) return *framesFailure_;
  if (frames_.empty()) {
    const auto connect = [&]() -> support::Status {
      if (auto err = (*s)->WaitForPipeWireNodes(ctx)) return err;
      std::vector<std::unique_ptr<gnome::MonitorFrames>> made;
      for (const gnome::MonitorStream& m : (*s)->Streams()) {
        auto f = gnome::MonitorFrames::Connect(m.pipewireNode);
        if (!f.ok()) return f.error();
        made.push_back(std::move(*f));
      }
      // Ready once each has its first frame.
      for (auto& f : made) {
        if (auto err = f->WaitForFrameAfter(ctx, std::chrono::steady_clock::time_point{}, gnome::kFirstFrameTimeout)) {
          return err;
        }
      }
      frames_ = std::move(made);
      return std::nullopt;
    };
    if (auto err = connect()) {
      if (!ctx.Err()) framesFailure_ = err;
      return *err;
    }
  }
  std::vector<gnome::MonitorFrames*> out;
  for (auto& f : frames_) out.push_back(f.get());
  return out;
}

support::Result<image::RgbaImage> MutterDesktop::CaptureRect(const support::Context& ctx, const app::rect& area) {
  if (area.Width <= 0 || area.Height <= 0) {
    return support::Error::New("capture bounds must have positive width and height");
  }
  auto streamFrames = frames(ctx);
  if (!streamFrames.ok()) return streamFrames.error();
  if (lastInput_) {
    // Mutter draws what the input changed within a frame or two: a frame from before the input
    // would show the desktop before it. Nothing may change at all, so the wait is short.
    for (gnome::MonitorFrames* f : *streamFrames) {
      if (auto err = f->WaitForFrameAfter(ctx, *lastInput_, kFrameAfterInputWait); err && ctx.Err()) return *err;
    }
    lastInput_.reset();
  }
  auto image = app::captureImage(area.Width, area.Height);
  if (!image.ok()) return image.error();
  // What no monitor shows stays opaque black; each monitor fills its own part.
  app::rect covered{0, 0, 0, 0};
  const auto& streams = session_->Streams();
  for (size_t i = 0; i < streams.size() && i < streamFrames->size(); ++i) {
    const gnome::MonitorStream& m = streams[i];
    const int64_t left = std::max<int64_t>(area.X, m.x), top = std::max<int64_t>(area.Y, m.y);
    const int64_t right = std::min<int64_t>(area.X + area.Width, int64_t{m.x} + m.width);
    const int64_t bottom = std::min<int64_t>(area.Y + area.Height, int64_t{m.y} + m.height);
    if (left >= right || top >= bottom) continue;
    if (covered.Width == 0) {
      covered = {left - area.X, top - area.Y, right - left, bottom - top};
      app::blackenOutside(*image, covered);
    }
    if (auto err = (*streamFrames)[i]->CopyRegion(ctx, left - m.x, top - m.y, right - left, bottom - top, *image,
                                                  left - area.X, top - area.Y)) {
      return *err;
    }
  }
  if (covered.Width == 0) app::blackenOutside(*image, {0, 0, 0, 0});
  return image;
}

bool MutterDesktop::StreamCapture(const support::Context& ctx) { return frames(ctx).ok(); }

support::Result<std::string> MutterDesktop::PixelColor(const support::Context& ctx, int64_t x, int64_t y) {
  auto image = CaptureRect(ctx, {x, y, 1, 1});
  if (!image.ok()) return image.error();
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", image->pixels[0], image->pixels[1], image->pixels[2]);
  return std::string(text);
}

support::Status MutterDesktop::Move(const support::Context& ctx, int64_t x, int64_t y) {
  lastInput_ = std::chrono::steady_clock::now();
  unflushedInput_ = true;
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  // As on the other desktops, a point off every monitor goes to the nearest edge of the one
  // nearest to it.
  const auto& streams = (*s)->Streams();
  int64_t bestX = x, bestY = y, bestDistance = -1;
  for (const gnome::MonitorStream& m : streams) {
    const int64_t cx = std::clamp<int64_t>(x, m.x, int64_t{m.x} + m.width - 1);
    const int64_t cy = std::clamp<int64_t>(y, m.y, int64_t{m.y} + m.height - 1);
    const int64_t distance = (cx - x) * (cx - x) + (cy - y) * (cy - y);
    if (bestDistance < 0 || distance < bestDistance) {
      bestDistance = distance;
      bestX = cx;
      bestY = cy;
    }
  }
  if (auto err = (*s)->MoveTo(ctx, static_cast<double>(bestX), static_cast<double>(bestY))) return err;
  last_ = {bestX, bestY};
  return std::nullopt;
}

support::Status MutterDesktop::MouseButton(const support::Context& ctx, const std::string& button, bool down) {
  lastInput_ = std::chrono::steady_clock::now();
  unflushedInput_ = true;
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  const auto code = static_cast<int32_t>(linuxButton(button));
  const bool held = std::find(heldButtons_.begin(), heldButtons_.end(), code) != heldButtons_.end();
  if (down == held) return std::nullopt;  // already where it was asked to be
  if (auto err = (*s)->Button(ctx, code, down)) return err;
  if (down) {
    heldButtons_.push_back(code);
  } else {
    heldButtons_.erase(std::find(heldButtons_.begin(), heldButtons_.end(), code));
  }
  return std::nullopt;
}

support::Status MutterDesktop::Click(const support::Context& ctx, const std::string& button, int64_t count) {
  lastInput_ = std::chrono::steady_clock::now();
  unflushedInput_ = true;
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  const auto code = static_cast<int32_t>(linuxButton(button));
  for (int64_t i = 0; i < count; ++i) {
    if (auto err = (*s)->Button(ctx, code, true)) return err;
    // A click runs to its release whatever the context says.
    (void)support::SleepFor(support::Context::Background(), std::chrono::milliseconds(5));
    if (auto err = (*s)->Button(support::Context::Background(), code, false)) return err;
  }
  return std::nullopt;
}

support::Status MutterDesktop::Scroll(const support::Context& ctx, int64_t x, int64_t y) {
  lastInput_ = std::chrono::steady_clock::now();
  unflushedInput_ = true;
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  // Positive counts scroll left and up (X's buttons 6 and 4); Mutter's steps go right and down.
  constexpr uint32_t kVertical = 0, kHorizontal = 1;
  const auto steps = [&](uint32_t axis, int64_t n) -> support::Status {
    for (int64_t i = 0; i < (n < 0 ? -n : n); ++i) {
      if (auto err = (*s)->AxisDiscrete(ctx, axis, n > 0 ? -1 : 1)) return err;
    }
    return std::nullopt;
  };
  if (auto err = steps(kHorizontal, x)) return err;
  if (auto err = steps(kVertical, y)) return err;
  return support::SleepFor(ctx, std::chrono::milliseconds(10));
}

support::Status MutterDesktop::TypeText(const support::Context& ctx, const std::string& text, int64_t intervalMs) {
  lastInput_ = std::chrono::steady_clock::now();
  unflushedInput_ = true;
  auto planned = planStrokes(text);
  if (!planned.ok()) return planned.error();
  // The session first: without its keyboard device the seat may have no keyboard and no keymap.
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  auto keys = layout(ctx);
  if (!keys.ok()) return keys.error();
  // Mutter types a key symbol only where the active layout has it (it drops others without a
  // word): a text with any other character is refused before a key is sent.
  for (const PlannedStroke& stroke : *planned) {
    if (!(*keys)->Produces(stroke.keysym)) {
      return support::Error::New("character " + characterText(stroke.character) + " at character " +
                                 std::to_string(stroke.position) +
                                 " is not on the active keyboard layout, and GNOME types only what the layout has; "
                                 "nothing was typed");
    }
  }
  // Caps Lock would turn the letters' case: it is switched off for the text and on again after.
  auto capsLock = (*s)->CapsLock(ctx);
  if (!capsLock.ok()) return capsLock.error();
  const auto tapCapsLock = [&](const support::Context& c) -> support::Status {
    if (auto err = (*s)->Keysym(c, kCapsLock, true)) return err;
    return (*s)->Keysym(c, kCapsLock, false);
  };
  if (*capsLock) {
    if (auto err = tapCapsLock(ctx)) return err;
  }
  support::Status result;
  for (size_t i = 0; i < planned->size(); ++i) {
    if (auto err = ctx.Err()) {
      result = err;
      break;
    }
    const uint32_t sym = (*planned)[i].keysym;
    if (auto err = (*s)->Keysym(ctx, sym, true)) {
      result = err;
      break;
    }
    // A pressed key is always released.
    if (auto err = (*s)->Keysym(support::Context::Background(), sym, false)) {
      result = err;
      break;
    }
    if (intervalMs > 0 && i + 1 < planned->size()) {
      if (auto err = support::SleepFor(ctx, std::chrono::milliseconds(intervalMs))) {
        result = err;
        break;
      }
    }
  }
  if (*capsLock) {
    auto err = tapCapsLock(support::Context::Background());
    if (!result) result = err;
  }
  return result;
}

support::Status MutterDesktop::keyStroke(const support::Context& ctx, const std::string& key,
                                         const std::vector<std::string>& modifiers, bool press, bool release) {
  lastInput_ = std::chrono::steady_clock::now();
  unflushedInput_ = true;
  auto resolved = resolveKey(key, modifiers);
  if (!resolved.ok()) return resolved.error();
  auto s = session(ctx);
  if (!s.ok()) return s.error();
  auto keys = layout(ctx);
  if (!keys.ok()) return keys.error();
  // A capital letter names the letter's key with Shift, as a user types it.
  const size_t last = key.find_last_of('+');
  const std::string_view named = last == std::string::npos || last + 1 == key.size()
                                     ? std::string_view(key)
                                     : std::string_view(key).substr(last + 1);
  if (named.size() == 1 && named[0] >= 'A' && named[0] <= 'Z') resolved->modifiers.Add(x11::Modifier::kShift);
  std::vector<uint32_t> symbols = modifierSymbols(resolved->modifiers);
  symbols.push_back(resolved->symbols.base);
  std::vector<SentKey> sent;
  for (uint32_t sym : symbols) {
    if (auto code = (*keys)->BaseLevelKey(sym)) {
      sent.push_back({*code, true});
    } else if ((*keys)->Produces(sym)) {
      sent.push_back({sym, false});
    } else {
      return support::Error::New("key " + support::QuoteText(key) +
                                 " is not on the active keyboard layout, and GNOME presses only keys the layout has");
    }
  }
  // Mutter applies keys on a thread of its own and updates its Caps Lock state after: a stroke of
  // Caps Lock waits until the state shows it, so a text typed next reads the state it made.
  const bool capsLockKey = std::find(symbols.begin(), symbols.end(), kCapsLock) != symbols.end();
  std::optional<bool> capsBefore;
  if (capsLockKey) {
    auto state = session_->CapsLock(ctx);
    if (!state.ok()) return state.error();
    capsBefore = *state;
  }
  if (press) {
    for (const SentKey& k : sent) {
      if (auto err = sendKey(ctx, k, true)) return err;
      if (!release && std::find(heldKeys_.begin(), heldKeys_.end(), k) == heldKeys_.end()) heldKeys_.push_back(k);
    }
  }
  if (press && release) (void)support::SleepFor(support::Context::Background(), std::chrono::milliseconds(3));
  if (release) {
    // Modifiers first, then the key, as the other desktops release them; a press is always released.
    for (const SentKey& k : sent) {
      if (auto err = sendKey(support::Context::Background(), k, false)) return err;
      heldKeys_.erase(std::remove(heldKeys_.begin(), heldKeys_.end(), k), heldKeys_.end());
    }
  }
  if (capsBefore && press) {
    const auto deadline = support::Clock::now() + kLockStateWait;
    for (;;) {
      auto state = session_->CapsLock(ctx);
      if (!state.ok()) return state.error();
      if (*state != *capsBefore || support::Clock::now() >= deadline) break;
      if (auto err = support::SleepFor(ctx, std::chrono::milliseconds(5))) return err;
    }
  }
  return support::SleepFor(ctx, std::chrono::milliseconds(10));
}

support::Status MutterDesktop::sendKey(const support::Context& ctx, SentKey key, bool down) {
  if (!session_) return support::Error::New("GNOME remote desktop: no session");
  return key.keycode ? session_->Keycode(ctx, key.value, down) : session_->Keysym(ctx, key.value, down);
}

support::Status MutterDesktop::KeyPress(const support::Context& ctx, const std::string& key,
                                        const std::vector<std::string>& modifiers) {
  return keyStroke(ctx, key, modifiers, true, true);
}

support::Status MutterDesktop::KeyToggle(const support::Context& ctx, const std::string& key,
                                         const std::vector<std::string>& modifiers, bool down) {
  return keyStroke(ctx, key, modifiers, down, !down);
}

// Mutter answers an input call once the event is queued for its input thread, not once it is
// applied, and a session closed then takes the queued events with it. Its Caps Lock state is
// updated after the events before it: two Caps Lock taps, each waited for until the state shows
// it, are a point every earlier event has passed, and leave the lock as it was.
support::Status MutterDesktop::flushInput(const support::Context& ctx) {
  if (!session_ || !unflushedInput_) return std::nullopt;
  unflushedInput_ = false;
  auto before = session_->CapsLock(ctx);
  if (!before.ok()) return before.error();
  for (bool wanted : {!*before, *before}) {
    if (auto err = session_->Keysym(ctx, kCapsLock, true)) return err;
    if (auto err = session_->Keysym(support::Context::Background(), kCapsLock, false)) return err;
    const auto deadline = support::Clock::now() + kLockStateWait;
    for (;;) {
      auto state = session_->CapsLock(ctx);
      if (!state.ok()) return state.error();
      if (*state == wanted) break;
      if (support::Clock::now() >= deadline) {
        return support::Error::New("GNOME remote desktop: Mutter did not apply the input within " +
                                   std::to_string(kLockStateWait.count()) + " ms");
      }
      if (auto err = support::SleepFor(ctx, std::chrono::milliseconds(2))) return err;
    }
  }
  return std::nullopt;
}

support::Status MutterDesktop::EndSession(const support::Context& ctx) {
  if (!session_) return std::nullopt;
  support::Status first;
  // Last pressed first.
  for (auto it = heldKeys_.rbegin(); it != heldKeys_.rend(); ++it) {
    auto err = sendKey(ctx, *it, false);
    if (!first) first = err;
  }
  for (auto it = heldButtons_.rbegin(); it != heldButtons_.rend(); ++it) {
    auto err = session_->Button(ctx, *it, false);
    if (!first) first = err;
  }
  heldKeys_.clear();
  heldButtons_.clear();
  // The session goes only once Mutter has applied what was sent on it.
  auto flushed = flushInput(ctx);
  if (!first) first = flushed;
  frames_.clear();
  framesFailure_.reset();
  session_.reset();
  return first;
}

}  // namespace talvane::platform
