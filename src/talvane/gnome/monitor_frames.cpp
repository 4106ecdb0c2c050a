// The frames of one Mutter screen cast stream through PipeWire: the stream's format, its frames converted to RGBA and kept, the copy of a region.
#include "talvane/gnome/monitor_frames.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace talvane::gnome {
namespace {

// pw_init runs once per process, on the first Connect, however many streams are opened later.
std::once_flag pipewireInit;

// The formats Mutter offers in shared memory, all four bytes a pixel.
constexpr uint32_t kFormats[] = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                 SPA_VIDEO_FORMAT_RGBA};

// The EnumFormat this consumer takes: raw video in one of kFormats, any size and rate.
const spa_pod* formatParam(spa_pod_builder& b) {
  spa_pod_frame object;
  // Builds the pod in the caller's buffer: media type video/raw, then a choice of pixel format, a
  // size range and a framerate range.
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_frame choice;
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  // An Enum choice lists its default first and then every allowed value, which is why BGRx appears
  // twice.
  spa_pod_builder_id(&b, kFormats[0]);  // the default
  for (uint32_t f : kFormats) spa_pod_builder_id(&b, f);
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  // Range choices are written as default, minimum, maximum: 1280x800 is preferred, and anything
  // from 1x1 to 16384x16384 is accepted.
  spa_pod_builder_rectangle(&b, 1280, 800);
  spa_pod_builder_rectangle(&b, 1, 1);
  spa_pod_builder_rectangle(&b, 16384, 16384);
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  // Framerate defaults to 30/1 and accepts anything from 0/1 to 240/1.
  spa_pod_builder_fraction(&b, 30, 1);
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_fraction(&b, 240, 1);
  spa_pod_builder_pop(&b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// Buffers in memory this process can map (Mutter has no DMA buffers without a GPU).
const spa_pod* buffersParam(spa_pod_builder& b) {
  spa_pod_frame object;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
  // A bitmask of acceptable data types. Both kinds end up readable through datas[0].data because
  // Connect passes PW_STREAM_FLAG_MAP_BUFFERS.
  spa_pod_builder_int(&b, (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd));
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

}  // namespace

// Holds the hook and the event table the stream is given. They live in their own heap object owned
// by listener_, so their address stays fixed while the stream refers to them.
struct MonitorFrames::Listener {
  spa_hook hook{};
  pw_stream_events events{};
};

namespace {

// Runs on the loop thread. Both an error state and a drop to unconnected go through OnError, which
// wakes every waiter; only the first message is kept.
void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* l = static_cast<MonitorFrames*>(data);
  if (state == PW_STREAM_STATE_ERROR) l->OnError(error != nullptr ? error : "stream error");
  if (state == PW_STREAM_STATE_UNCONNECTED) l->OnError("the stream was disconnected");
}

// Only a Format param that parses as raw video updates the stored format and size. Anything else
// leaves the previous values in place.
void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  if (param == nullptr || id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  static_cast<MonitorFrames*>(data)->OnFormat(info.format, info.size.width, info.size.height);
}

}  // namespace

// The loop thread is started before the core and stream exist. Every call from then until the
// unlock holds the loop lock, so no callback runs before the listener and stream are fully set up.
// On an early return, the unique_ptr destroys the partly built object, and its destructor skips
// members that are still null.
support::Result<std::unique_ptr<MonitorFrames>> MonitorFrames::Connect(uint32_t node) {
  std::call_once(pipewireInit, [] { pw_init(nullptr, nullptr); });
  std::unique_ptr<MonitorFrames> f(new MonitorFrames());
  f->loop_ = pw_thread_loop_new("talvane-frames", nullptr);
  if (f->loop_ == nullptr) return support::Error::New("PipeWire: cannot create a loop");
  f->context_ = pw_context_new(pw_thread_loop_get_loop(f->loop_), nullptr, 0);
  if (f->context_ == nullptr) return support::Error::New("PipeWire: cannot create a context");
  if (pw_thread_loop_start(f->loop_) < 0) return support::Error::New("PipeWire: cannot start its loop");

  // From here on the loop thread is running, so each call into the core or stream must hold its
  // lock.
  pw_thread_loop_lock(f->loop_);
  f->core_ = pw_context_connect(f->context_, nullptr, 0);
  if (f->core_ == nullptr) {
    pw_thread_loop_unlock(f->loop_);
    return support::Error::New(std::string("PipeWire: cannot connect: ") + std::strerror(errno));
  }
  f->stream_ = pw_stream_new(f->core_, "talvane-screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (f->stream_ == nullptr) {
    pw_thread_loop_unlock(f->loop_);
    return support::Error::New("PipeWire: cannot create a stream");
  }
  f->listener_ = std::make_unique<Listener>();
  f->listener_->events.version = PW_VERSION_STREAM_EVENTS;
  f->listener_->events.state_changed = onStateChanged;
  // First records the format through onParamChanged. It then answers with the Buffers param, so
  // the producer hands out memory of the kinds buffersParam allows. The 256-byte buffer only has
  // to hold that one small pod.
  f->listener_->events.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
    onParamChanged(data, id, param);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    auto* self = static_cast<MonitorFrames*>(data);
    uint8_t buffer[256];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof buffer);
    const spa_pod* params[] = {buffersParam(b)};
    pw_stream_update_params(self->stream_, params, 1);
  };
  // Runs on the loop thread whenever buffers are ready.
  f->listener_->events.process = [](void* data) {
    auto* self = static_cast<MonitorFrames*>(data);
    pw_buffer* latest = nullptr;
    // Only the newest of the queued buffers is worth copying.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
      // Each older buffer is queued straight back so the producer can reuse it; only `latest` is
      // kept out.
      if (latest != nullptr) pw_stream_queue_buffer(self->stream_, latest);
      latest = b;
    }
    if (latest == nullptr) return;
    spa_buffer* buf = latest->buffer;
    if (buf->n_datas > 0 && buf->datas[0].data != nullptr && buf->datas[0].chunk != nullptr) {
      const spa_data& d = buf->datas[0];
      // A header flagged corrupted means the frame is skipped, but its buffer is still queued back
      // below.
      const auto* header = static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
      const bool corrupted = header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0;
      // Offset and size are clamped to the mapping. With maxsize 100 and chunk offset 120, offset
      // becomes 100 and size becomes 0, so nothing is copied.
      const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      if (!corrupted && size > 0) {
        self->OnFrame(static_cast<const uint8_t*>(d.data) + offset, d.chunk->stride, size);
      }
    }
    pw_stream_queue_buffer(self->stream_, latest);
  };
  // f.get() is the data pointer every callback casts back to MonitorFrames.
  pw_stream_add_listener(f->stream_, &f->listener_->hook, &f->listener_->events, f.get());

  // 1024 bytes hold the EnumFormat pod with its three choices.
  uint8_t buffer[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, buffer, sizeof buffer);
  const spa_pod* params[] = {formatParam(b)};
  // AUTOCONNECT links the stream to `node`. MAP_BUFFERS has PipeWire map the buffer memory, so the
  // process callback can read the pixels directly.
  const int r = pw_stream_connect(f->stream_, PW_DIRECTION_INPUT, node,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  params, 1);
  // Unlocking lets the loop thread start delivering events. On a connect failure, returning the
  // error destroys `f`, stream included.
  pw_thread_loop_unlock(f->loop_);
  if (r < 0) return support::Error::New(std::string("PipeWire: cannot connect to node ") + std::to_string(node) + ": " + std::strerror(-r));
  return f;
}

