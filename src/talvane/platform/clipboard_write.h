// Writing the clipboard so that it holds the text when the call returns: the helper process, then the X selection's owner confirmed.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "support/context.h"
#include "support/error.h"
#include "talvane/linux/clipboard.h"

namespace talvane::platform {

// Writes `text` with `helper` (linuxos::writeClipboard) and returns once the CLIPBOARD selection
// has a new owner serving exactly that text (x11::ClipboardOwnerWatch, started before the helper
// so no change of owner slips by). The helper may exit before the child that holds the text has
// taken the selection; a paste in between would insert the clipboard's earlier text. Waits at most
// `ownerLimit` after the helper exited. Errors: the helper's (kNoClipboardHelperText first), the
// watch's display errors, and "<helper> exited: the clipboard did not hold the new text within
// <limit>: <what was seen>".
support::Status writeClipboardConfirmed(const support::Context& ctx,
                                        const std::optional<linuxos::ClipboardHelper>& helper, std::string_view text,
                                        std::chrono::milliseconds ownerLimit = linuxos::kClipboardHelperLimit);

}  // namespace talvane::platform
