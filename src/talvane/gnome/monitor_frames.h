// The frames of one Mutter screen cast stream, received through PipeWire and kept, so a screenshot is a copy of the latest frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/image/image.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace talvane::gnome {

// How long the first frame of a stream may take.
inline constexpr std::chrono::seconds kFirstFrameTimeout{5};

// A PipeWire consumer of one stream node, connected for as long as it lives: PipeWire's loop
// thread copies every frame Mutter sends (Mutter sends one when the monitor's picture changes)
// into a buffer of its own, so a screenshot waits for nothing but the first frame. Thread-safe.
class MonitorFrames {
 public:
  // Connects to PipeWire (the daemon of XDG_RUNTIME_DIR) and to `node`. Errors: "PipeWire: ...".
  static support::Result<std::unique_ptr<MonitorFrames>> Connect(uint32_t node);
  ~MonitorFrames();
  MonitorFrames(const MonitorFrames&) = delete;
  MonitorFrames& operator=(const MonitorFrames&) = delete;

  // Copies the part (x, y, width, height) of the latest frame, in frame pixels, into `out` at
  // (outX, outY), as RGBA. Waits for the first frame (bounded by the context and
  // kFirstFrameTimeout). Errors: the stream failed; no frame in time; the part lies off the frame.
  support::Status CopyRegion(const support::Context& ctx, int64_t x, int64_t y, int64_t width, int64_t height,
                             image::RgbaImage& out, int64_t outX, int64_t outY);
  // Waits until a frame has arrived after `after` (bounded by the context and `bound`). Errors:
  // the stream failed; the context's; "no frame within <bound>".
  support::Status WaitForFrameAfter(const support::Context& ctx, std::chrono::steady_clock::time_point after,
                                    std::chrono::milliseconds bound);
  // The size of the latest frame; nothing before the first.
  std::optional<std::pair<int64_t, int64_t>> FrameSize() const;

  // Called on PipeWire's thread.
  void OnFormat(uint32_t format, int64_t width, int64_t height);
  void OnFrame(const uint8_t* data, int64_t stride, int64_t size);
  void OnError(const char* message);

 private:
  MonitorFrames() = default;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  struct Listener;
  std::unique_ptr<Listener> listener_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint32_t format_ = 0;  // the negotiated SPA video format
  int64_t width_ = 0, height_ = 0;
  std::vector<uint8_t> frame_;  // the latest frame, RGBA, width_ * height_ * 4
  bool haveFrame_ = false;
  std::chrono::steady_clock::time_point frameTime_;  // when the latest frame arrived
  std::optional<std::string> failure_;
};

}  // namespace talvane::gnome
