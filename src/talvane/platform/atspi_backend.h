// AtspiBackend: the accessibilityBackend of the process, the AT-SPI client with bounds placed in desktop pixels.
#pragma once

#include <memory>

#include "talvane/app/accessibility_backend.h"

namespace talvane::accessibility {
class AtspiClient;
}  // namespace talvane::accessibility

namespace talvane::platform {

// The element tools' backend over AT-SPI. Bounds come from the toolkit in its own (logical)
// pixels; they are scaled by the application's GDK_SCALE (GTK) or QT_SCALE_FACTOR (Qt) into the
// desktop pixels the pointer tools take, and left out on Wayland sessions, where an application
// cannot say where it is on the screen. Callers hold the session's action lock.
class AtspiBackend final : public app::accessibilityBackend {
 public:
  AtspiBackend();
  ~AtspiBackend() override;

  support::Result<app::elementSearch> FindElements(const support::Context& ctx, const app::elementQuery& query) override;
  support::Result<app::elementTree> ElementTree(const support::Context& ctx, int64_t pid, int64_t depth,
                                                bool includeHidden, bool switchOn) override;
  support::Result<app::elementInfo> ElementAction(const support::Context& ctx, const std::string& id,
                                                  const std::string& action, const std::string& text) override;
  support::Json::Object Status(const support::Context& ctx) override;
  // A watch on a bus connection of its own: needs no lock, shares nothing with client_.
  support::Result<std::unique_ptr<app::elementWatch>> WatchElements(const support::Context& ctx,
                                                                    const app::elementQuery& query, bool gone) override;

 private:
  std::unique_ptr<accessibility::AtspiClient> client_;
};

std::shared_ptr<app::accessibilityBackend> NewAtspiBackend();

}  // namespace talvane::platform
