// The wlroots desktop: key and button names resolved with the X tables, text planned into key symbols, outputs as displays, toplevels joined with sway's tree.
#include "talvane/platform/wlroots_desktop.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "support/environment.h"
#include "support/utf8.h"
#include "talvane/app/capture_image.h"
#include "support/json.h"
#include "talvane/app/text.h"
#include "talvane/app/text_fold.h"
#include "talvane/linux/proc_table.h"
#include "talvane/platform/key_plan.h"
#include "talvane/wayland/compositor.h"
#include "talvane/wayland/keymap.h"
#include "talvane/wayland/screencopy.h"
#include "talvane/wayland/sway_ipc.h"
#include "talvane/wayland/toplevels.h"
#include "talvane/wayland/virtual_keyboard.h"
#include "talvane/wayland/virtual_pointer.h"
#include "talvane/x11/key_tables.h"

namespace talvane::platform {
struct WlrootsDesktop::Window {
  const wayland::Toplevel* toplevel = nullptr;
  int64_t pid = 0;
  app::rect bounds;
};

std::unique_ptr<WlrootsDesktop> WlrootsDesktop::Open(const support::Context& ctx, const std::string& socket) {
  if (socket.empty()) return nullptr;
  auto compositor = wayland::Compositor::Connect(ctx, socket);
  if (!compositor.ok()) return nullptr;
  if ((*compositor)->VirtualKeyboardManager() == nullptr && (*compositor)->VirtualPointerManager() == nullptr) {
    return nullptr;
  }
  std::unique_ptr<WlrootsDesktop> d(new WlrootsDesktop());
  d->compositor_ = std::move(*compositor);
  d->screencopy_ = std::make_unique<wayland::Screencopy>(*d->compositor_);
  return d;
}

WlrootsDesktop::~WlrootsDesktop() {
  // The devices go before the connection they live on.
  toplevels_.reset();
  screencopy_.reset();
  pointer_.reset();
  keyboard_.reset();
}

bool WlrootsDesktop::Serves(const std::string& socket) const {
  return socket == compositor_->SocketName() && !compositor_->Broken();
}

std::vector<std::string> WlrootsDesktop::MissingProtocols() const { return compositor_->MissingProtocols(); }

support::Result<std::vector<app::displayInfo>> WlrootsDesktop::Displays(const std::string& backendName) {
  std::vector<app::displayInfo> out;
  const auto& outputs = compositor_->Outputs();
  for (size_t i = 0; i < outputs.size(); ++i) {
    const wayland::Output& o = *outputs[i];
    if (o.width <= 0 || o.height <= 0) continue;
    out.push_back({static_cast<int64_t>(i), o.x == 0 && o.y == 0, {o.x, o.y, o.width, o.height},
                   o.scale > 0 ? static_cast<double>(o.scale) : 1.0, backendName});
  }
  if (outputs.empty()) return support::Error::New("no desktop displays were detected");
  if (out.empty()) return support::Error::New("display enumeration returned no usable bounds");
  if (std::none_of(out.begin(), out.end(), [](const app::displayInfo& d) { return d.Main; })) out[0].Main = true;
  return out;
}

support::Result<image::RgbaImage> WlrootsDesktop::CaptureRect(const support::Context& ctx, const app::rect& area) {
  if (area.Width <= 0 || area.Height <= 0) {
    return support::Error::New("capture bounds must have positive width and height");
  }
  auto image = app::captureImage(area.Width, area.Height);
  if (!image.ok()) return image.error();
  // What no output shows stays opaque black; each output fills its own part.
  app::rect covered{0, 0, 0, 0};
  for (const auto& o : compositor_->Outputs()) {
    if (o->width <= 0 || o->height <= 0) continue;
    const int64_t left = std::max<int64_t>(area.X, o->x), top = std::max<int64_t>(area.Y, o->y);
    const int64_t right = std::min<int64_t>(area.X + area.Width, int64_t{o->x} + o->width);
    const int64_t bottom = std::min<int64_t>(area.Y + area.Height, int64_t{o->y} + o->height);
    if (left >= right || top >= bottom) continue;
    if (covered.Width == 0) {
      // Black first, once, unless this output covers the whole area.
      covered = {left - area.X, top - area.Y, right - left, bottom - top};
      app::blackenOutside(*image, covered);
    }
    if (auto err = screencopy_->CopyRegion(ctx, *o, left, top, right - left, bottom - top, *image, area.X, area.Y)) {
      return *err;
    }
  }
  if (covered.Width == 0) app::blackenOutside(*image, {0, 0, 0, 0});
  return image;
}

support::Result<std::string> WlrootsDesktop::PixelColor(const support::Context& ctx, int64_t x, int64_t y) {
  auto image = CaptureRect(ctx, {x, y, 1, 1});
  if (!image.ok()) return image.error();
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", image->pixels[0], image->pixels[1], image->pixels[2]);
  return std::string(text);
}

support::Result<app::point> WlrootsDesktop::Cursor() const {
  if (pointer_) {
    if (auto last = pointer_->LastPosition()) return app::point{last->first, last->second};
  }
  return support::Error::New(
      "the pointer position is unknown: the Wayland compositor tells no client where the pointer is, and talvane "
      "has not moved it yet");
}

support::Result<wayland::VirtualKeyboard*> WlrootsDesktop::keyboard(const support::Context& ctx) {
  if (!keyboard_) {
    auto kb = wayland::VirtualKeyboard::Create(ctx, *compositor_);
    if (!kb.ok()) return kb.error();
    keyboard_ = std::move(*kb);
  }
  return keyboard_.get();
}

support::Result<wayland::VirtualPointer*> WlrootsDesktop::pointer(const support::Context& ctx) {
  if (!pointer_) {
    auto p = wayland::VirtualPointer::Create(ctx, *compositor_);
    if (!p.ok()) return p.error();
    pointer_ = std::move(*p);
  }
  return pointer_.get();
}

support::Result<wayland::Toplevels*> WlrootsDesktop::toplevels(const support::Context& ctx) {
  if (!toplevels_) {
    auto t = wayland::Toplevels::Create(ctx, *compositor_);
    if (!t.ok()) return t.error();
    toplevels_ = std::move(*t);
  }
  return toplevels_.get();
}

support::Status WlrootsDesktop::Move(const support::Context& ctx, int64_t x, int64_t y) {
  auto p = pointer(ctx);
  if (!p.ok()) return p.error();
  return (*p)->MoveTo(ctx, x, y);
}

support::Status WlrootsDesktop::MouseButton(const support::Context& ctx, const std::string& button, bool down) {
  auto p = pointer(ctx);
  if (!p.ok()) return p.error();
  return (*p)->Button(ctx, linuxButton(button), down);
}

support::Status WlrootsDesktop::Click(const support::Context& ctx, const std::string& button, int64_t count) {
  auto p = pointer(ctx);
  if (!p.ok()) return p.error();
  return (*p)->Click(ctx, linuxButton(button), count);
}

support::Status WlrootsDesktop::Scroll(const support::Context& ctx, int64_t x, int64_t y) {
  auto p = pointer(ctx);
  if (!p.ok()) return p.error();
  return (*p)->Scroll(ctx, x, y);
}

support::Status WlrootsDesktop::TypeText(const support::Context& ctx, const std::string& text, int64_t intervalMs) {
  auto planned = planStrokes(text);
  if (!planned.ok()) return planned.error();
  std::vector<wayland::Keysym> strokes;
  strokes.reserve(planned->size());
  for (const PlannedStroke& s : *planned) strokes.push_back(s.keysym);
  auto kb = keyboard(ctx);
  if (!kb.ok()) return kb.error();
  return (*kb)->Type(ctx, strokes, intervalMs);
}

support::Status WlrootsDesktop::KeyPress(const support::Context& ctx, const std::string& key,
                                         const std::vector<std::string>& modifiers) {
  auto resolved = resolveKey(key, modifiers);
  if (!resolved.ok()) return resolved.error();
  auto kb = keyboard(ctx);
  if (!kb.ok()) return kb.error();
  return (*kb)->Tap(ctx, resolved->symbols, modifierKeys(resolved->modifiers));
}

support::Status WlrootsDesktop::KeyToggle(const support::Context& ctx, const std::string& key,
                                          const std::vector<std::string>& modifiers, bool down) {
  auto resolved = resolveKey(key, modifiers);
  if (!resolved.ok()) return resolved.error();
  auto kb = keyboard(ctx);
  if (!kb.ok()) return kb.error();
  return (*kb)->Toggle(ctx, resolved->symbols, modifierKeys(resolved->modifiers), down);
}

support::Status WlrootsDesktop::ReleaseHeldInput(const support::Context& ctx) {
  support::Status first;
  if (keyboard_) first = keyboard_->ReleaseHeld(ctx);
  if (pointer_) {
    auto err = pointer_->ReleaseHeld(ctx);
    if (!first) first = err;
  }
  return first;
}

support::Result<std::vector<WlrootsDesktop::Window>> WlrootsDesktop::windows(const support::Context& ctx) {
  auto t = toplevels(ctx);
  if (!t.ok()) return t.error();
  auto list = (*t)->List(ctx);
  if (!list.ok()) return list.error();
  std::vector<Window> out;
  for (const wayland::Toplevel* top : *list) out.push_back({top, 0, {}});

  const std::string sock = support::environmentValue("SWAYSOCK");
  if (sock.empty()) return out;
  auto sway = wayland::swayWindows(ctx, sock);
  if (!sway.ok()) return out;  // without the IPC the list is what the protocol tells
  // The protocol names no process and no window ID: windows are paired by app ID and title, and
  // windows that share both by age (sway's container IDs grow, toplevels are announced in turn).
  std::map<std::pair<std::string, std::string>, std::vector<const wayland::SwayWindow*>> byKey;
  std::vector<const wayland::SwayWindow*> sorted;
  for (const auto& w : *sway) sorted.push_back(&w);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->conID < b->conID; });
  for (const auto* w : sorted) byKey[{w->appID, w->title}].push_back(w);
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return out[a].toplevel->order < out[b].toplevel->order; });
  for (size_t i : order) {
    auto it = byKey.find({out[i].toplevel->appID, out[i].toplevel->title});
    if (it == byKey.end() || it->second.empty()) continue;
    const wayland::SwayWindow* w = it->second.front();
    it->second.erase(it->second.begin());
    out[i].pid = w->pid;
    out[i].bounds = {w->x, w->y, w->width, w->height};
  }
  return out;
}

