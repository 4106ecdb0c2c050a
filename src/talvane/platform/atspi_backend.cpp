// AtspiBackend: the accessibilityBackend of the process, the AT-SPI client with bounds placed in desktop pixels.
#include "talvane/platform/atspi_backend.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "support/environment.h"
#include "talvane/accessibility/atspi_client.h"
#include "talvane/accessibility/element_watch.h"
#include "talvane/app/text.h"
#include "talvane/app/text_fold.h"
#include "talvane/linux/process_environment.h"

namespace talvane::platform {
namespace {

// Desktop pixels per toolkit pixel for the application of `pid`: the scale its toolkit was told
// to use through its environment, 1 when none.
double toolkitScale(int64_t pid, const std::string& toolkit) {
  // The toolkit name is lower-cased first, so "GTK3" and "gtk" both match. "gtk" is tested before
  // "qt", so a name that contains both reads GDK_SCALE.
  const std::string kit = app::lowerASCII(toolkit);
  const char* variable = kit.find("gtk") != std::string::npos ? "GDK_SCALE"
                         : kit.find("qt") != std::string::npos ? "QT_SCALE_FACTOR"
                                                               : nullptr;
  // Any other toolkit, including an empty name, gets scale 1 without the process's environment
  // being read.
  if (!variable) return 1;
  auto value = linuxos::processEnvironmentValue(pid, variable);
  if (!value) return 1;
  char* end = nullptr;
  const double scale = std::strtod(value->c_str(), &end);
  // A value with no number at its start ("abc" leaves end at the start), or one that is infinite,
  // zero, negative or above 16, falls back to 1. "1.5" passes as 1.5.
  if (end == value->c_str() || !std::isfinite(scale) || scale <= 0 || scale > 16) return 1;
  // GTK 3 takes only whole scales.
  return variable[0] == 'G' ? std::max(1.0, std::floor(scale)) : scale;
}

// The value is lower-cased but not trimmed, so " wayland" does not count here. Only the value at
// the time a Converter is made matters.
bool waylandSession() { return app::lowerASCII(support::environmentValue("XDG_SESSION_TYPE")) == "wayland"; }

// Turns client elements into the application's records. It keeps one scale per PID for as long as
// the converter lives. Each backend call and each watch wait makes a new one, so a process's
// environment is read at most once per call and read again on the next.
class Converter {
 public:
  // The element is moved from, so it must not be used afterwards. Children are converted by the
  // same converter, which lets them share its scale cache.
  app::elementInfo convert(accessibility::Element&& e) {
    app::elementInfo out;
    out.ID = std::move(e.id);
    out.Role = std::move(e.role);
    out.Name = std::move(e.name);
    out.Description = std::move(e.description);
    out.PID = e.pid;
    out.App = std::move(e.app);
    // An element with no extent, or placed at the toolkit's "nowhere" (INT_MIN), has no bounds.
    if (e.extents && !wayland_ && e.extents->width > 0 && e.extents->height > 0 &&
        e.extents->x != std::numeric_limits<int32_t>::min() && e.extents->y != std::numeric_limits<int32_t>::min()) {
      // For example, x=10, y=5, width 101, height 50 at scale 1.5 gives x0=floor(15)=15,
      // y0=floor(7.5)=7, x1=ceil(166.5)=167, y1=ceil(82.5)=83, so the bounds are {15,7,152,76}.
      // Flooring the near edge and ceiling the far edge covers every desktop pixel the element
      // touches.
      const double scale = scaleOf(e.pid, e.toolkit);
      const auto x0 = static_cast<int64_t>(std::floor(e.extents->x * scale));
      const auto y0 = static_cast<int64_t>(std::floor(e.extents->y * scale));
      // The coordinate is widened to double before the width is added, so x+width cannot overflow
      // int32.
      const auto x1 = static_cast<int64_t>(std::ceil((static_cast<double>(e.extents->x) + e.extents->width) * scale));
      const auto y1 = static_cast<int64_t>(std::ceil((static_cast<double>(e.extents->y) + e.extents->height) * scale));
      out.Bounds = app::rect{x0, y0, x1 - x0, y1 - y0};
    }
    out.States = std::move(e.states);
    out.Actions = std::move(e.actions);
    out.Text = std::move(e.text);
    out.Value = e.value;
    for (auto& child : e.children) out.Children.push_back(convert(std::move(child)));
    return out;
  }

