// The virtual pointer: layout-relative absolute motion, button and discrete axis events, each closed by a frame.
#include "talvane/wayland/virtual_pointer.h"

#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace talvane::wayland {
namespace {

// The axis value of one wheel step, as libinput reports a mouse wheel click.
constexpr double kWheelStep = 15.0;

}  // namespace

support::Result<std::unique_ptr<VirtualPointer>> VirtualPointer::Create(const support::Context& ctx,
                                                                        Compositor& compositor) {
  if (compositor.VirtualPointerManager() == nullptr) {
    return support::Error::New(std::string("the Wayland compositor does not offer ") + kVirtualPointerProtocol);
  }
  std::unique_ptr<VirtualPointer> p(new VirtualPointer(compositor));
  p->pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(compositor.VirtualPointerManager(),
                                                                       compositor.Seat());
  if (auto err = compositor.Roundtrip(ctx)) return *err;
  return p;
}

VirtualPointer::~VirtualPointer() {
  if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
}

support::Status VirtualPointer::MoveTo(const support::Context& ctx, int64_t x, int64_t y) {
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& o : compositor_.Outputs()) {
    if (o->width <= 0 || o->height <= 0) continue;
    left = std::min<int64_t>(left, o->x);
    top = std::min<int64_t>(top, o->y);
    right = std::max<int64_t>(right, int64_t{o->x} + o->width);
    bottom = std::max<int64_t>(bottom, int64_t{o->y} + o->height);
  }
  if (left >= right || top >= bottom) return support::Error::New("no outputs to move the pointer on");
  const int64_t cx = std::clamp(x, left, right - 1);
  const int64_t cy = std::clamp(y, top, bottom - 1);
  // The compositor maps x / x_extent onto the layout's width, so the offset within the layout with
  // the layout's size as extent lands on exactly that pixel.
  zwlr_virtual_pointer_v1_motion_absolute(pointer_, eventTime(), static_cast<uint32_t>(cx - left),
                                          static_cast<uint32_t>(cy - top), static_cast<uint32_t>(right - left),
                                          static_cast<uint32_t>(bottom - top));
  zwlr_virtual_pointer_v1_frame(pointer_);
  if (auto err = compositor_.Roundtrip(ctx)) return err;
  last_ = {cx, cy};
  return std::nullopt;
}

void VirtualPointer::button(uint32_t code, bool down) {
  zwlr_virtual_pointer_v1_button(pointer_, eventTime(), code,
                                 down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer_);
  if (down) {
    held_.push_back(code);
  } else {
    auto it = std::find(held_.begin(), held_.end(), code);
    if (it != held_.end()) held_.erase(it);
  }
}

support::Status VirtualPointer::Button(const support::Context& ctx, uint32_t code, bool down) {
  button(code, down);
  return compositor_.Roundtrip(ctx);
}

support::Status VirtualPointer::Click(const support::Context& ctx, uint32_t code, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    button(code, true);
    if (auto err = compositor_.Roundtrip(ctx)) return err;
    // A click runs to its release whatever the context says.
    (void)support::SleepFor(support::Context::Background(), std::chrono::milliseconds(5));
    button(code, false);
    if (auto err = compositor_.Roundtrip(support::Context::Background())) return err;
  }
  return std::nullopt;
}

support::Status VirtualPointer::Scroll(const support::Context& ctx, int64_t x, int64_t y) {
  const auto steps = [&](uint32_t axis, int64_t n) -> support::Status {
    // X's buttons 4 and 6 (positive counts) scroll up and left: negative values on a Wayland axis.
    const int32_t direction = n > 0 ? -1 : 1;
    for (int64_t i = 0; i < (n < 0 ? -n : n); ++i) {
      if (auto err = ctx.Err()) return err;
      zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
      zwlr_virtual_pointer_v1_axis_discrete(pointer_, eventTime(), axis, wl_fixed_from_double(direction * kWheelStep),
                                            direction);
      zwlr_virtual_pointer_v1_frame(pointer_);
    }
    return std::nullopt;
  };
  if (auto err = steps(WL_POINTER_AXIS_HORIZONTAL_SCROLL, x)) return err;
  if (auto err = steps(WL_POINTER_AXIS_VERTICAL_SCROLL, y)) return err;
  if (auto err = compositor_.Roundtrip(ctx)) return err;
  return support::SleepFor(ctx, std::chrono::milliseconds(10));
}

support::Status VirtualPointer::ReleaseHeld(const support::Context& ctx) {
  if (held_.empty()) return std::nullopt;
  const std::vector<uint32_t> held(held_.rbegin(), held_.rend());
  for (uint32_t code : held) button(code, false);
  return compositor_.Roundtrip(ctx);
}

}  // namespace talvane::wayland
