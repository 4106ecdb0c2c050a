// Screenshots on Wayland sessions: the desktop portal's Screenshot request over the session D-Bus (sd-bus).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/context.h"
#include "support/error.h"
#include "talvane/image/image.h"

namespace talvane::wayland {

// How long a screenshot waits for the portal's answer unless the call's context ends first.
inline constexpr std::chrono::milliseconds kPortalTimeout = std::chrono::seconds(30);

// Asks the desktop portal (org.freedesktop.portal.Desktop on the session bus) for a screenshot
// of the whole desktop, neither modal nor interactive, with a handle token from a per-process
// counter; waits for the Response signal of that request from the portal that answered the
// call; reads the file its "uri" names, deletes it and decodes it as PNG.
// Errors: no session bus; "desktop portal screenshot request failed: <name>: <message>";
// "desktop portal declined the screenshot (response N)"; "desktop portal answered without a
// file URI"; the file's and the decoder's errors; "desktop portal did not answer within <d>"
// after `timeout`; the context's own error when it ends first (the portal request is then
// closed).
support::Result<image::RgbaImage> portalScreenshot(const support::Context& ctx,
                                                   std::chrono::milliseconds timeout = kPortalTimeout);

// The local path of a "file" URI ("file:///p", "file://localhost/p", percent escapes decoded);
// nothing for other schemes, other hosts, relative or malformed URIs.
std::optional<std::string> filePathFromURI(std::string_view uri);

}  // namespace talvane::wayland
