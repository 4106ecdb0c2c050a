// robotBackend's operations: the call guard on every desktop operation, the platform reports.
#include "talvane/platform/robot_backend.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/environment.h"
#include "talvane/app/capture_image.h"
#include "talvane/image/image.h"
#include "talvane/linux/clipboard.h"
#include "talvane/linux/process_launch.h"
#include "talvane/linux/process_listing.h"
#include "talvane/platform/capture.h"
#include "talvane/platform/clipboard_write.h"
#include "talvane/platform/desktop_watches.h"
#include "talvane/platform/mutter_desktop.h"
#include "talvane/platform/platform_report.h"
#include "talvane/platform/window_listing.h"
#include "talvane/platform/wlroots_desktop.h"
#include "talvane/wayland/compositor.h"
#include "talvane/x11/cursor.h"
#include "talvane/x11/held_input.h"
#include "talvane/x11/input_events.h"
#include "talvane/x11/display.h"
#include "talvane/x11/screen_source.h"
#include "talvane/x11/typing.h"
#include "talvane/x11/window_control.h"

namespace talvane::platform {
namespace {

// A pixel of the portal's picture, as "#rrggbb".
support::Result<std::string> portalPixel(RectCapture& capture, int64_t x, int64_t y) {
  auto picture = capture.PortalPicture();
  if (!picture.ok()) return picture.error();
  const image::RgbaImage& p = **picture;
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) {
    return support::Error::New("pixel " + std::to_string(x) + "," + std::to_string(y) + " is outside the screen (" +
                               std::to_string(p.width) + "x" + std::to_string(p.height) + ")");
  }
  const uint8_t* px = p.pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)) * 4;
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", px[0], px[1], px[2]);
  return std::string(text);
}

// Whether the X server is Xwayland; false when there is none to ask.
bool onXWayland(x11::ScreenSource& screen) {
  auto xwayland = screen.XWayland();
  return xwayland.ok() && *xwayland;
}

// A desktop operation that this build cannot perform: the call guard runs first, so an ended
// context still reports its own error, and the failure names the action.
template <class R>
R notAvailable(const support::Context& ctx, std::string_view action) {
  return app::recoverDesktopPanic<R>(ctx, action, [action]() -> R {
    return R(support::Error::New(std::string(action) + " is not available in this build"));
  });
}

}  // namespace

support::Result<app::windowInfo> robotBackend::ActiveWindow(const support::Context& ctx) {
  return app::recoverDesktopPanic<support::Result<app::windowInfo>>(ctx, "read active window",
                                                                     [&]() -> support::Result<app::windowInfo> {
    if (auto* w = wlroots(ctx)) return w->ActiveWindow(ctx);
    if (auto* m = mutter(ctx)) return m->ActiveWindow(ctx);
    return readActiveWindow();
  });
}

support::Result<std::vector<app::captureFrame>> robotBackend::Capture(const support::Context& ctx,
                                                                      const app::captureRequest& request) {
  return app::recoverDesktopPanic<support::Result<std::vector<app::captureFrame>>>(ctx, "capture screen", [&] {
    if (auto* w = wlroots(ctx); w != nullptr && w->MissingProtocols().end() ==
                                                   std::find(w->MissingProtocols().begin(), w->MissingProtocols().end(),
                                                             wayland::kScreencopyProtocol)) {
      return captureFrames(request, {
                                        .displays = [&] { return Displays(ctx); },
                                        .activeWindow = [&] { return ActiveWindow(ctx); },
                                        .rect = [&](const app::rect& area, int64_t) { return w->CaptureRect(ctx, area); },
                                    });
    }
    if (auto* m = mutter(ctx); m != nullptr && m->StreamCapture(ctx)) {
      // The screen cast streams, once their first frames have come; else the portal below.
      return captureFrames(request, {
                                        .displays = [&] { return Displays(ctx); },
                                        .activeWindow = [&] { return ActiveWindow(ctx); },
                                        .rect = [&](const app::rect& area, int64_t) { return m->CaptureRect(ctx, area); },
                                    });
    }
    RectCapture rect(ctx, *screen_);
    return captureFrames(request, {
                                      .displays = [&] { return displays(ctx, rect); },
                                      .activeWindow = [&] { return ActiveWindow(ctx); },
                                      .rect = [&](const app::rect& area, int64_t id) { return rect(area, id); },
                                      .rows = [&](const app::rect& area) { return rect.Rows(area); },
                                  });
  });
}

