// talvane's virtual pointer on a wlroots compositor: absolute motion in the output layout, buttons, wheel steps, held buttons.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/wayland/compositor.h"

struct zwlr_virtual_pointer_v1;

namespace talvane::wayland {

// Linux input button codes.
inline constexpr uint32_t kButtonLeft = 0x110;
inline constexpr uint32_t kButtonRight = 0x111;
inline constexpr uint32_t kButtonMiddle = 0x112;

// A pointer device of this client's own (zwlr_virtual_pointer_v1). Wayland tells no client where
// the pointer is, so the last position this pointer was moved to is kept and reported as such.
// Not thread-safe: callers hold the action lock.
class VirtualPointer {
 public:
  // Errors: the compositor lacks the protocol.
  static support::Result<std::unique_ptr<VirtualPointer>> Create(const support::Context& ctx, Compositor& compositor);
  ~VirtualPointer();
  VirtualPointer(const VirtualPointer&) = delete;
  VirtualPointer& operator=(const VirtualPointer&) = delete;

  // Moves to (x, y) of the output layout (the union of the outputs' logical rectangles; a point
  // outside it goes to its nearest edge) and waits until the compositor has it.
  // Errors: "no outputs to move the pointer on", the round trip's.
  support::Status MoveTo(const support::Context& ctx, int64_t x, int64_t y);
  // One press (`down`) or release of a Linux button code.
  support::Status Button(const support::Context& ctx, uint32_t button, bool down);
  // `count` clicks: press, 5 ms, release.
  support::Status Click(const support::Context& ctx, uint32_t button, int64_t count);
  // Wheel steps: |x| horizontal (x > 0 to the left, as X's button 6), then |y| vertical (y > 0 up,
  // as button 4), each a frame of its own, then 10 ms.
  support::Status Scroll(const support::Context& ctx, int64_t x, int64_t y);
  // Releases the buttons held down, last pressed first.
  support::Status ReleaseHeld(const support::Context& ctx);
  bool HoldsButtons() const { return !held_.empty(); }

  // Where this pointer was moved last, clamped as the compositor placed it; nothing before the first move.
  std::optional<std::pair<int64_t, int64_t>> LastPosition() const { return last_; }

 private:
  explicit VirtualPointer(Compositor& compositor) : compositor_(compositor) {}
  void button(uint32_t code, bool down);

  Compositor& compositor_;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  std::vector<uint32_t> held_;
  std::optional<std::pair<int64_t, int64_t>> last_;
};

}  // namespace talvane::wayland