 private:
  // The toolkit of the first element seen for a PID decides that PID's scale for the rest of the
  // conversion.
  double scaleOf(int64_t pid, const std::string& toolkit) {
    auto it = scales_.find(pid);
    if (it == scales_.end()) it = scales_.emplace(pid, toolkitScale(pid, toolkit)).first;
    return it->second;
  }
  // This is read once, when the converter is made. On Wayland every element is left without
  // bounds.
  bool wayland_ = waylandSession();
  std::map<int64_t, double> scales_;
};

// This is handed to the client and to the watch's search, so element names are folded the same way
// the application folds its own text.
std::string foldName(std::string_view text) { return app::foldText(text); }

accessibility::FindQuery findQuery(const app::elementQuery& query) {
  return accessibility::FindQuery{query.Role, query.Name, query.PID, query.IncludeHidden, query.MaxResults};
}

// The accessibility layer's element watch, with what it finds placed like find_elements' elements.
class AtspiElementWatch final : public app::elementWatch {
 public:
  explicit AtspiElementWatch(std::unique_ptr<accessibility::ElementWatch> watch) : watch_(std::move(watch)) {}
  support::Result<app::elementWaitReport> Wait(const support::Context& ctx, support::Clock::time_point deadline) override {
    auto outcome = watch_->Wait(ctx, deadline);
    if (!outcome.ok()) return outcome.error();
    app::elementWaitReport report;
    report.Met = outcome->met;
    // Element is set only when the outcome carries one. A wait that ended without an element
    // leaves it empty.
    if (outcome->element) report.Element = Converter().convert(std::move(*outcome->element));
    return report;
  }

 private:
  std::unique_ptr<accessibility::ElementWatch> watch_;
};

}  // namespace

AtspiBackend::AtspiBackend()
    : client_(std::make_unique<accessibility::AtspiClient>(accessibility::AtspiClient::Options{.fold = foldName})) {}
AtspiBackend::~AtspiBackend() = default;

support::Result<app::elementSearch> AtspiBackend::FindElements(const support::Context& ctx,
                                                               const app::elementQuery& query) {
  // A context that is already cancelled or past its deadline returns its error before the bus is
  // used. The same holds for ElementTree, ElementAction and WatchElements.
  if (auto err = ctx.Err()) return *err;
  auto found = client_->Find(ctx, findQuery(query), query.SwitchOn);
  if (!found.ok()) return found.error();
  app::elementSearch out;
  Converter converter;
  for (auto& e : found->elements) out.Elements.push_back(converter.convert(std::move(e)));
  // Whatever the client skipped is passed through unchanged.
  out.Skipped = std::move(found->skipped);
  return out;
}

support::Result<app::elementTree> AtspiBackend::ElementTree(const support::Context& ctx, int64_t pid, int64_t depth,
                                                            bool includeHidden, bool switchOn) {
  if (auto err = ctx.Err()) return *err;
  auto tree = client_->Tree(ctx, pid, depth, includeHidden, switchOn);
  if (!tree.ok()) return tree.error();
  app::elementTree out;
  Converter converter;
  for (auto& e : tree->roots) out.Roots.push_back(converter.convert(std::move(e)));
  out.Truncated = tree->truncated;
  return out;
}

support::Result<app::elementInfo> AtspiBackend::ElementAction(const support::Context& ctx, const std::string& id,
                                                              const std::string& action, const std::string& text) {
  if (auto err = ctx.Err()) return *err;
  auto element = client_->Act(ctx, id, action, text);
  if (!element.ok()) return element.error();
  Converter converter;
  return converter.convert(std::move(*element));
}

support::Result<std::unique_ptr<app::elementWatch>> AtspiBackend::WatchElements(const support::Context& ctx,
                                                                                const app::elementQuery& query,
                                                                                bool gone) {
  if (auto err = ctx.Err()) return *err;
  accessibility::ElementWatch::Options options;
  options.search.fold = foldName;
  auto watch = accessibility::ElementWatch::Start(ctx, findQuery(query), gone, query.SwitchOn, options);
  if (!watch.ok()) return watch.error();
  return std::unique_ptr<app::elementWatch>(std::make_unique<AtspiElementWatch>(std::move(*watch)));
}

support::Json::Object AtspiBackend::Status(const support::Context& ctx) {
  const auto status = client_->Status(ctx);
  support::Json::Object out;
  out["bus_reachable"] = status.reachable;
  out["enabled"] = status.enabled;
  out["screen_reader_enabled"] = status.screenReader;
  // The "error" key appears only when the client reported a non-empty error.
  if (!status.error.empty()) out["error"] = status.error;
  return out;
}

std::shared_ptr<app::accessibilityBackend> NewAtspiBackend() { return std::make_shared<AtspiBackend>(); }

}  // namespace talvane::platform
