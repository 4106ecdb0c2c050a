// A clipboard write confirmed from the X server's side: the owner watch starts, the helper runs, the watch waits for the new owner's text.
#include "talvane/platform/clipboard_write.h"

#include "talvane/x11/clipboard_owner.h"

namespace talvane::platform {

support::Status writeClipboardConfirmed(const support::Context& ctx,
                                        const std::optional<linuxos::ClipboardHelper>& helper, std::string_view text,
                                        std::chrono::milliseconds ownerLimit) {
  if (!helper) return linuxos::writeClipboard(ctx, helper, text);  // the missing helper's own error
  auto watch = x11::ClipboardOwnerWatch::Start();
  if (!watch.ok()) return watch.error();
  if (auto err = linuxos::writeClipboard(ctx, helper, text)) return err;
  if (auto err = watch->AwaitText(ctx, text, ownerLimit)) return err->Wrap(helper->name + " exited");
  return std::nullopt;
}

}  // namespace talvane::platform