support::Status robotBackend::Click(const support::Context& ctx, const std::string& button, int64_t count) {
  return app::recoverDesktopPanic<support::Status>(ctx, "click mouse",
                                                   [&]() -> support::Status {
    if (auto* w = wlroots(ctx)) return w->Click(ctx, button, count);
    if (auto* m = mutter(ctx)) return m->Click(ctx, button, count);
    return x11::clickButton(button, count);
  });
}

support::Result<std::string> robotBackend::ClipboardRead(const support::Context& ctx) {
  return app::recoverDesktopPanic<support::Result<std::string>>(ctx, "read clipboard",
                                                                [&]() -> support::Result<std::string> {
    if (wlroots(ctx) != nullptr || mutter(ctx) != nullptr) {
      const auto& helper = linuxos::processWaylandClipboardHelper();
      if (!helper) return support::Error::New(std::string(linuxos::kNoWaylandClipboardHelperText));
      return linuxos::readClipboard(ctx, helper);
    }
    return linuxos::readClipboard(ctx, linuxos::processClipboardHelper());
  });
}

support::Status robotBackend::ClipboardWrite(const support::Context& ctx, const std::string& text) {
  return app::recoverDesktopPanic<support::Status>(ctx, "write clipboard",
                                                   [&] { return writeClipboardText(ctx, text); });
}

support::Result<app::point> robotBackend::Cursor(const support::Context& ctx) {
  return app::recoverDesktopPanic<support::Result<app::point>>(ctx, "read cursor",
                                                               [&]() -> support::Result<app::point> {
    if (auto* w = wlroots(ctx)) return w->Cursor();
    if (auto* m = mutter(ctx)) return m->Cursor();
    return x11::pointerPosition();
  });
}

support::Json::Object robotBackend::Diagnostics(const support::Context& ctx) {
  support::Json::Array limitations, guidance, helpers, missing;
  const bool xwayland = onXWayland(*screen_);
  WlrootsDesktop* wl = wlroots(ctx);
  MutterDesktop* gnome = mutter(ctx);
  for (auto& s : platformLimitations()) {
    // On a wlroots compositor or GNOME input is not blocked: the sentence saying so is not true here.
    if ((wl != nullptr || gnome != nullptr) && s == kNativeWaylandLimitation) continue;
    limitations.emplace_back(std::move(s));
  }
  if (xwayland && wl == nullptr && gnome == nullptr) limitations.emplace_back(kXWaylandLimitation);
  if (gnome != nullptr) {
    for (auto& s : mutterLimitations(gnome->StreamCapture(ctx))) limitations.emplace_back(std::move(s));
  }
  if (wl != nullptr) {
    for (auto& s : wlrootsLimitations(wl->MissingProtocols())) limitations.emplace_back(std::move(s));
    for (auto& p : wl->MissingProtocols()) missing.emplace_back(std::move(p));
  }
  for (auto& s : permissionGuidance()) guidance.emplace_back(std::move(s));
  for (auto& s : availableCommands(wl != nullptr || gnome != nullptr ? std::vector<std::string>{"wl-copy", "wl-paste"}
                                                 : std::vector<std::string>{"xclip", "xsel"})) {
    helpers.emplace_back(std::move(s));
  }
  support::Json::Object report{
      {"backend", Name()},
      {"backend_version", kBackendVersion},
      {"os", "linux"},
      {"arch", buildArch()},
      {"display", support::environmentValue("DISPLAY")},
      {"wayland_display", support::environmentValue("WAYLAND_DISPLAY")},
      {"session_type", support::environmentValue("XDG_SESSION_TYPE")},
      {"xwayland", xwayland},
      {"session_backend", sessionBackendName(wl != nullptr, gnome != nullptr, xwayland)},
      {"limitations", std::move(limitations)},
      {"permission_guidance", std::move(guidance)},
      {"permissions", wl != nullptr || gnome != nullptr ? permissionStatus(ctx, false) : platformPermissionStatus(false)},
  };
  if (wl != nullptr) report["missing_protocols"] = std::move(missing);
  auto displays = Displays(ctx);
  if (displays.ok()) {
    support::Json::Array list;
    for (const auto& d : *displays) list.push_back(support::ToJson(d));
    report["displays"] = std::move(list);
  } else {
    report["display_error"] = displays.error().Message();
  }
  report["clipboard_helpers"] = std::move(helpers);
  return report;
}

