// The status, permissions and screen_info tools: the session's settings, the permission report and the display layout.
#include "talvane/app/arguments.h"
#include "talvane/app/backend.h"
#include "talvane/app/computer_application.h"
#include "talvane/app/computer_session.h"

namespace talvane::app {
namespace {

constexpr std::string_view kDesktopIsolation =
    "Desktop state is global to the logged-in OS session; multiple Talvane instances are not isolated desktops.";

}  // namespace

pluginsdk::ExecuteResult computerApplication::status(const support::Context& ctx, const support::Json::Object&) {
  return withSession(ctx, Access::kRead, "status", [&](computerSession& s) -> support::Result<support::Json> {
    support::Json::Object out;
    out["backend"] = s.backend->Name();
    out["output_dir"] = s.outputDir;
    out["read_only"] = s.readOnly;
    out["allow_process_termination"] = s.allowProcessTermination;
    out["desktop_isolation"] = kDesktopIsolation;
    out["diagnostics"] = s.backend->Diagnostics(ctx);
    // Whether the element tools can work: the accessibility bus reachable, accessibility on.
    if (accessibility_) out["accessibility"] = accessibility_->Status(ctx);
    return support::Json(std::move(out));
  });
}

pluginsdk::ExecuteResult computerApplication::permissions(const support::Context& ctx,
                                                          const support::Json::Object& args) {
  // Read before the session: only an actual request is refused by a read-only instance.
  const bool request = boolValue(args, "request", false);
  return withSession(ctx, request ? Access::kWrite : Access::kRead, "request permissions",
                     [&](computerSession& s) -> support::Result<support::Json> {
                       auto report = s.backend->Permissions(ctx, request);
                       if (!report) return report.error();
                       return support::Json(std::move(*report));
                     });
}

pluginsdk::ExecuteResult computerApplication::screenInfo(const support::Context& ctx, const support::Json::Object&) {
  return withSession(ctx, Access::kRead, "screen_info", [&](computerSession& s) -> support::Result<support::Json> {
    auto displays = s.backend->Displays(ctx);
    if (!displays) return displays.error();
    support::Json::Object out;
    out["displays"] = support::ToJson(*displays);
    // The pointer and the active window are extras: their failures are reported
    // inside the result so the display layout still reaches the caller.
    auto cursor = s.backend->Cursor(ctx);
    if (cursor) {
      out["cursor"] = support::ToJson(*cursor);
    } else {
      out["cursor"] = support::ToJson(point{});
      out["cursor_error"] = cursor.error().Message();
    }
    auto active = s.backend->ActiveWindow(ctx);
    if (active) {
      out["active_window"] = support::ToJson(*active);
    } else {
      out["active_window_error"] = active.error().Message();
    }
    return support::Json(std::move(out));
  });
}

}  // namespace talvane::app
