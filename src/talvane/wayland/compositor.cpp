// The compositor connection: globals bound as announced, outputs with their logical layout, bounded dispatch.
#include "talvane/wayland/compositor.h"

#include <poll.h>
#include <time.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/duration_text.h"
#include "support/subprocess.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace talvane::wayland {
namespace {

// The listener's data is the Compositor given in Connect. Each global goes to AddGlobal, both
// those the first round trip brings and any announced during a later dispatch.
void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  static_cast<Compositor*>(data)->AddGlobal(registry, name, interface, version);
}
// RemoveGlobal only looks among the outputs by global name. The removal of any other global leaves
// its binding as it is.
void onGlobalRemove(void* data, wl_registry*, uint32_t name) { static_cast<Compositor*>(data)->RemoveGlobal(name); }
const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

// The wl_output position only stands until xdg_output has given a logical one (hasLogical). The
// logical layout then wins whatever order the events come in: after a logical 1920,0, a repeated
// geometry at 0,0 leaves x at 1920. The transform is always taken.
void onOutputGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                      const char*, int32_t transform) {
  auto* o = static_cast<Output*>(data);
  if (!o->hasLogical) {
    o->x = x;
    o->y = y;
  }
  o->transform = transform;
}
// Only the mode flagged current sets the size, so the other modes the output advertises are
// ignored. The size is in buffer pixels, not logical ones.
void onOutputMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* o = static_cast<Output*>(data);
  o->modeWidth = width;
  o->modeHeight = height;
}
// Each event updates its field at once, so the batch-closing done events carry nothing this code
// needs.
void onOutputDone(void*, wl_output*) {}
void onOutputScale(void* data, wl_output*, int32_t factor) { static_cast<Output*>(data)->scale = factor; }
// A null name becomes empty, which Output documents as "the compositor names none".
void onOutputName(void* data, wl_output*, const char* name) { static_cast<Output*>(data)->name = name ? name : ""; }
void onOutputDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener{onOutputGeometry, onOutputMode,        onOutputDone,
                                         onOutputScale,    onOutputName,        onOutputDescription};

// Setting hasLogical here keeps any later wl_output geometry from moving the output off its
// logical position.
void onLogicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
  o->hasLogical = true;
}
// The logical size can differ from the mode size under scaling; for example a 3840x2160 mode at
// scale 2 is typically 1920x1080 here.
void onLogicalSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  auto* o = static_cast<Output*>(data);
  o->width = width;
  o->height = height;
  o->hasLogical = true;
}
void onXdgDone(void*, zxdg_output_v1*) {}
// The xdg name only fills a name wl_output left empty, so the wl_output name takes precedence
// whichever arrives first.
void onXdgName(void* data, zxdg_output_v1*, const char* name) {
  auto* o = static_cast<Output*>(data);
  if (o->name.empty() && name) o->name = name;
}
void onXdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener{onLogicalPosition, onLogicalSize, onXdgDone, onXdgName,
                                                 onXdgDescription};

// Binds at the lower of the offered and wanted versions. An older compositor is bound at what it
// offers, and a newer one is never bound above the version these listeners are written for. For
// example, screencopy offered 2 with 3 wanted binds version 2.
template <class T>
T* bindGlobal(wl_registry* registry, uint32_t name, const wl_interface* interface, uint32_t offered,
              uint32_t wanted) {
  return static_cast<T*>(wl_registry_bind(registry, name, interface, std::min(offered, wanted)));
}

// EPROTO means the compositor sent a protocol error, reported with its code and the interface it
// was raised on. Any other code is a system error and is reported through strerror.
support::Error connectionError(wl_display* display) {
  const int code = wl_display_get_error(display);
  if (code == EPROTO) {
    const wl_interface* interface = nullptr;
    uint32_t id = 0;
    const uint32_t protocolCode = wl_display_get_protocol_error(display, &interface, &id);
    return support::Error::New("the Wayland compositor ended the connection with a protocol error " +
                               std::to_string(protocolCode) + " on " + (interface ? interface->name : "an object"));
  }
  return support::Error::New(std::string("the Wayland connection broke: ") + std::strerror(code));
}

}  // namespace

// Milliseconds of CLOCK_MONOTONIC truncated to 32 bits, so the value wraps after 2^32 ms, about
// 49.7 days.
uint32_t eventTime() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

support::Result<std::unique_ptr<Compositor>> Compositor::Connect(const support::Context& ctx,
                                                                 const std::string& socket) {
  std::unique_ptr<Compositor> c(new Compositor());
  c->socket_ = socket;
  c->display_ = wl_display_connect(socket.c_str());
  if (c->display_ == nullptr) {
    return support::Error::New("cannot connect to Wayland display \"" + socket + "\": " + std::strerror(errno));
  }
  c->registry_ = wl_display_get_registry(c->display_);
  // The listener is added before any dispatch, so no global announced in the first round trip is
  // missed.
  wl_registry_add_listener(c->registry_, &kRegistryListener, c.get());
  // The first round trip brings the globals, the second the outputs' descriptions.
  if (auto err = c->Roundtrip(ctx)) return *err;
  // Outputs and the xdg output manager are bound during the first round trip; their geometry,
  // mode, name and logical events only answer those binds, so a second round trip is needed before
  // Outputs() is complete.
  if (auto err = c->Roundtrip(ctx)) return *err;
  return c;
}

