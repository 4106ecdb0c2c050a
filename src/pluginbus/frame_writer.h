// Encodes Envelopes and writes each as one whole, flushed frame; safe for many writers at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "pluginbus/envelope.h"
#include "support/error.h"
#include "support/stream.h"

namespace talvane::pluginbus {

// Writes frames through a 64 KiB buffer. The write lock covers the header,
// the payload and the flush of one frame, so frames never interleave.
// Thread-safe.
class FrameWriter {
 public:
  explicit FrameWriter(std::shared_ptr<support::ByteStream> stream);

  // Encodes `envelope` (outside the lock) and writes it as one frame, flushed
  // before returning. Errors: "encode envelope: %w", or "frame too large: %d
  // (max %d)" with nothing written; otherwise the stream's error unchanged.
  // The first write or flush failure sticks: every later call returns that
  // same error and writes nothing.
  support::Status WriteEnvelope(const Envelope& envelope);

  // True once a write or flush has failed: every later WriteEnvelope fails
  // without writing. An error of a healthy writer was a refusal before any
  // byte was written. Does not wait for the write lock.
  bool Broken() const { return broken_.load(); }

 private:
  // Both run under mu_.
  support::Status bufferedWrite(const char* data, size_t size);
  support::Status flush();

  std::shared_ptr<support::ByteStream> stream_;
  std::mutex mu_;              // the write lock: guards buffer_, failed_ and the stream's write side
  std::vector<char> buffer_;   // pending bytes, at most 64 KiB
  support::Status failed_;     // the first write or flush error, kept for good
  std::atomic<bool> broken_{false};  // set with failed_, read without the lock
};

}  // namespace talvane::pluginbus