support::Result<std::vector<app::displayInfo>> robotBackend::Displays(const support::Context& ctx) {
  RectCapture capture(ctx, *screen_);
  return displays(ctx, capture);
}

support::Result<std::vector<app::displayInfo>> robotBackend::displays(const support::Context& ctx,
                                                                      RectCapture& capture) {
  using DisplayList = support::Result<std::vector<app::displayInfo>>;
  return app::recoverDesktopPanic<DisplayList>(ctx, "list displays", [&]() -> DisplayList {
    if (auto* w = wlroots(ctx)) return w->Displays(Name());
    if (auto* m = mutter(ctx)) return m->Displays(ctx, Name());
    auto layout = screen_->Layout();
    if (layout.ok()) return x11::displaysFromLayout(*layout, Name());
    if (!layout.error().Is(x11::ErrDisplayUnavailable)) {
      return support::Error::Wrapping("no desktop displays were detected", layout.error());
    }
    // A Wayland session without X: the portal's picture is the one display there is.
    if (waylandWithoutX()) {
      auto picture = capture.PortalPicture();
      if (!picture.ok()) {
        return support::Error::Wrapping("no desktop displays were detected: no X display, and the desktop portal: " +
                                            picture.error().Message(),
                                        picture.error());
      }
      return std::vector<app::displayInfo>{
          {0, true, {0, 0, (*picture)->width, (*picture)->height}, 1.0, Name()}};
    }
    const std::string& cause = layout.error().Message();
    return support::Error::Wrapping(
        "no desktop displays were detected: " + (cause.starts_with("no X display") ? cause : "no X display: " + cause),
        layout.error());
  });
}

support::Status robotBackend::KeyPress(const support::Context& ctx, const std::string& key,
                                       const std::vector<std::string>& modifiers) {
  return app::recoverDesktopPanic<support::Status>(ctx, "press key", [&]() -> support::Status {
    if (auto* w = wlroots(ctx)) return w->KeyPress(ctx, key, modifiers);
    if (auto* m = mutter(ctx)) return m->KeyPress(ctx, key, modifiers);
    return x11::tapKey(ctx, key, modifiers);

  });
}

support::Status robotBackend::KeyToggle(const support::Context& ctx, const std::string& key,
                                        const std::vector<std::string>& modifiers, bool down) {
  return app::recoverDesktopPanic<support::Status>(ctx, "toggle key",
                                                   [&]() -> support::Status {
    if (auto* w = wlroots(ctx)) return w->KeyToggle(ctx, key, modifiers, down);
    if (auto* m = mutter(ctx)) return m->KeyToggle(ctx, key, modifiers, down);
    return x11::toggleKey(key, modifiers, down);
  });
}

support::Result<app::launchResult> robotBackend::Launch(const support::Context& ctx,
                                                        const app::launchRequest& request) {
  // Launching checks the context only; it has no fault guard.
  if (auto err = ctx.Err()) return *err;
  return linuxos::launchProgram(request);
}

support::Status robotBackend::MouseButton(const support::Context& ctx, const std::string& button, bool down) {
  return app::recoverDesktopPanic<support::Status>(ctx, "toggle mouse button",
                                                   [&]() -> support::Status {
    if (auto* w = wlroots(ctx)) return w->MouseButton(ctx, button, down);
    if (auto* m = mutter(ctx)) return m->MouseButton(ctx, button, down);
    return x11::toggleButton(button, down);
  });
}

