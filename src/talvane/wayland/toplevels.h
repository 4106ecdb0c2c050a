// The compositor's windows through wlr-foreign-toplevel-management: titles, app IDs, states, and actions confirmed by the state they bring.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/wayland/compositor.h"

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace talvane::wayland {

// One toplevel as its last "done" event described it.
struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  uint64_t order = 0;  // announcement order
  std::string title, appID;
  bool activated = false, maximized = false, minimized = false, fullscreen = false;
  bool closed = false;
  // What the events since the last "done" said; applied at "done".
  std::string pendingTitle, pendingAppID;
  bool pendingActivated = false, pendingMaximized = false, pendingMinimized = false, pendingFullscreen = false;
  bool sawState = false;
  uint64_t* changes = nullptr;  // the list's count of changes, bumped at "done" and "closed"
};

// What a window action asks for.
enum class ToplevelAction { kActivate, kMinimize, kMaximize, kRestore, kClose };

// The list, kept up to date by the compositor's events while the connection lives. Not
// thread-safe: callers hold the action lock.
class Toplevels {
 public:
  // Binds the manager and waits for the list. Errors: the compositor lacks the protocol, the
  // round trip's.
  static support::Result<std::unique_ptr<Toplevels>> Create(const support::Context& ctx, Compositor& compositor);
  ~Toplevels();
  Toplevels(const Toplevels&) = delete;
  Toplevels& operator=(const Toplevels&) = delete;

  // Brings the list up to date (one round trip) and returns the open toplevels in announcement order.
  support::Result<std::vector<const Toplevel*>> List(const support::Context& ctx);

  // Asks for `action` on `toplevel` and waits until its state confirms it: activated; minimised;
  // maximised; neither minimised nor maximised; closed. Errors: "the compositor did not <do it>
  // within <d>" when no confirming state came, the waits' own errors.
  support::Status Act(const support::Context& ctx, const Toplevel& toplevel, ToplevelAction action);

  // Called from the listeners.
  void Announce(zwlr_foreign_toplevel_handle_v1* handle);

  // How many times the list changed so far: a toplevel announced, described anew or closed.
  // Grows only while the compositor's events are dispatched.
  uint64_t Changes() const { return changes_; }

 private:
  explicit Toplevels(Compositor& compositor) : compositor_(compositor) {}
  Compositor& compositor_;
  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  std::vector<std::unique_ptr<Toplevel>> toplevels_;
  uint64_t announced_ = 0;
  uint64_t changes_ = 0;
};

// How long an action waits for the compositor to confirm it.
inline constexpr std::chrono::seconds kToplevelActionLimit{2};

}  // namespace talvane::wayland
