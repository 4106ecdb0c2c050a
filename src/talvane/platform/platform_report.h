// The platform facts that Diagnostics and Permissions report: session type, limits, helper commands.
#pragma once

#include <string>
#include <vector>

#include "support/json.h"

namespace talvane::platform {

inline constexpr const char* kBackendName = "xrobot";
inline constexpr const char* kBackendVersion = "0.1.0";

// The limitation added when the X server is Xwayland.
inline constexpr const char* kXWaylandLimitation =
    "The X server is XWayland: windows of native Wayland programs are neither listed nor controlled, input "
    "reaches X programs only, and screenshots go through the desktop portal.";

// The limitation sentence of a Wayland session where input cannot be injected.
inline constexpr const char* kNativeWaylandLimitation =
    "Native Wayland intentionally blocks generic input injection; use an X11/XWayland session for full control.";

// What a wlroots compositor session can and cannot do: the protocols in use, the pointer position
// as last set, and one sentence per protocol of `missing` with what fails without it.
std::vector<std::string> wlrootsLimitations(const std::vector<std::string>& missing);

// What GNOME's Wayland session can and cannot do: input through Mutter's RemoteDesktop (and why
// the wlroots protocols are not used), typing limited to the active layout, no window tools, the
// pointer position as last set, and where screenshots come from (Mutter's screen cast stream
// when `streamCapture`, else the desktop portal).
std::vector<std::string> mutterLimitations(bool streamCapture);

// The permission status: "platform", "request_attempted", "request_supported", "display",
// "session_type", "x11_available", "native_wayland_limited". Reads the environment at each call.
support::Json::Object platformPermissionStatus(bool requestAttempted);

// Known limits of this platform, the input layer's own sentence first; a Wayland session adds
// the sentence about blocked input injection.
std::vector<std::string> platformLimitations();

// What to install for full function.
std::vector<std::string> permissionGuidance();

// For each name in order, the base name of the first executable file of that name in a PATH
// directory (an empty PATH element means the working directory); missing commands are left out.
std::vector<std::string> availableCommands(const std::vector<std::string>& names);

// The processor architecture of this build: "amd64", "arm64", else the kernel's machine name.
std::string buildArch();

}  // namespace talvane::platform