support::Status robotBackend::Move(const support::Context& ctx, int64_t x, int64_t y) {
  return app::recoverDesktopPanic<support::Status>(ctx, "move mouse", [&]() -> support::Status {
    if (auto* w = wlroots(ctx)) return w->Move(ctx, x, y);
    if (auto* m = mutter(ctx)) return m->Move(ctx, x, y);
    return x11::warpPointer(x, y);
  });
}

std::string robotBackend::Name() const { return kBackendName; }

support::Status robotBackend::ReleaseHeldInput(const support::Context& ctx) {
  // Both sides: what X holds, and what the virtual devices of a kept compositor session hold.
  support::Status first = x11::releaseHeldInput();
  if (wlroots_) {
    auto err = wlroots_->ReleaseHeldInput(ctx.Err() ? support::Context::Background() : ctx);
    if (!first) first = err;
  }
  if (mutter_) {
    // The end of a plugin session ends the RemoteDesktop session too.
    auto err = mutter_->EndSession(ctx.Err() ? support::Context::Background() : ctx);
    if (!first) first = err;
  }
  return first;
}

support::Status robotBackend::writeClipboardText(const support::Context& ctx, const std::string& text) {
  if (wlroots(ctx) != nullptr || mutter(ctx) != nullptr) {
    const auto& helper = linuxos::processWaylandClipboardHelper();
    if (!helper) return support::Error::New(std::string(linuxos::kNoWaylandClipboardHelperText));
    return linuxos::writeClipboard(ctx, helper, text);
  }
  return writeClipboardConfirmed(ctx, linuxos::processClipboardHelper(), text);
}

std::string robotBackend::CursorSource(const support::Context& ctx) {
  return wlroots(ctx) != nullptr || mutter(ctx) != nullptr ? "last_set" : "";
}

WlrootsDesktop* robotBackend::wlroots(const support::Context& ctx) {
  const std::string socket = support::environmentValue("WAYLAND_DISPLAY");
  if (socket.empty()) return nullptr;
  // X first where DISPLAY reaches a server of its own: its input and windows are the desktop's.
  if (!support::environmentValue("DISPLAY").empty() && support::environmentValue("XDG_SESSION_TYPE") != "wayland") {
    auto xwayland = screen_->XWayland();
    if (xwayland.ok() && !*xwayland) return nullptr;
  }
  if (wlroots_ && wlroots_->Serves(socket)) return wlroots_.get();
  // A compositor already found to be GNOME's is not probed again at every call.
  if (mutter_ && mutter_->Serves(socket)) return nullptr;
  wlroots_.reset();
  wlroots_ = WlrootsDesktop::Open(ctx, socket);
  return wlroots_.get();
}

MutterDesktop* robotBackend::mutter(const support::Context& ctx) {
  const std::string socket = support::environmentValue("WAYLAND_DISPLAY");
  if (socket.empty() || wlroots(ctx) != nullptr) return nullptr;
  if (!support::environmentValue("DISPLAY").empty() && support::environmentValue("XDG_SESSION_TYPE") != "wayland") {
    auto xwayland = screen_->XWayland();
    if (xwayland.ok() && !*xwayland) return nullptr;
  }
  if (mutter_ && mutter_->Serves(socket)) return mutter_.get();
  mutter_ = MutterDesktop::Open(socket);
  return mutter_.get();
}

void robotBackend::Prepare(const support::Context& ctx, int64_t maxScreenshotPixels) {
  if (prepared_.load()) return;
  (void)app::recoverDesktopPanic<support::Status>(ctx, "prepare capture", [&]() -> support::Status {
    RectCapture rect(ctx, *screen_);
    auto source = rect.Source();
    if (!source.ok()) return source.error();
    if (*source != PixelSource::kX) return std::nullopt;  // the portal would ask the user
    auto displays = this->displays(ctx, rect);
    if (!displays.ok()) return displays.error();
    for (const app::displayInfo& d : *displays) {
      if (!d.Main) continue;
      int64_t pixels = 0;
      if (__builtin_mul_overflow(d.Bounds.Width, d.Bounds.Height, &pixels) || pixels > maxScreenshotPixels) {
        return std::nullopt;  // such a screenshot is refused anyway
      }
      auto image = rect(d.Bounds, d.ID);
      if (!image.ok()) return image.error();
      // The file is never written: the encode is for the encoder's buffers and pages.
      (void)image::EncodeImage(*image, image::ImageFormat::kPNG, 0);
      app::keepImageBuffer(std::move(*image));
      prepared_.store(true);
    }
    return std::nullopt;
  });
}

