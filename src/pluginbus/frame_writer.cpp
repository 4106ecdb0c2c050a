// Frame writing: encode outside the lock, then header, payload and one flush under it.
#include "pluginbus/frame_writer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "pluginbus/frame_reader.h"
#include "support/json_append.h"

namespace talvane::pluginbus {

FrameWriter::FrameWriter(std::shared_ptr<support::ByteStream> stream) : stream_(std::move(stream)) {
  buffer_.reserve(kStreamBufferBytes);
}

support::Status FrameWriter::bufferedWrite(const char* data, size_t size) {
  while (size > kStreamBufferBytes - buffer_.size()) {
    if (buffer_.empty()) {
      // Nothing buffered: a chunk at least as large as the buffer goes out directly.
      return stream_->Write(data, size);
    }
    size_t n = kStreamBufferBytes - buffer_.size();
    buffer_.insert(buffer_.end(), data, data + n);
    data += n;
    size -= n;
    if (auto err = flush()) return err;
  }
  buffer_.insert(buffer_.end(), data, data + size);
  return {};
}

support::Status FrameWriter::flush() {
  if (buffer_.empty()) return {};
  auto err = stream_->Write(buffer_.data(), buffer_.size());
  buffer_.clear();
  return err;
}

support::Status FrameWriter::WriteEnvelope(const Envelope& envelope) {
  // Written field by field: the params or result are not copied into a tree first.
  std::string payload;
  if (auto err = support::AppendCompactJson(payload, envelope)) return err->Wrap("encode envelope");
  if (payload.size() > kMaxFrameBytes) {
    return support::Error::New("frame too large: " + std::to_string(payload.size()) + " (max " +
                               std::to_string(kMaxFrameBytes) + ")");
  }
  const uint32_t length = static_cast<uint32_t>(payload.size());
  const char header[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};

  std::lock_guard<std::mutex> lock(mu_);
  if (failed_) return failed_;
  support::Status err = bufferedWrite(header, sizeof header);
  if (!err) err = bufferedWrite(payload.data(), payload.size());
  if (!err) err = flush();
  if (err) {
    // The stream's position in the frame is lost; no later frame can be trusted to the peer.
    failed_ = err;
    broken_.store(true);
    buffer_.clear();
  }
  return err;
}

}  // namespace talvane::pluginbus