// Stream and core are torn down under the loop lock so no callback runs midway. The thread is
// stopped only after unlocking. The context and loop it used are freed last.
MonitorFrames::~MonitorFrames() {
  if (loop_ != nullptr) pw_thread_loop_lock(loop_);
  if (stream_ != nullptr) pw_stream_destroy(stream_);
  if (core_ != nullptr) pw_core_disconnect(core_);
  if (loop_ != nullptr) {
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

// Called on the loop thread. The new size is checked against incoming data only in OnFrame.
void MonitorFrames::OnFormat(uint32_t format, int64_t width, int64_t height) {
  std::lock_guard lock(mu_);
  format_ = format;
  width_ = width;
  height_ = height;
}

// Keeps only the first failure. Notifying wakes both waits, so they return that failure instead of
// running out their deadlines.
void MonitorFrames::OnError(const char* message) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::string("PipeWire: ") + message;
  }
  changed_.notify_all();
}

void MonitorFrames::OnFrame(const uint8_t* data, int64_t stride, int64_t size) {
  {
    std::lock_guard lock(mu_);
    // Frames too small for the stored size are dropped. Each row needs at least width*4 bytes, and
    // the last row must end within `size`. For example, 1920x1080 at stride 7680 needs
    // 7680*1079+7680 = 8294400 bytes.
    if (width_ <= 0 || height_ <= 0 || stride < width_ * 4 || stride * (height_ - 1) + width_ * 4 > size) return;
    frame_.resize(static_cast<size_t>(width_ * height_ * 4));
    // The two BGR formats swap bytes 0 and 2 into RGBA order. The x formats carry padding in the
    // fourth byte, so they get alpha 255.
    const bool bgr = format_ == SPA_VIDEO_FORMAT_BGRx || format_ == SPA_VIDEO_FORMAT_BGRA;
    const bool alpha = format_ == SPA_VIDEO_FORMAT_BGRA || format_ == SPA_VIDEO_FORMAT_RGBA;
    for (int64_t y = 0; y < height_; ++y) {
      const uint8_t* in = data + y * stride;
      uint8_t* out = frame_.data() + y * width_ * 4;
      for (int64_t x = 0; x < width_; ++x, in += 4, out += 4) {
        out[0] = bgr ? in[2] : in[0];
        out[1] = in[1];
        out[2] = bgr ? in[0] : in[2];
        out[3] = alpha ? in[3] : 255;
      }
    }
    haveFrame_ = true;
    // The timestamp WaitForFrameAfter compares against.
    frameTime_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

std::optional<std::pair<int64_t, int64_t>> MonitorFrames::FrameSize() const {
  std::lock_guard lock(mu_);
  // Stays empty until a frame has been converted, even if a format has already arrived.
  if (!haveFrame_) return std::nullopt;
  return std::make_pair(width_, height_);
}

// Succeeds only once a frame stamped later than `after` exists. A stream failure ends the wait as
// an error even if such a frame is present.
support::Status MonitorFrames::WaitForFrameAfter(const support::Context& ctx,
                                                std::chrono::steady_clock::time_point after,
                                                std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // The bound counts from this call, not from `after`.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!failure_ && !(haveFrame_ && frameTime_ > after)) {
    if (auto err = ctx.Err()) return err;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return support::Error::New("GNOME screen cast: Mutter sent no frame within " +
                                 std::to_string(bound.count()) + " ms");
    }
    // Woken by a frame; the short bound lets a cancelled context end the wait.
    changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
  if (failure_) return support::Error::New("GNOME screen cast: " + *failure_);
  return std::nullopt;
}

// Waits up to kFirstFrameTimeout for the first frame, then copies a width-by-height block from (x,
// y) of the frame to (outX, outY) of `out`.
support::Status MonitorFrames::CopyRegion(const support::Context& ctx, int64_t x, int64_t y, int64_t width,
                                          int64_t height, image::RgbaImage& out, int64_t outX, int64_t outY) {
  std::unique_lock lock(mu_);
  const auto deadline = support::Clock::now() + kFirstFrameTimeout;
  while (!haveFrame_ && !failure_) {
    if (auto err = ctx.Err()) return err;
    if (support::Clock::now() >= deadline) {
      return support::Error::New("GNOME screen cast: Mutter sent no frame within " +
                                 std::to_string(kFirstFrameTimeout.count()) + " s");
    }
    // Woken by a frame; the short bound lets a cancelled context end the wait.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (failure_) return support::Error::New("GNOME screen cast: " + *failure_);
  // Both rectangles must lie wholly inside their images; nothing is clipped. On a 1920-wide frame,
  // x=1800 with width=200 fails because 2000 > 1920.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > width_ || y + height > height_ || outX < 0 ||
      outY < 0 || outX + width > out.width || outY + height > out.height) {
    return support::Error::New("GNOME screen cast: the region lies off the frame");
  }
  // Copied row by row because the frame and `out` have different widths. Each row is width*4
  // contiguous bytes in both images.
  for (int64_t row = 0; row < height; ++row) {
    std::memcpy(out.pixels.data() + ((outY + row) * out.width + outX) * 4,
                frame_.data() + ((y + row) * width_ + x) * 4, static_cast<size_t>(width) * 4);
  }
  return std::nullopt;
}

}  // namespace talvane::gnome
