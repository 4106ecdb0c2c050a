// The pointer tools (mouse_position, mouse_move, mouse_click, mouse_button, mouse_drag, mouse_scroll) and the smooth move.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "talvane/app/arguments.h"
#include "talvane/app/backend.h"
#include "talvane/app/computer_application.h"
#include "talvane/app/computer_session.h"
#include "talvane/app/wait_context.h"

namespace talvane::app {
namespace {

// Coordinates come from lenient argument parsing and may be anything in the
// int64 range; these wrap like the machine does instead of overflowing.
int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Truncation toward zero; a value outside the int64 range gives INT64_MIN, as
// the argument readers do for out-of-range numbers.
int64_t truncateToInt(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// duration × 1 000 000 ÷ steps nanoseconds in whole numbers, split so a huge
// duration saturates instead of overflowing.
std::chrono::nanoseconds stepInterval(int64_t durationMs, int64_t steps) {
  constexpr int64_t kNanosPerMilli = 1000000;
  const int64_t whole = durationMs / steps;
  if (whole > INT64_MAX / kNanosPerMilli - 1) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(whole * kNanosPerMilli + (durationMs % steps) * kNanosPerMilli / steps);
}

support::Json positionValue(point p) {
  support::Json::Object out;
  out["position"] = support::ToJson(p);
  return support::Json(std::move(out));
}

}  // namespace

support::Status movePointer(const support::Context& ctx, desktopBackend& backend, point target, int64_t durationMs) {
  if (durationMs <= 0) return backend.Move(ctx, target.X, target.Y);
  auto start = backend.Cursor(ctx);
  if (!start) return start.error();
  const int64_t steps = std::clamp<int64_t>(durationMs / 10, 2, 240);
  const std::chrono::nanoseconds interval = stepInterval(durationMs, steps);
  const double dx = static_cast<double>(wrappingSub(target.X, start->X));
  const double dy = static_cast<double>(wrappingSub(target.Y, start->Y));
  for (int64_t i = 1; i <= steps; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(steps);
    point p{wrappingAdd(start->X, truncateToInt(dx * t)), wrappingAdd(start->Y, truncateToInt(dy * t))};
    // Distances beyond 2^53 are not exact in doubles; the last step still lands on the target.
    if (i == steps) p = target;
    if (auto err = backend.Move(ctx, p.X, p.Y)) return err;
    if (i < steps) {
      if (auto err = waitContext(ctx, interval)) return err;
    }
  }
  return {};
}

pluginsdk::ExecuteResult computerApplication::mousePosition(const support::Context& ctx,
                                                            const support::Json::Object&) {
  return withSession(ctx, Access::kRead, "mouse_position", [&](computerSession& s) -> support::Result<support::Json> {
    auto cursor = s.backend->Cursor(ctx);
    if (!cursor) return cursor.error();
    // A position the desktop did not report says where it comes from.
    if (std::string source = s.backend->CursorSource(ctx); !source.empty()) {
      support::Json::Object out;
      out["x"] = cursor->X;
      out["y"] = cursor->Y;
      out["source"] = std::move(source);
      return support::Json(std::move(out));
    }
    // A record, not a map: the result shows the bare point and wraps it under "result" in the data.
    return support::ToJson(*cursor);
  });
}

pluginsdk::ExecuteResult computerApplication::mouseMove(const support::Context& ctx,
                                                        const support::Json::Object& args) {
  return withSession(ctx, Access::kWrite, "mouse_move", [&](computerSession& s) -> support::Result<support::Json> {
    point target{intValue(args, "x", 0), intValue(args, "y", 0)};
    if (boolValue(args, "relative", false)) {
      auto cursor = s.backend->Cursor(ctx);
      if (!cursor) return cursor.error();
      target.X = wrappingAdd(target.X, cursor->X);
      target.Y = wrappingAdd(target.Y, cursor->Y);
    }
    const int64_t duration = std::clamp<int64_t>(intValue(args, "duration_ms", 0), 0, 30000);
    if (auto err = movePointer(ctx, *s.backend, target, duration)) return *err;
    return positionValue(target);
  });
}

pluginsdk::ExecuteResult computerApplication::mouseClick(const support::Context& ctx,
                                                         const support::Json::Object& args) {
  return withSession(ctx, Access::kWrite, "mouse_click", [&](computerSession& s) -> support::Result<support::Json> {
    const auto [x, hasX] = optionalInt(args, "x");
    const auto [y, hasY] = optionalInt(args, "y");
    if (hasX != hasY) return support::Error::New("x and y must be provided together");
    if (hasX) {
      if (auto err = s.backend->Move(ctx, x, y)) return *err;
    }
    const std::string button = lowerASCII(stringValue(args, "button", "left"));
    const int64_t count = std::clamp<int64_t>(intValue(args, "count", 1), 1, 10);
    if (auto err = s.backend->Click(ctx, button, count)) return *err;
    // The clicks happened; a pointer that cannot be read afterwards is reported as (0, 0), not as a failure.
    auto cursor = s.backend->Cursor(ctx);
    const point position = cursor ? *cursor : point{};
    support::Json::Object out;
    out["button"] = button;
    out["count"] = count;
    out["position"] = support::ToJson(position);
    return support::Json(std::move(out));
  });
}

pluginsdk::ExecuteResult computerApplication::mouseButton(const support::Context& ctx,
                                                          const support::Json::Object& args) {
  return withSession(ctx, Access::kWrite, "mouse_button", [&](computerSession& s) -> support::Result<support::Json> {
    const std::string button = lowerASCII(stringValue(args, "button", "left"));
    const std::string state = lowerASCII(stringValue(args, "state", ""));
    if (state != "down" && state != "up") return support::Error::New("state must be down or up");
    if (auto err = s.backend->MouseButton(ctx, button, state == "down")) return *err;
    support::Json::Object out;
    out["button"] = button;
    out["state"] = state;
    return support::Json(std::move(out));
  });
}

pluginsdk::ExecuteResult computerApplication::mouseDrag(const support::Context& ctx,
                                                        const support::Json::Object& args) {
  return withSession(ctx, Access::kWrite, "mouse_drag", [&](computerSession& s) -> support::Result<support::Json> {
    const auto [fromX, hasFromX] = optionalInt(args, "from_x");
    const auto [fromY, hasFromY] = optionalInt(args, "from_y");
    if (hasFromX != hasFromY) return support::Error::New("from_x and from_y must be provided together");
    if (hasFromX) {
      if (auto err = s.backend->Move(ctx, fromX, fromY)) return *err;
    }
    const std::string button = lowerASCII(stringValue(args, "button", "left"));
    // A failed press leaves nothing held, so there is nothing to release.
    if (auto err = s.backend->MouseButton(ctx, button, true)) return *err;

    const point target{intValue(args, "to_x", 0), intValue(args, "to_y", 0)};
    const int64_t duration = std::clamp<int64_t>(intValue(args, "duration_ms", 500), 0, 30000);
    support::Status moveErr = movePointer(ctx, *s.backend, target, duration);
    // The release uses a context that never ends: a cancelled drag must not
    // leave the button held down on the user's desktop.
    support::Status releaseErr = s.backend->MouseButton(support::Context::Background(), button, false);
    if (moveErr) return *moveErr;
    if (releaseErr) return *releaseErr;
    support::Json::Object out;
    out["button"] = button;
    out["position"] = support::ToJson(target);
    return support::Json(std::move(out));
  });
}

pluginsdk::ExecuteResult computerApplication::mouseScroll(const support::Context& ctx,
                                                          const support::Json::Object& args) {
  return withSession(ctx, Access::kWrite, "mouse_scroll", [&](computerSession& s) -> support::Result<support::Json> {
    const int64_t x = intValue(args, "x", 0);
    const int64_t y = intValue(args, "y", 0);
    if (auto err = s.backend->Scroll(ctx, x, y)) return *err;
    support::Json::Object out;
    out["x"] = x;
    out["y"] = y;
    return support::Json(std::move(out));
  });
}

}  // namespace talvane::app
