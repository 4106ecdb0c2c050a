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
    out.emplace_back(
        "Native Wayland intentionally blocks generic input injection; use an X11/XWayland session for full "
        "control.");
  }
  return out;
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
