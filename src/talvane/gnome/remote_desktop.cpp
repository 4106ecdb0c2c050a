// GNOME's input and screen streams: the RemoteDesktop and ScreenCast sessions, their monitor streams and input calls over sd-bus.
#include "talvane/gnome/remote_desktop.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>

#include "support/duration_text.h"
#include "support/subprocess.h"

namespace talvane::gnome {
namespace {

constexpr const char* kRemoteDesktopObject = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopInterface = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCastObject = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastInterface = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfigService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigObject = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct ErrorFree {
  void operator()(sd_bus_error* e) const { sd_bus_error_free(e); }
};

support::Error busError(const std::string& what, int negativeErrno) {
  return support::Error::New("GNOME remote desktop: " + what + ": " + std::strerror(-negativeErrno));
}

uint64_t callTimeoutMicros(const support::Context& ctx) {
  auto bound = std::chrono::duration_cast<std::chrono::microseconds>(kMutterTimeout);
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - support::Clock::now());
    bound = std::min(bound, std::max(left, std::chrono::microseconds(1)));
  }
  return static_cast<uint64_t>(bound.count());
}

// The reply of a method call, or the error that names the step.
support::Result<MessagePtr> callMethod(const support::Context& ctx, sd_bus* bus, const char* service,
                                       const std::string& path, const char* interface, const char* method,
                                       const char* types, va_list args) {
  if (auto err = ctx.Err()) return *err;
  sd_bus_message* raw = nullptr;
  if (int r = sd_bus_message_new_method_call(bus, &raw, service, path.c_str(), interface, method); r < 0) {
    return busError(method, r);
  }
  MessagePtr call(raw);
  if (types != nullptr && *types != '\0') {
    if (int r = sd_bus_message_appendv(call.get(), types, args); r < 0) return busError(method, r);
  }
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  std::unique_ptr<sd_bus_error, ErrorFree> errorGuard(&error);
  sd_bus_message* reply = nullptr;
  if (int r = sd_bus_call(bus, call.get(), callTimeoutMicros(ctx), &error, &reply); r < 0) {
    if (auto err = ctx.Err()) return *err;
    if (r == -ETIMEDOUT) {
      return support::Error::New(std::string("GNOME remote desktop: ") + method + ": Mutter did not answer within " +
                                 support::DurationText(kMutterTimeout));
    }
    if (sd_bus_error_is_set(&error)) {
      return support::Error::New(std::string("GNOME remote desktop: ") + method + ": " + error.name + ": " +
                                 (error.message ? error.message : ""));
    }
    return busError(method, r);
  }
  return MessagePtr(reply);
}

support::Result<MessagePtr> callWith(const support::Context& ctx, sd_bus* bus, const char* service,
                                     const std::string& path, const char* interface, const char* method,
                                     const char* types, ...) {
  va_list args;
  va_start(args, types);
  auto reply = callMethod(ctx, bus, service, path, interface, method, types, args);
  va_end(args);
  return reply;
}

support::Result<std::string> readObjectPath(sd_bus_message* m, const char* what) {
  const char* path = nullptr;
  if (int r = sd_bus_message_read(m, "o", &path); r < 0 || path == nullptr) {
    return busError(std::string(what) + ": reply", r < 0 ? r : -EBADMSG);
  }
  return std::string(path);
}