support::Result<std::vector<app::windowInfo>> WlrootsDesktop::Windows(const support::Context& ctx,
                                                                      const std::string& query, int64_t limit) {
  auto list = windows(ctx);
  if (!list.ok()) return list.error();
  const std::string filter = app::lowerText(app::trimSpace(query));
  // As on X11: a process is listed once, with its first window, in process ID order.
  std::stable_sort(list->begin(), list->end(), [](const Window& a, const Window& b) { return a.pid < b.pid; });
  std::vector<app::windowInfo> found;
  int64_t lastPid = -1;
  for (const Window& w : *list) {
    if (auto err = ctx.Err()) return *err;
    if (w.pid > 0 && w.pid == lastPid) continue;
    lastPid = w.pid;
    std::string title = app::trimSpace(w.toplevel->title);
    std::string name = w.pid > 0 ? linuxos::processName(w.pid) : std::string();
    if (!filter.empty() && app::lowerText(title).find(filter) == std::string::npos &&
        app::lowerText(name).find(filter) == std::string::npos &&
        app::lowerText(w.toplevel->appID).find(filter) == std::string::npos) {
      continue;
    }
    found.push_back(app::windowInfo{w.pid, std::move(name), std::move(title), w.bounds, w.toplevel->activated});
    if (static_cast<int64_t>(found.size()) >= limit) break;
  }
  std::stable_sort(found.begin(), found.end(), [](const app::windowInfo& a, const app::windowInfo& b) {
    if (a.Active != b.Active) return a.Active;
    return app::lowerText(a.Title) < app::lowerText(b.Title);
  });
  return found;
}

