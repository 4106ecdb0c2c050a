// Foreign toplevels: the handle listeners that keep the list, and actions that wait for the state that confirms them.
#include "talvane/wayland/toplevels.h"

#include <wayland-client.h>

#include <algorithm>

#include "support/duration_text.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace talvane::wayland {
namespace {

void onTitle(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
  static_cast<Toplevel*>(data)->pendingTitle = title ? title : "";
}
void onAppID(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appID) {
  static_cast<Toplevel*>(data)->pendingAppID = appID ? appID : "";
}
void onOutputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void onOutputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void onState(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
  auto* t = static_cast<Toplevel*>(data);
  t->sawState = true;
  t->pendingActivated = t->pendingMaximized = t->pendingMinimized = t->pendingFullscreen = false;
  const auto* s = static_cast<const uint32_t*>(states->data);
  for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
    switch (s[i]) {
      case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED: t->pendingActivated = true; break;
      case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MAXIMIZED: t->pendingMaximized = true; break;
      case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED: t->pendingMinimized = true; break;
      case ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_FULLSCREEN: t->pendingFullscreen = true; break;
      default: break;
    }
  }
}
void onDone(void* data, zwlr_foreign_toplevel_handle_v1*) {
  auto* t = static_cast<Toplevel*>(data);
  t->title = t->pendingTitle;
  t->appID = t->pendingAppID;
  if (t->sawState) {
    t->activated = t->pendingActivated;
    t->maximized = t->pendingMaximized;
    t->minimized = t->pendingMinimized;
    t->fullscreen = t->pendingFullscreen;
    t->sawState = false;
  }
  ++*t->changes;
}
void onClosed(void* data, zwlr_foreign_toplevel_handle_v1*) {
  auto* t = static_cast<Toplevel*>(data);
  t->closed = true;
  ++*t->changes;
}
void onParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
const zwlr_foreign_toplevel_handle_v1_listener kHandleListener{onTitle, onAppID, onOutputEnter, onOutputLeave,
                                                               onState, onDone,  onClosed,      onParent};

void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
  static_cast<Toplevels*>(data)->Announce(handle);
}
void onFinished(void*, zwlr_foreign_toplevel_manager_v1*) {}
const zwlr_foreign_toplevel_manager_v1_listener kManagerListener{onToplevel, onFinished};

const char* actionText(ToplevelAction action) {
  switch (action) {
    case ToplevelAction::kActivate: return "activate";
    case ToplevelAction::kMinimize: return "minimise";
    case ToplevelAction::kMaximize: return "maximise";
    case ToplevelAction::kRestore: return "restore";
    case ToplevelAction::kClose: return "close";
  }
  return "act on";
}

}  // namespace

support::Result<std::unique_ptr<Toplevels>> Toplevels::Create(const support::Context& ctx, Compositor& compositor) {
  std::unique_ptr<Toplevels> t(new Toplevels(compositor));
  t->manager_ = compositor.BindToplevelManager();
  if (t->manager_ == nullptr) {
    return support::Error::New(std::string("the Wayland compositor does not offer ") + kForeignToplevelProtocol);
  }
  zwlr_foreign_toplevel_manager_v1_add_listener(t->manager_, &kManagerListener, t.get());
  if (auto err = compositor.Roundtrip(ctx)) return *err;
  return t;
}

Toplevels::~Toplevels() {
  for (auto& t : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
  if (manager_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager_));
}

void Toplevels::Announce(zwlr_foreign_toplevel_handle_v1* handle) {
  auto t = std::make_unique<Toplevel>();
  t->handle = handle;
  t->order = announced_++;
  t->changes = &changes_;
  ++changes_;
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, t.get());
  toplevels_.push_back(std::move(t));
}

support::Result<std::vector<const Toplevel*>> Toplevels::List(const support::Context& ctx) {
  if (auto err = compositor_.Roundtrip(ctx)) return *err;
  // Closed handles are done with: the compositor sends nothing more for them.
  std::erase_if(toplevels_, [](const std::unique_ptr<Toplevel>& t) {
    if (!t->closed) return false;
    zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
    return true;
  });
  std::vector<const Toplevel*> out;
  for (const auto& t : toplevels_) out.push_back(t.get());
  return out;
}

support::Status Toplevels::Act(const support::Context& ctx, const Toplevel& toplevel, ToplevelAction action) {
  zwlr_foreign_toplevel_handle_v1* h = toplevel.handle;
  std::function<bool()> confirmed;
  switch (action) {
    case ToplevelAction::kActivate:
      zwlr_foreign_toplevel_handle_v1_activate(h, compositor_.Seat());
      confirmed = [&] { return toplevel.activated; };
      break;
    case ToplevelAction::kMinimize:
      zwlr_foreign_toplevel_handle_v1_set_minimized(h);
      confirmed = [&] { return toplevel.minimized; };
      break;
    case ToplevelAction::kMaximize:
      zwlr_foreign_toplevel_handle_v1_set_maximized(h);
      confirmed = [&] { return toplevel.maximized; };
      break;
    case ToplevelAction::kRestore:
      zwlr_foreign_toplevel_handle_v1_unset_minimized(h);
      zwlr_foreign_toplevel_handle_v1_unset_maximized(h);
      confirmed = [&] { return !toplevel.minimized && !toplevel.maximized; };
      break;
    case ToplevelAction::kClose:
      zwlr_foreign_toplevel_handle_v1_close(h);
      confirmed = [&] { return toplevel.closed; };
      break;
  }
  auto [limited, cancel] = support::WithTimeout(ctx, kToplevelActionLimit);
  auto err = compositor_.DispatchUntil(limited, confirmed);
  cancel();
  if (!err) return std::nullopt;
  if (auto own = ctx.Err()) return own;
  if (err->Is(support::ErrDeadlineExceeded())) {
    return support::Error::New(std::string("the compositor did not ") + actionText(action) + " the window within " +
                               support::DurationText(kToplevelActionLimit));
  }
  return err;
}

}  // namespace talvane::wayland