// The connectors of the monitors in use, from DisplayConfig's logical monitors, in its order.
support::Result<std::vector<std::string>> monitorConnectors(const support::Context& ctx, sd_bus* bus) {
  auto reply = callWith(ctx, bus, kDisplayConfigService, kDisplayConfigObject, "org.gnome.Mutter.DisplayConfig",
                        "GetCurrentState", "");
  if (!reply.ok()) return reply.error();
  sd_bus_message* m = reply->get();
  uint32_t serial = 0;
  std::vector<std::string> connectors;
  const auto bad = [] { return support::Error::New("GNOME remote desktop: GetCurrentState: unexpected reply"); };
  if (sd_bus_message_read(m, "u", &serial) < 0) return bad();
  if (sd_bus_message_skip(m, "a((ssss)a(siiddada{sv})a{sv})") < 0) return bad();
  if (sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})") < 0) return bad();
  while (sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}") > 0) {
    if (sd_bus_message_skip(m, "iidub") < 0) return bad();
    if (sd_bus_message_enter_container(m, 'a', "(ssss)") < 0) return bad();
    while (sd_bus_message_enter_container(m, 'r', "ssss") > 0) {
      const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serialText = nullptr;
      if (sd_bus_message_read(m, "ssss", &connector, &vendor, &product, &serialText) < 0) return bad();
      if (connector != nullptr) connectors.emplace_back(connector);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    if (sd_bus_message_skip(m, "a{sv}") < 0) return bad();
    sd_bus_message_exit_container(m);
  }
  return connectors;
}

// Reads "position" and "size" of a stream's Parameters (a{sv}) into `stream`.
void readStreamParameters(sd_bus_message* m, MonitorStream& stream) {
  if (sd_bus_message_enter_container(m, 'v', "a{sv}") < 0) return;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0 || key == nullptr) break;
    const bool position = std::strcmp(key, "position") == 0, size = std::strcmp(key, "size") == 0;
    int32_t a = 0, b = 0;
    if ((position || size) && sd_bus_message_read(m, "v", "(ii)", &a, &b) >= 0) {
      if (position) {
        stream.x = a;
        stream.y = b;
      } else {
        stream.width = a;
        stream.height = b;
      }
    } else if (sd_bus_message_skip(m, "v") < 0) {
      break;
    }
    sd_bus_message_exit_container(m);
  }
}

int onClosed(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<RemoteDesktopSession*>(userdata)->OnClosed();
  return 0;
}

int onStreamAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
  uint32_t node = 0;
  const char* path = sd_bus_message_get_path(m);
  if (path != nullptr && sd_bus_message_read(m, "u", &node) >= 0) {
    static_cast<RemoteDesktopSession*>(userdata)->OnStreamAdded(path, node);
  }
  return 0;
}

}  // namespace

bool remoteDesktopAvailable() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply = nullptr;
  int has = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         &error, &reply, "s", kRemoteDesktopService) >= 0) {
    if (sd_bus_message_read(reply, "b", &has) < 0) has = 0;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return has != 0;
}

support::Result<std::unique_ptr<RemoteDesktopSession>> RemoteDesktopSession::Open(const support::Context& ctx) {
  std::unique_ptr<RemoteDesktopSession> s(new RemoteDesktopSession());
  if (auto err = s->open(ctx)) return *err;
  return s;
}

