// Byte streams (read, write, close) over file descriptors, with the end-of-stream conditions the frame reader needs.
#pragma once

#include <cstddef>

#include "support/error.h"

namespace talvane::support {

// "EOF": the stream ended cleanly (at a boundary).
const Error& ErrEOF();
// "unexpected EOF": the stream ended inside a unit that had begun.
const Error& ErrUnexpectedEOF();
// "file already closed": the stream was closed before or during the call.
const Error& ErrClosed();

// A byte stream that can be read, written and closed. Read and Write may be
// called from different threads at once; Close may be called from any thread.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `size` bytes; returns the count read, or ErrEOF at the end.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  // Writes all `size` bytes or fails.
  virtual Status Write(const char* data, size_t size) = 0;
  virtual Status Close() = 0;
};

enum class CloseFds { kNo, kYes };

// A stream that reads `readFd` and writes `writeFd` (they may be the same
// descriptor, as for a socket). EINTR is retried; a closed peer on write gives
// an error rather than a signal (the process ignores SIGPIPE).
class FdStream : public ByteStream {
 public:
  FdStream(int readFd, int writeFd, CloseFds closeFds);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;
  Result<size_t> Read(char* buffer, size_t size) override;
  Status Write(const char* data, size_t size) override;
  // With CloseFds::kYes, shuts the descriptors down and closes them once (a
  // blocked Read or Write then returns ErrClosed, as does every later call;
  // the descriptors are closed when the last call in progress has left, so a
  // descriptor number is never reused under a running call); with kNo, does
  // nothing and succeeds.
  Status Close() override;

 private:
  // Counts a call out; the last call out after Close closes the descriptors.
  void Leave();
  Status CloseDescriptors();

  int readFd_;
  int writeFd_;
  CloseFds closeFds_;
  struct CloseState;
  CloseState* closeState_;
};

}  // namespace talvane::support