support::Status robotBackend::PasteText(const support::Context& ctx, const std::string& text) {
  return app::recoverDesktopPanic<support::Status>(ctx, "paste text", [&]() -> support::Status {
    // Control+V only once the clipboard serves the text.
    if (auto err = writeClipboardText(ctx, text)) return err;
    if (auto* w = wlroots(ctx)) return w->KeyPress(ctx, "v", {"control"});
    if (auto* m = mutter(ctx)) return m->KeyPress(ctx, "v", {"control"});
    return x11::tapKey(ctx, "v", {"control"});
  });
}

support::Result<support::Json::Object> robotBackend::Permissions(const support::Context& ctx, bool request) {
  // Nothing can be requested from this platform; the status only describes the session.
  if (auto err = ctx.Err()) return *err;
  return permissionStatus(ctx, request);
}

support::Json::Object robotBackend::permissionStatus(const support::Context& ctx, bool request) {
  support::Json::Object status = platformPermissionStatus(request);
  const bool xwayland = onXWayland(*screen_);
  status["xwayland"] = xwayland;
  if (WlrootsDesktop* wl = wlroots(ctx)) {
    // Input reaches native Wayland windows here, through the compositor's own protocols.
    const auto missing = wl->MissingProtocols();
    const bool input = std::find(missing.begin(), missing.end(), wayland::kVirtualKeyboardProtocol) == missing.end() &&
                       std::find(missing.begin(), missing.end(), wayland::kVirtualPointerProtocol) == missing.end();
    status["native_wayland_limited"] = !input;
  } else if (mutter(ctx) != nullptr) {
    // Input reaches native Wayland windows through Mutter's RemoteDesktop.
    status["native_wayland_limited"] = false;
  }
  status["session_backend"] = sessionBackendName(wlroots(ctx) != nullptr, mutter(ctx) != nullptr, xwayland);
  return status;
}

std::string robotBackend::sessionBackendName(bool wlroots, bool mutter, bool xwayland) const {
  if (wlroots) return "wlroots";
  if (mutter) return "mutter";
  if (xwayland || waylandWithoutX() || support::environmentValue("XDG_SESSION_TYPE") == "wayland") return "portal";
  return "x11";
}

support::Result<std::string> robotBackend::PixelColor(const support::Context& ctx, int64_t x, int64_t y,
                                                      int64_t displayID) {
  return app::recoverDesktopPanic<support::Result<std::string>>(ctx, "read pixel",
                                                                [&]() -> support::Result<std::string> {
    RectCapture capture(ctx, *screen_);
    if (displayID >= 0) {
      auto list = displays(ctx, capture);
      if (!list.ok()) return list.error();
      bool found = false;
      for (const auto& d : *list) found = found || d.ID == displayID;
      if (!found) return support::Error::New("display " + std::to_string(displayID) + " was not found");
    }
    // The display only has to exist: the point is global either way.
    if (auto* w = wlroots(ctx)) return w->PixelColor(ctx, x, y);
    if (auto* m = mutter(ctx)) {
      auto color = m->PixelColor(ctx, x, y);
      if (color.ok() || ctx.Err()) return color;
      // The desktop portal is the fallback where the screen cast gives no frames.
    }
    auto source = capture.Source();
    if (!source.ok()) return source.error();
    if (*source != PixelSource::kX) return portalPixel(capture, x, y);
    auto digits = screen_->PixelColor(x, y);
    if (!digits.ok()) return digits.error();
    std::string text = std::move(*digits);
    if (text.starts_with('#')) text.erase(0, 1);
    return "#" + text;
  });
}