support::Status RemoteDesktopSession::open(const support::Context& ctx) {
  if (int r = sd_bus_open_user(&bus_); r < 0) {
    bus_ = nullptr;
    return busError("cannot connect to the session bus", r);
  }
  auto created = callWith(ctx, bus_, kRemoteDesktopService, kRemoteDesktopObject, kRemoteDesktopInterface,
                          "CreateSession", "");
  if (!created.ok()) return created.error();
  auto sessionPath = readObjectPath(created->get(), "CreateSession");
  if (!sessionPath.ok()) return sessionPath.error();
  sessionPath_ = *sessionPath;

  // Subscribed before Start, so neither a close nor a stream's node can slip past.
  const std::string closedRule = "type='signal',interface='" + std::string(kRemoteDesktopSessionInterface) +
                                 "',member='Closed',path='" + sessionPath_ + "'";
  if (int r = sd_bus_add_match(bus_, nullptr, closedRule.c_str(), onClosed, this); r < 0) {
    return busError("subscribe to Closed", r);
  }
  const std::string addedRule = "type='signal',interface='" + std::string(kScreenCastStreamInterface) +
                                "',member='PipeWireStreamAdded'";
  if (int r = sd_bus_add_match(bus_, nullptr, addedRule.c_str(), onStreamAdded, this); r < 0) {
    return busError("subscribe to PipeWireStreamAdded", r);
  }

  auto idReply = callWith(ctx, bus_, kRemoteDesktopService, sessionPath_, kPropertiesInterface, "Get", "ss",
                          kRemoteDesktopSessionInterface, "SessionId");
  if (!idReply.ok()) return idReply.error();
  const char* sessionID = nullptr;
  if (int r = sd_bus_message_read(idReply->get(), "v", "s", &sessionID); r < 0 || sessionID == nullptr) {
    return busError("SessionId", r < 0 ? r : -EBADMSG);
  }
  auto cast = callWith(ctx, bus_, kScreenCastService, kScreenCastObject, kScreenCastInterface, "CreateSession",
                       "a{sv}", 1, "remote-desktop-session-id", "s", sessionID);
  if (!cast.ok()) return cast.error();
  auto castPath = readObjectPath(cast->get(), "CreateSession (screen cast)");
  if (!castPath.ok()) return castPath.error();
  screenCastPath_ = *castPath;

  auto connectors = monitorConnectors(ctx, bus_);
  if (!connectors.ok()) return connectors.error();
  if (connectors->empty()) return support::Error::New("GNOME remote desktop: Mutter reports no monitor in use");
  for (const std::string& connector : *connectors) {
    // The cursor is drawn into the frames, as a screenshot of the desktop shows it (cursor-mode 1).
    auto stream = callWith(ctx, bus_, kScreenCastService, screenCastPath_, kScreenCastSessionInterface,
                           "RecordMonitor", "sa{sv}", connector.c_str(), 1, "cursor-mode", "u", 1u);
    if (!stream.ok()) return stream.error();
    auto path = readObjectPath(stream->get(), "RecordMonitor");
    if (!path.ok()) return path.error();
    streams_.push_back({connector, *path});
  }
  if (auto err = call(ctx, kRemoteDesktopService, sessionPath_, kRemoteDesktopSessionInterface, "Start", "")) {
    return err;
  }
  started_ = true;
  for (MonitorStream& stream : streams_) {
    auto params = callWith(ctx, bus_, kScreenCastService, stream.objectPath, kPropertiesInterface, "Get", "ss",
                           kScreenCastStreamInterface, "Parameters");
    if (!params.ok()) return params.error();
    readStreamParameters(params->get(), stream);
    if (stream.width <= 0 || stream.height <= 0) {
      return support::Error::New("GNOME remote desktop: the stream of monitor " + stream.connector +
                                 " has no size");
    }
  }
  return std::nullopt;
}

RemoteDesktopSession::~RemoteDesktopSession() {
  if (bus_ == nullptr) return;
  if (started_ && !broken_) {
    // Bounded and without a context: clean-up runs also when the caller's context has ended.
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_, &call, kRemoteDesktopService, sessionPath_.c_str(),
                                       kRemoteDesktopSessionInterface, "Stop") >= 0) {
      (void)sd_bus_call(bus_, call, 1000000u, &error, nullptr);
    }
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
  }
  sd_bus_flush_close_unref(bus_);
}

support::Status RemoteDesktopSession::Broken() const {
  if (broken_) return *broken_;
  return std::nullopt;
}

void RemoteDesktopSession::OnClosed() {
  if (!broken_) broken_ = support::Error::New("GNOME remote desktop: Mutter closed the session");
}

void RemoteDesktopSession::OnStreamAdded(const std::string& streamPath, uint32_t node) {
  for (MonitorStream& s : streams_) {
    if (s.objectPath == streamPath) s.pipewireNode = node;
  }
}

void RemoteDesktopSession::ProcessPending() {
  if (bus_ == nullptr) return;
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      if (!broken_) broken_ = busError("session bus", r);
      return;
    }
    if (r == 0) return;
  }
}

support::Status RemoteDesktopSession::call(const support::Context& ctx, const char* service, const std::string& path,
                                           const char* interface, const char* method, const char* types, ...) {
  ProcessPending();
  if (broken_) return *broken_;
  va_list args;
  va_start(args, types);
  auto reply = callMethod(ctx, bus_, service, path, interface, method, types, args);
  va_end(args);
  if (!reply.ok()) {
    // A session object that is gone will not come back.
    if (reply.error().Message().find("UnknownObject") != std::string::npos ||
        reply.error().Message().find("UnknownMethod") != std::string::npos) {
      broken_ = reply.error();
    }
    return reply.error();
  }
  return std::nullopt;
}

