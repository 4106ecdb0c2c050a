// Reads length-prefixed frames from a byte stream and decodes each into an Envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pluginbus/envelope.h"
#include "support/error.h"
#include "support/stream.h"

namespace talvane::pluginbus {

// The largest payload a frame may carry, in both directions (16 MiB).
inline constexpr uint32_t kMaxFrameBytes = 16u * 1024u * 1024u;
// The size of the buffers between a connection and its stream.
inline constexpr size_t kStreamBufferBytes = 64 * 1024;

// Turns the next frame of a stream into an Envelope. Holds a 64 KiB read
// buffer. Not thread-safe: exactly one task reads frames.
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<support::ByteStream> stream);

  // Reads exactly one frame. Errors: the stream's own, unchanged (ErrEOF when
  // the stream ends before a header or right after one, ErrUnexpectedEOF when
  // it ends inside one); "invalid frame length %d" for 0 or more than 16 MiB
  // (nothing of the payload is read); "decode envelope: %w" for a payload that
  // is not one envelope object. After an error the reader must not be used again.
  support::Result<Envelope> ReadEnvelope();
  // The payload size of the last frame ReadEnvelope returned.
  size_t LastFrameBytes() const { return lastFrameBytes_; }

 private:
  // Fills `out` completely: ErrEOF when nothing at all was read, ErrUnexpectedEOF
  // when the stream ended part way, else the stream's error.
  support::Status readFull(char* out, size_t size);
  // Refills the empty buffer with one read of the stream.
  support::Status fill();

  std::shared_ptr<support::ByteStream> stream_;
  std::vector<char> buffer_;
  size_t start_ = 0;  // first unread byte of buffer_
  size_t end_ = 0;    // one past the last buffered byte
  size_t lastFrameBytes_ = 0;
};

}  // namespace talvane::pluginbus
