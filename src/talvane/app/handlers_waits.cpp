// The tools that wait on the desktop: wait_for_change (pixels), wait_for_window (the window list) and wait_for_element (the accessibility tree), with their argument checks.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/json.h"
#include "talvane/app/accessibility_backend.h"
#include "talvane/app/arguments.h"
#include "talvane/app/backend.h"
#include "talvane/app/computer_application.h"
#include "talvane/app/computer_session.h"
#include "talvane/app/text.h"

namespace talvane::app {
namespace {

constexpr int64_t kDefaultTimeoutMs = 10000;
constexpr int64_t kMaxTimeoutMs = 600000;
constexpr int64_t kMaxCoordinate = std::numeric_limits<int32_t>::max();

int64_t elapsedMs(support::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(support::Clock::now() - start).count();
}

// An integer argument that must lie within [min, max]. Missing or null gives `def`; a number is
// truncated toward zero and a text must be "[+-]digits", as everywhere; but where the other tools
// clamp or fall back, a wait refuses: a bad bound on a wait is a mistake the caller must hear of
// before waiting, not a silent wait of another length.
support::Result<int64_t> boundedInt(const support::Json::Object& args, std::string_view key, int64_t def, int64_t min,
                                    int64_t max) {
  auto it = args.find(std::string(key));
  if (it == args.end() || it->second.IsNull()) return def;
  const support::Json& value = it->second;
  const std::string range = " must be an integer from " + std::to_string(min) + " to " + std::to_string(max);
  bool integral = value.IsNumber() && std::isfinite(value.AsDouble());
  if (value.IsString()) {
    // A text that intValue reads gives the same number with any two defaults.
    integral = intValue(args, key, 0) == intValue(args, key, 1);
  }
  const int64_t number = intValue(args, key, def);
  if (!integral || number < min || number > max) {
    const std::string given = value.IsString() ? support::QuoteText(value.AsString()) : support::DefaultText(value);
    return support::Error::New(std::string(key) + range + ", not " + given);
  }
  return number;
}

// Whether any of the keys holds a non-null value.
bool anyGiven(const support::Json::Object& args, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (optionalInt(args, key).second) return true;
  return false;
}

struct ChangeArguments {
  changeWatchRequest request;
  int64_t timeoutMs = kDefaultTimeoutMs;
  int64_t settleMs = 0;
};

support::Result<ChangeArguments> readChangeArguments(const support::Json::Object& args) {
  ChangeArguments out;
  auto timeout = boundedInt(args, "timeout_ms", kDefaultTimeoutMs, 1, kMaxTimeoutMs);
  if (!timeout) return timeout.error();
  out.timeoutMs = *timeout;
  auto settle = boundedInt(args, "settle_ms", 0, 0, kMaxTimeoutMs);
  if (!settle) return settle.error();
  out.settleMs = *settle;
  if (out.settleMs > 0 && out.settleMs >= out.timeoutMs) {
    return support::Error::New("settle_ms (" + std::to_string(out.settleMs) + ") must be less than timeout_ms (" +
                               std::to_string(out.timeoutMs) + "): the wait could never see the region settle");
  }
  const bool region = anyGiven(args, {"x", "y", "width", "height"});
  const bool display = anyGiven(args, {"display_id"});
  if (region && display) return support::Error::New("give a region (x, y, width, height) or display_id, not both");
  if (region) {
    if (!anyGiven(args, {"width"}) || !anyGiven(args, {"height"})) {
      return support::Error::New("a region needs width and height");
    }
    rect r;
    for (auto [key, field] : {std::pair{"x", &r.X}, std::pair{"y", &r.Y}}) {
      auto v = boundedInt(args, key, 0, -kMaxCoordinate, kMaxCoordinate);
      if (!v) return v.error();
      *field = *v;
    }
    for (auto [key, field] : {std::pair{"width", &r.Width}, std::pair{"height", &r.Height}}) {
      auto v = boundedInt(args, key, 0, -kMaxCoordinate, kMaxCoordinate);
      if (!v) return v.error();
      if (*v <= 0) return support::Error::New("region width and height must be positive");
      *field = *v;
    }
    out.request.Region = r;
  }
  if (display) {
    auto id = boundedInt(args, "display_id", 0, 0, kMaxCoordinate);
    if (!id) return id.error();
    out.request.DisplayID = *id;
  }
  return out;
}

struct WindowArguments {
  windowQuery query;
  int64_t timeoutMs = kDefaultTimeoutMs;
};

support::Result<WindowArguments> readWindowArguments(const support::Json::Object& args) {
  WindowArguments out;
  out.query.Title = stringValue(args, "title", "");
  auto pid = boundedInt(args, "pid", 0, 1, std::numeric_limits<int32_t>::max());
  if (!pid) return pid.error();
  out.query.PID = *pid;
  if (out.query.Title.empty() && out.query.PID == 0) return support::Error::New("give a title, a pid or both");
  out.query.State = lowerASCII(stringValue(args, "state", "present"));
  if (out.query.State != "present" && out.query.State != "active" && out.query.State != "gone") {
    return support::Error::New("state must be present, active or gone, not " + support::QuoteText(out.query.State));
  }
  auto timeout = boundedInt(args, "timeout_ms", kDefaultTimeoutMs, 1, kMaxTimeoutMs);
  if (!timeout) return timeout.error();
  out.timeoutMs = *timeout;
  return out;
}

// "window with title "Save" of process 42", as a timeout names what was awaited.
std::string describeWindow(const windowQuery& query) {
  std::string text = "window";
  if (!query.Title.empty()) text += " with title " + support::QuoteText(query.Title);
  if (query.PID > 0) text += " of process " + std::to_string(query.PID);
  return text;
}

std::string timeoutText(const windowQuery& query, int64_t timeoutMs) {
  const std::string within = " within " + std::to_string(timeoutMs) + " ms";
  if (query.State == "gone") return "a " + describeWindow(query) + " was still open after " + std::to_string(timeoutMs) + " ms";
  if (query.State == "active") return "no " + describeWindow(query) + " became active" + within;
  return "no " + describeWindow(query) + " appeared" + within;
}

struct ElementWaitArguments {
  elementQuery query;
  bool gone = false;
  int64_t timeoutMs = kDefaultTimeoutMs;
};

// find_elements' search parameters, then the wait's own; where find_elements clamps a bad pid, a
// wait refuses it, as wait_for_window does.
support::Result<ElementWaitArguments> readElementWaitArguments(const support::Json::Object& args) {
  ElementWaitArguments out;
  if (auto it = args.find("pid"); it != args.end() && !it->second.IsNull()) {
    auto pid = boundedInt(args, "pid", 0, 1, std::numeric_limits<int32_t>::max());
    if (!pid) return pid.error();
  }
  auto query = readElementQuery(args);
  if (!query) return query.error();
  out.query = std::move(*query);
  out.query.MaxResults = 1;
  const std::string state = lowerASCII(stringValue(args, "state", "present"));
  if (state != "present" && state != "gone") {
    return support::Error::New("state must be present or gone, not " + support::QuoteText(state));
  }
  out.gone = state == "gone";
  auto timeout = boundedInt(args, "timeout_ms", kDefaultTimeoutMs, 1, kMaxTimeoutMs);
  if (!timeout) return timeout.error();
  out.timeoutMs = *timeout;
  return out;
}

// "element with role "push button" and name "OK" of process 42", as a timeout names what was awaited.
std::string describeElement(const elementQuery& query) {
  std::string text = "element";
  if (!query.Role.empty()) text += " with role " + support::QuoteText(query.Role);
  if (!query.Name.empty()) text += (query.Role.empty() ? " with name " : " and name ") + support::QuoteText(query.Name);
  if (query.PID > 0) text += " of process " + std::to_string(query.PID);
  return text;
}

std::string timeoutText(const ElementWaitArguments& a) {
  if (a.gone) return "an " + describeElement(a.query) + " was still present after " + std::to_string(a.timeoutMs) + " ms";
  return "no " + describeElement(a.query) + " appeared within " + std::to_string(a.timeoutMs) + " ms";
}

}  // namespace

pluginsdk::ExecuteResult computerApplication::waitForChange(const support::Context& ctx,
                                                            const support::Json::Object& args) {
  const auto start = support::Clock::now();
  return withSessionThenWait(ctx, [&](computerSession& s) -> support::Result<SessionWait> {
    auto arguments = readChangeArguments(args);
    if (!arguments) return arguments.error();
    auto watch = s.backend->WatchChanges(ctx, arguments->request);
    if (!watch) return watch.error();
    return SessionWait([&ctx, start, a = *arguments, w = std::shared_ptr<changeWatch>(std::move(*watch))]()
                           -> support::Result<support::Json> {
      auto report = w->Wait(ctx, start + std::chrono::milliseconds(a.timeoutMs), std::chrono::milliseconds(a.settleMs));
      if (!report) return report.error();
      support::Json::Object out;
      out["changed"] = report->Changed;
      out["regions"] = support::ToJson(report->Regions);
      out["elapsed_ms"] = elapsedMs(start);
      return support::Json(std::move(out));
    });
  });
}

pluginsdk::ExecuteResult computerApplication::waitForWindow(const support::Context& ctx,
                                                            const support::Json::Object& args) {
  const auto start = support::Clock::now();
  return withSessionThenWait(ctx, [&](computerSession& s) -> support::Result<SessionWait> {
    auto arguments = readWindowArguments(args);
    if (!arguments) return arguments.error();
    auto watch = s.backend->WatchWindows(ctx, arguments->query);
    if (!watch) return watch.error();
    return SessionWait([&ctx, start, a = *arguments, w = std::shared_ptr<windowWatch>(std::move(*watch))]()
                           -> support::Result<support::Json> {
      auto report = w->Wait(ctx, start + std::chrono::milliseconds(a.timeoutMs));
      if (!report) return report.error();
      if (!report->Met) return support::Error::New(timeoutText(a.query, a.timeoutMs));
      support::Json::Object out;
      if (report->Window) out["window"] = support::ToJson(*report->Window);
      out["elapsed_ms"] = elapsedMs(start);
      return support::Json(std::move(out));
    });
  });
}

pluginsdk::ExecuteResult computerApplication::waitForElement(const support::Context& ctx,
                                                             const support::Json::Object& args) {
  const auto start = support::Clock::now();
  return withSessionThenWait(ctx, [&](computerSession& s) -> support::Result<SessionWait> {
    if (!accessibility_) return noAccessibility();
    auto arguments = readElementWaitArguments(args);
    if (!arguments) return arguments.error();
    arguments->query.SwitchOn = s.enableAccessibility;
    // Unlike the X watches, this one connects after the action lock is released: its bus
    // connection is its own and shares nothing with the other element tools.
    return SessionWait([&ctx, start, a = *arguments, backend = accessibility_]() -> support::Result<support::Json> {
      auto watch = backend->WatchElements(ctx, a.query, a.gone);
      if (!watch) return watch.error();
      auto report = (*watch)->Wait(ctx, start + std::chrono::milliseconds(a.timeoutMs));
      if (!report) return report.error();
      if (!report->Met) return support::Error::New(timeoutText(a));
      support::Json::Object out;
      if (report->Element) out["element"] = elementJson(*report->Element, false);
      out["elapsed_ms"] = elapsedMs(start);
      return support::Json(std::move(out));
    });
  });
}

}  // namespace talvane::app