support::Status RemoteDesktopSession::MoveTo(const support::Context& ctx, double x, double y) {
  for (const MonitorStream& s : streams_) {
    if (x >= s.x && y >= s.y && x < s.x + s.width && y < s.y + s.height) {
      return call(ctx, kRemoteDesktopService, sessionPath_, kRemoteDesktopSessionInterface,
                  "NotifyPointerMotionAbsolute", "sdd", s.objectPath.c_str(), x - s.x, y - s.y);
    }
  }
  char text[64];
  std::snprintf(text, sizeof text, "point %g,%g is outside every monitor", x, y);
  return support::Error::New(text);
}

support::Status RemoteDesktopSession::Button(const support::Context& ctx, int32_t button, bool down) {
  return call(ctx, kRemoteDesktopService, sessionPath_, kRemoteDesktopSessionInterface, "NotifyPointerButton", "ib",
              button, static_cast<int>(down));
}

support::Status RemoteDesktopSession::AxisDiscrete(const support::Context& ctx, uint32_t axis, int32_t steps) {
  return call(ctx, kRemoteDesktopService, sessionPath_, kRemoteDesktopSessionInterface, "NotifyPointerAxisDiscrete",
              "ui", axis, steps);
}

support::Status RemoteDesktopSession::Keysym(const support::Context& ctx, uint32_t keysym, bool down) {
  return call(ctx, kRemoteDesktopService, sessionPath_, kRemoteDesktopSessionInterface, "NotifyKeyboardKeysym", "ub",
              keysym, static_cast<int>(down));
}

support::Status RemoteDesktopSession::Keycode(const support::Context& ctx, uint32_t keycode, bool down) {
  return call(ctx, kRemoteDesktopService, sessionPath_, kRemoteDesktopSessionInterface, "NotifyKeyboardKeycode",
              "ub", keycode, static_cast<int>(down));
}

support::Result<bool> RemoteDesktopSession::CapsLock(const support::Context& ctx) {
  ProcessPending();
  if (broken_) return *broken_;
  auto reply = callWith(ctx, bus_, kRemoteDesktopService, sessionPath_, kPropertiesInterface, "Get", "ss",
                        kRemoteDesktopSessionInterface, "CapsLockState");
  if (!reply.ok()) return reply.error();
  int on = 0;
  if (int r = sd_bus_message_read(reply->get(), "v", "b", &on); r < 0) return busError("CapsLockState", r);
  return on != 0;
}

support::Status RemoteDesktopSession::WaitForPipeWireNodes(const support::Context& ctx) {
  const auto deadline = support::Clock::now() + kMutterTimeout;
  support::CancelWake cancelled(ctx);
  for (;;) {
    ProcessPending();
    if (broken_) return *broken_;
    if (std::all_of(streams_.begin(), streams_.end(), [](const MonitorStream& s) { return s.pipewireNode != 0; })) {
      return std::nullopt;
    }
    if (auto err = ctx.Err()) return *err;
    const auto now = support::Clock::now();
    if (now >= deadline) {
      return support::Error::New("GNOME remote desktop: Mutter announced no PipeWire stream within " +
                                 support::DurationText(kMutterTimeout));
    }
    auto until = deadline;
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    const int waitMs = static_cast<int>(
        std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1, 1, 1000));
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(std::max(sd_bus_get_events(bus_), 0)), 0},
                     {cancelled.Fd(), POLLIN, 0}};
    if (::poll(fds, cancelled.Fd() >= 0 ? 2 : 1, waitMs) < 0 && errno != EINTR) {
      return support::Error::New(std::string("GNOME remote desktop: wait: ") + std::strerror(errno));
    }
  }
}

}  // namespace talvane::gnome
