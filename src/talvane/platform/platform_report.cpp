// Builds the permission status, the limitation and guidance lists and the helper command search.
#include "talvane/platform/platform_report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "support/environment.h"
#include "support/subprocess.h"
#include "talvane/app/text.h"

namespace talvane::platform {

support::Json::Object platformPermissionStatus(bool requestAttempted) {
  const std::string display = support::environmentValue("DISPLAY");
  const std::string sessionType = app::lowerASCII(app::trimSpace(support::environmentValue("XDG_SESSION_TYPE")));
  return support::Json::Object{
      {"platform", "linux"},
      {"request_attempted", requestAttempted},
      {"request_supported", false},
      {"display", display},
      {"session_type", sessionType},
      {"x11_available", !display.empty()},
      {"native_wayland_limited", sessionType == "wayland" || !support::environmentValue("WAYLAND_DISPLAY").empty()},
  };
}

std::vector<std::string> platformLimitations() {
  std::vector<std::string> out{"xrobot supports input automation on X11 and XWayland sessions."};
  // Unlike the permission status, this test takes the session type untrimmed, ignoring case only.
  if (app::lowerASCII(support::environmentValue("XDG_SESSION_TYPE")) == "wayland" ||
      !support::environmentValue("WAYLAND_DISPLAY").empty()) {
    out.emplace_back(kNativeWaylandLimitation);
  }
  return out;
}

std::vector<std::string> wlrootsLimitations(const std::vector<std::string>& missing) {
  std::vector<std::string> out{
      "On this wlroots compositor input goes through talvane's own virtual keyboard (with a keymap of its own, the "
      "user's keymap untouched) and virtual pointer, screenshots through screencopy, windows through the foreign "
      "toplevel list with PIDs and bounds from sway's IPC where $SWAYSOCK answers, and the clipboard through "
      "wl-copy and wl-paste.",
      "Wayland tells no client where the pointer is: the position reported is the last one talvane set "
      "(\"source\": \"last_set\").",
  };
  const struct {
    const char* protocol;
    const char* consequence;
  } effects[] = {
      {"zwp_virtual_keyboard_manager_v1", "typing and keys are not available"},
      {"zwlr_virtual_pointer_manager_v1", "pointer moves, clicks and scrolling are not available"},
      {"zwlr_screencopy_manager_v1", "screenshots and pixel reads go through the desktop portal"},
      {"zwlr_foreign_toplevel_manager_v1", "windows can be neither listed nor controlled"},
  };
  for (const auto& e : effects) {
    for (const std::string& m : missing) {
      if (m == e.protocol) out.push_back(std::string("The compositor does not offer ") + e.protocol + ": " + e.consequence + ".");
    }
  }
  return out;
}

std::vector<std::string> mutterLimitations(bool streamCapture) {
  return {
      "On GNOME's Wayland session input goes through Mutter's RemoteDesktop (org.gnome.Mutter.RemoteDesktop, one "
      "session per plugin session); Mutter offers none of the wlroots input protocols.",
      "Mutter types key symbols only where the active keyboard layout has them: a text with any other character is "
      "refused whole before a key is sent, with an error naming the first such character.",
      "Mutter gives other programs no window list: windows are listed from the accessibility tree (each "
      "application's frames with its PID and title, without bounds; programs without accessibility, such as "
      "foot or X programs, are not seen), and window actions are not available.",
      "Wayland tells no client where the pointer is: the position reported is the last one talvane set "
      "(\"source\": \"last_set\").",
      streamCapture ? "Screenshots and pixel reads come from Mutter's screen cast stream of each monitor (PipeWire)."
                    : "Screenshots and pixel reads go through the desktop portal.",
  };
}

std::vector<std::string> permissionGuidance() {
  return {"Install X11 and XTest runtime libraries.", "Install xclip or xsel for clipboard access."};
}

std::vector<std::string> availableCommands(const std::vector<std::string>& names) {
  const std::string path = support::environmentValue("PATH");
  std::vector<std::string> found;
  if (path.empty()) return found;  // an unset or empty PATH lists no directory at all
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (support::FindInPath(name, path, support::RelativePathEntries::kSearch)) {
      found.push_back(name.substr(name.find_last_of('/') + 1));
    }
  }
  return found;
}

std::string buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
#endif
}

}  // namespace talvane::platform