support::Result<std::vector<app::windowInfo>> WlrootsDesktop::AllWindows(const support::Context& ctx) {
  auto list = windows(ctx);
  if (!list.ok()) return list.error();
  std::stable_sort(list->begin(), list->end(),
                   [](const Window& a, const Window& b) { return a.toplevel->order < b.toplevel->order; });
  std::vector<app::windowInfo> out;
  for (const Window& w : *list) {
    out.push_back(app::windowInfo{w.pid, w.pid > 0 ? linuxos::processName(w.pid) : std::string(),
                                  app::trimSpace(w.toplevel->title), w.bounds, w.toplevel->activated});
  }
  return out;
}

support::Status WlrootsDesktop::AwaitWindowChange(const support::Context& ctx,
                                                  std::chrono::steady_clock::time_point until) {
  auto t = toplevels(ctx);
  if (!t.ok()) return t.error();
  const uint64_t before = (*t)->Changes();
  auto [limited, cancel] = support::WithDeadline(ctx, until);
  for (;;) {
    auto err = compositor_->DispatchUntil(limited, [&] { return (*t)->Changes() != before; });
    if (!err) break;
    if (auto own = ctx.Err()) {
      err = own;
    } else if (auto broken = compositor_->Broken()) {
      err = broken;
    } else {
      // The deadline, or a quiet spell longer than one call's bound: neither is a fault here.
      if (limited.Err()) err = std::nullopt;
      else continue;
    }
    cancel();
    return err;
  }
  cancel();
  return std::nullopt;
}