support::Result<std::vector<app::processInfo>> robotBackend::Processes(const support::Context& ctx,
                                                                       const std::string& query, int64_t limit,
                                                                       bool includePath) {
  return app::recoverDesktopPanic<support::Result<std::vector<app::processInfo>>>(
      ctx, "list processes", [&] { return linuxos::listProcesses(ctx, query, limit, includePath); });
}

support::Status robotBackend::Scroll(const support::Context& ctx, int64_t x, int64_t y) {
  return app::recoverDesktopPanic<support::Status>(ctx, "scroll mouse",
                                                   [&]() -> support::Status {
    if (auto* w = wlroots(ctx)) return w->Scroll(ctx, x, y);
    if (auto* m = mutter(ctx)) return m->Scroll(ctx, x, y);
    return x11::scrollWheel(ctx, x, y);
  });
}

support::Status robotBackend::TerminateProcess(const support::Context& ctx, int64_t pid) {
  // killProcess refuses IDs that the system's PID type would turn into a group or "everyone".
  return app::recoverDesktopPanic<support::Status>(ctx, "terminate process",
                                                   [&] { return linuxos::killProcess(pid); });
}

support::Status robotBackend::TypeText(const support::Context& ctx, const std::string& text, int64_t intervalMs) {
  return app::recoverDesktopPanic<support::Status>(ctx, "type text",
                                                   [&]() -> support::Status {
    if (auto* w = wlroots(ctx)) return w->TypeText(ctx, text, intervalMs);
    if (auto* m = mutter(ctx)) return m->TypeText(ctx, text, intervalMs);
    return x11::typeText(ctx, text, intervalMs);
  });
}

support::Status robotBackend::WindowAction(const support::Context& ctx, int64_t pid, const std::string& action) {
  return app::recoverDesktopPanic<support::Status>(ctx, "control window",
                                                   [&]() -> support::Status {
    if (auto* w = wlroots(ctx)) return w->WindowAction(ctx, pid, action);
    if (mutter(ctx) != nullptr) return support::Error::New(kGnomeWaylandWindowActionsText);
    return x11::controlWindow(ctx, pid, action);
  });
}

support::Result<std::vector<app::windowInfo>> robotBackend::Windows(const support::Context& ctx,
                                                                    const std::string& query, int64_t limit) {
  return app::recoverDesktopPanic<support::Result<std::vector<app::windowInfo>>>(
      ctx, "list windows", [&]() -> support::Result<std::vector<app::windowInfo>> {
    if (auto* w = wlroots(ctx)) return w->Windows(ctx, query, limit);
    if (auto* m = mutter(ctx)) return m->Windows(ctx, query, limit);
    return listWindows(ctx, query, limit);
  });
}

support::Result<std::unique_ptr<app::changeWatch>> robotBackend::WatchChanges(const support::Context& ctx,
                                                                              const app::changeWatchRequest& request) {
  using Watch = support::Result<std::unique_ptr<app::changeWatch>>;
  return app::recoverDesktopPanic<Watch>(ctx, "watch screen changes", [&] { return watchChanges(request, Name()); });
}

support::Result<std::unique_ptr<app::windowWatch>> robotBackend::WatchWindows(const support::Context& ctx,
                                                                              const app::windowQuery& query) {
  using Watch = support::Result<std::unique_ptr<app::windowWatch>>;
  return app::recoverDesktopPanic<Watch>(ctx, "watch windows", [&]() -> Watch {
    // Where this session is served on a wlroots compositor, the wait watches its toplevels.
    if (wlroots(ctx) != nullptr) return watchWlrootsWindows(ctx, support::environmentValue("WAYLAND_DISPLAY"), query);
    return watchWindows(query);
  });
}

robotBackend::robotBackend() : screen_(std::make_unique<x11::ScreenSource>()) {}

robotBackend::~robotBackend() = default;

std::shared_ptr<app::desktopBackend> NewRobotBackend() {
  // The clipboard helper is chosen once, when the process starts.
  (void)linuxos::processClipboardHelper();
  return std::make_shared<robotBackend>();
}

}  // namespace talvane::platform