// The toplevel manager is not destroyed here because BindToplevelManager hands ownership to the
// caller. Output proxies go first, then the managers, then the registry, and only then the flush
// and disconnect.
Compositor::~Compositor() {
  if (display_ == nullptr) return;
  for (auto& o : outputs_) {
    if (o->xdgOutput) zxdg_output_v1_destroy(o->xdgOutput);
    if (o->output) wl_output_destroy(o->output);
  }
  if (screencopy_) zwlr_screencopy_manager_v1_destroy(screencopy_);
  if (virtualPointers_) zwlr_virtual_pointer_manager_v1_destroy(virtualPointers_);
  if (virtualKeyboards_) zwp_virtual_keyboard_manager_v1_destroy(virtualKeyboards_);
  if (xdgOutputs_) zxdg_output_manager_v1_destroy(xdgOutputs_);
  if (shm_) wl_shm_destroy(shm_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  // Whatever is still queued (a release, a destroy) goes out before the socket closes.
  wl_display_flush(display_);
  wl_display_disconnect(display_);
}

void Compositor::AddGlobal(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  const std::string_view i(interface);
  if (i == wl_seat_interface.name && seat_ == nullptr) {
    // The seat is bound at version 1, which sends only capabilities. The name handler in the
    // listener is a no-op in any case.
    seat_ = bindGlobal<wl_seat>(registry, name, &wl_seat_interface, version, 1);
    // One static listener table serves every Compositor; `this` as data tells them apart.
    static const wl_seat_listener seatListener{
        [](void* data, wl_seat*, uint32_t caps) { static_cast<Compositor*>(data)->SetSeatCapabilities(caps); },
        [](void*, wl_seat*, const char*) {}};
    wl_seat_add_listener(seat_, &seatListener, this);
  } else if (i == wl_shm_interface.name && shm_ == nullptr) {
    shm_ = bindGlobal<wl_shm>(registry, name, &wl_shm_interface, version, 1);
  } else if (i == zxdg_output_manager_v1_interface.name && xdgOutputs_ == nullptr) {
    // The xdg output manager may be announced after some outputs, so the outputs already bound get
    // their xdg_output here. Outputs announced later get one in the wl_output branch.
    xdgOutputs_ = bindGlobal<zxdg_output_manager_v1>(registry, name, &zxdg_output_manager_v1_interface, version, 3);
    for (auto& o : outputs_) watchOutput(*o);
  } else if (i == zwp_virtual_keyboard_manager_v1_interface.name && virtualKeyboards_ == nullptr) {
    virtualKeyboards_ = bindGlobal<zwp_virtual_keyboard_manager_v1>(
        registry, name, &zwp_virtual_keyboard_manager_v1_interface, version, 1);
  } else if (i == zwlr_virtual_pointer_manager_v1_interface.name && virtualPointers_ == nullptr) {
    virtualPointers_ = bindGlobal<zwlr_virtual_pointer_manager_v1>(
        registry, name, &zwlr_virtual_pointer_manager_v1_interface, version, 2);
  } else if (i == zwlr_foreign_toplevel_manager_v1_interface.name && toplevelsName_ == 0) {
    // Not bound here, because binding starts the flow of toplevel events. Only the name and
    // version are kept so BindToplevelManager can make a fresh binding whenever a caller is ready
    // with its listener; 0 stands for not announced.
    toplevelsName_ = name;
    toplevelsVersion_ = std::min<uint32_t>(version, 3);
  } else if (i == zwlr_screencopy_manager_v1_interface.name && screencopy_ == nullptr) {
    screencopy_ = bindGlobal<zwlr_screencopy_manager_v1>(registry, name, &zwlr_screencopy_manager_v1_interface,
                                                         version, 3);
  } else if (i == wl_output_interface.name) {
    // Every output is bound, not just the first. Each Output sits in its own allocation, so the
    // address given to its listeners stays valid while outputs_ grows.
    auto o = std::make_unique<Output>();
    o->globalName = name;
    o->output = bindGlobal<wl_output>(registry, name, &wl_output_interface, version, 4);
    wl_output_add_listener(o->output, &kOutputListener, o.get());
    watchOutput(*o);
    outputs_.push_back(std::move(o));
  }
}

// Returns early with no manager yet or an xdg_output already made, so calling it more than once
// for the same output creates only one xdg_output.
void Compositor::watchOutput(Output& o) {
  if (xdgOutputs_ == nullptr || o.xdgOutput != nullptr) return;
  o.xdgOutput = zxdg_output_manager_v1_get_xdg_output(xdgOutputs_, o.output);
  zxdg_output_v1_add_listener(o.xdgOutput, &kXdgOutputListener, &o);
}

// Both proxies are destroyed before the Output is erased, so no listener can fire with a pointer
// to freed memory.
void Compositor::RemoveGlobal(uint32_t name) {
  auto it = std::find_if(outputs_.begin(), outputs_.end(), [name](const auto& o) { return o->globalName == name; });
  if (it == outputs_.end()) return;
  if ((*it)->xdgOutput) zxdg_output_v1_destroy((*it)->xdgOutput);
  wl_output_destroy((*it)->output);
  outputs_.erase(it);
}

// Each call creates a new proxy at the remembered version. The compositor then sends that binding
// the full toplevel list.
zwlr_foreign_toplevel_manager_v1* Compositor::BindToplevelManager() {
  if (toplevelsName_ == 0) return nullptr;
  return static_cast<zwlr_foreign_toplevel_manager_v1*>(
      wl_registry_bind(registry_, toplevelsName_, &zwlr_foreign_toplevel_manager_v1_interface, toplevelsVersion_));
}

// Only the four protocols named in the header constants are checked. Seat, shm and xdg output are
// not reported.
std::vector<std::string> Compositor::MissingProtocols() const {
  std::vector<std::string> missing;
  if (!virtualKeyboards_) missing.emplace_back(kVirtualKeyboardProtocol);
  if (!virtualPointers_) missing.emplace_back(kVirtualPointerProtocol);
  if (!screencopy_) missing.emplace_back(kScreencopyProtocol);
  if (toplevelsName_ == 0) missing.emplace_back(kForeignToplevelProtocol);
  return missing;
}

support::Status Compositor::Broken() const {
  if (wl_display_get_error(display_) != 0) return connectionError(display_);
  return std::nullopt;
}

// The condition is true at once, so this returns as soon as pending events are dispatched and the
// queue is fully written. It only waits while the socket is full (EAGAIN).
support::Status Compositor::Flush(const support::Context& ctx) {
  return DispatchUntil(ctx, [] { return true; });
}

// The sync callback's done event comes only after the compositor has handled every earlier
// request, so reaching it means their answers were dispatched too. The callback is destroyed on
// every path, the error path included.
support::Status Compositor::Roundtrip(const support::Context& ctx) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display_);
  // The data is the local `done` flag. Destroying the callback before returning keeps the listener
  // from writing to it afterwards.
  static const wl_callback_listener listener{[](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(callback, &listener, &done);
  auto err = DispatchUntil(ctx, [&] { return done; });
  wl_callback_destroy(callback);
  return err;
}

support::Status Compositor::DispatchUntil(const support::Context& ctx, const std::function<bool()>& done) {
  // Each call gets its own kCompositorTimeout from now, not one shared across calls.
  const auto limit = std::chrono::steady_clock::now() + kCompositorTimeout;
  // The context's deadline, when sooner, ends the poll on time (a deadline wakes no descriptor).
  const auto contextDeadline = ctx.Deadline();
  // The nearer of the two bounds wins. With a context deadline 2 s away the wait ends at 2 s
  // through the context's error; with one 10 s away it ends at 5 s with the timeout error.
  const auto deadline = contextDeadline && *contextDeadline < limit ? *contextDeadline : limit;
  // When the wake has a descriptor (Fd() >= 0) it is polled next to the display, so its readiness
  // ends the poll and ctx.Err() is checked on the next turn.
  support::CancelWake wake(ctx);
  const int fd = wl_display_get_fd(display_);
  for (;;) {
    if (auto err = Broken()) return err;
    // Events already read are dispatched before done() is asked, so the condition sees everything
    // that has arrived.
    if (wl_display_dispatch_pending(display_) < 0) return connectionError(display_);
    // Everything queued goes out before the wait ends, even when the condition already holds.
    bool flushed = wl_display_flush(display_) >= 0;
    // EAGAIN means the socket buffer is full; the rest is written once poll reports POLLOUT.
    if (!flushed && errno != EAGAIN) return connectionError(display_);
    // done() counts only once every queued request has gone out.
    if (flushed && done()) return std::nullopt;
    if (auto err = ctx.Err()) return err;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (auto err = ctx.Err()) return err;
      if (deadline != limit) continue;  // the context notices its deadline at the next check
      return support::Error::New("the Wayland compositor did not answer within " +
                                 support::DurationText(kCompositorTimeout));
    }
    if (wl_display_prepare_read(display_) != 0) continue;  // events arrived meanwhile: dispatch them first
    // POLLOUT is asked only while data is left unwritten. Otherwise a writable socket would wake
    // the poll at once every turn.
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (flushed ? 0 : POLLOUT)), 0}, {wake.Fd(), POLLIN, 0}};
    // Each poll lasts at most one second, so the deadline and the context are checked again at
    // least that often even without a wake descriptor. For example, 4300 ms left polls for 1000.
    const int n = ::poll(fds, wake.Fd() >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    // Events are read only when the display is readable or has an error or hangup, which
    // read_events then reports. Otherwise cancel_read must undo the prepare_read before the next
    // one.
    if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      if (wl_display_read_events(display_) < 0) return connectionError(display_);
    } else {
      wl_display_cancel_read(display_);
    }
  }
}

}  // namespace talvane::wayland