support::Result<app::windowInfo> WlrootsDesktop::ActiveWindow(const support::Context& ctx) {
  auto list = windows(ctx);
  if (!list.ok()) return list.error();
  for (const Window& w : *list) {
    if (!w.toplevel->activated) continue;
    if (w.pid < 1) return support::Error::New("active window PID is unavailable");
    return app::windowInfo{w.pid, linuxos::processName(w.pid), app::trimSpace(w.toplevel->title), w.bounds, true};
  }
  return support::Error::New("active window PID is unavailable");
}

support::Status WlrootsDesktop::WindowAction(const support::Context& ctx, int64_t pid, const std::string& action) {
  static const std::map<std::string, wayland::ToplevelAction> kActions{
      {"activate", wayland::ToplevelAction::kActivate}, {"minimize", wayland::ToplevelAction::kMinimize},
      {"maximize", wayland::ToplevelAction::kMaximize}, {"restore", wayland::ToplevelAction::kRestore},
      {"close", wayland::ToplevelAction::kClose}};
  auto wanted = kActions.find(action);
  if (wanted == kActions.end()) return support::Error::New("unsupported window action " + support::QuoteText(action));
  auto list = windows(ctx);
  if (!list.ok()) return list.error();
  const Window* target = nullptr;
  for (const Window& w : *list) {
    if (w.pid == pid && (target == nullptr || w.toplevel->order < target->toplevel->order)) target = &w;
  }
  if (target == nullptr) return support::Error::New("no window found for PID " + std::to_string(pid));
  auto t = toplevels(ctx);
  if (!t.ok()) return t.error();
  return (*t)->Act(ctx, *target->toplevel, wanted->second);
}

}  // namespace talvane::platform
