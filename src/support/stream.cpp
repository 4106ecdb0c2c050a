// Byte streams over file descriptors: poll-based reads, writes tried at once where they cannot block, and a Close from another thread that wakes them.
#include "support/stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "support/sigpipe_guard.h"

namespace talvane::support {

const Error& ErrEOF() {
  static const Error kErr = Error::New("EOF");
  return kErr;
}

const Error& ErrUnexpectedEOF() {
  static const Error kErr = Error::New("unexpected EOF");
  return kErr;
}

const Error& ErrClosed() {
  static const Error kErr = Error::New("file already closed");
  return kErr;
}

namespace {

// "write: broken pipe" from the operation and errno.
Error SysError(std::string_view op, int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error::New(std::string(op) + ": " + text);
}

struct FdKind {
  bool socket = false;
  bool fifo = false;
  bool nonblocking = false;
};

FdKind KindOf(int fd) {
  FdKind kind;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    kind.socket = S_ISSOCK(st.st_mode);
    kind.fifo = S_ISFIFO(st.st_mode);
  }
  int flags = ::fcntl(fd, F_GETFL);
  kind.nonblocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  return kind;
}

enum class PollResult { kReady, kWoken, kFailed };

// Waits until `fd` is ready for `events` or the wake descriptor fires.
PollResult WaitReady(int fd, short events, int wakeFd, int& errnum) {
  if (fd < 0) {
    errnum = EBADF;  // poll would skip a negative descriptor and wait forever
    return PollResult::kFailed;
  }
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int rc = ::poll(fds, wakeFd >= 0 ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      errnum = errno;
      return PollResult::kFailed;
    }
    if (wakeFd >= 0 && fds[1].revents != 0) return PollResult::kWoken;
    // Readiness, hang-up and errors all let the next call report what happened.
    if (fds[0].revents != 0) return PollResult::kReady;
  }
}

}  // namespace

struct FdStream::CloseState {
  std::mutex mu;
  bool closed = false;     // guarded by mu: Close was called
  int inFlight = 0;        // guarded by mu: Read and Write calls inside the descriptors
  bool fdsClosed = false;  // guarded by mu: the descriptors were closed (kYes only)
  int wakeFd = -1;         // eventfd signalled by Close; fixed after construction
  FdKind readKind;         // fixed after construction
  FdKind writeKind;        // fixed after construction
};

FdStream::FdStream(int readFd, int writeFd, CloseFds closeFds)
    : readFd_(readFd), writeFd_(writeFd), closeFds_(closeFds), closeState_(new CloseState()) {
  closeState_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  closeState_->readKind = KindOf(readFd);
  closeState_->writeKind = KindOf(writeFd);
}

FdStream::~FdStream() {
  // No call can be in progress while the stream is destroyed.
  if (closeFds_ == CloseFds::kYes && !closeState_->fdsClosed) {
    if (readFd_ >= 0) ::close(readFd_);
    if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
  }
  if (closeState_->wakeFd >= 0) ::close(closeState_->wakeFd);
  delete closeState_;
}

Result<size_t> FdStream::Read(char* buffer, size_t size) {
  CloseState& state = *closeState_;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (state.closed && closeFds_ == CloseFds::kYes) return ErrClosed();
    ++state.inFlight;
  }
  Result<size_t> result = ErrClosed();
  if (size == 0) {
    result = size_t{0};
  } else {
    while (true) {
      int errnum = 0;
      PollResult ready = WaitReady(readFd_, POLLIN, state.wakeFd, errnum);
      if (ready == PollResult::kWoken) break;
      if (ready == PollResult::kFailed) {
        result = SysError("read", errnum);
        break;
      }
      ssize_t n = ::read(readFd_, buffer, size);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        result = SysError("read", errno);
      } else if (n == 0) {
        result = ErrEOF();
      } else {
        result = static_cast<size_t>(n);
      }
      break;
    }
  }
  Leave();
  return result;
}

Status FdStream::Write(const char* data, size_t size) {
  CloseState& state = *closeState_;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (state.closed && closeFds_ == CloseFds::kYes) return ErrClosed();
    ++state.inFlight;
  }
  Status result;
  {
    const FdKind& kind = state.writeKind;
    // A write that cannot block (a socket's, with MSG_DONTWAIT, or a non-blocking descriptor's)
    // is tried at once, and only waits for room when it would have blocked: one system call
    // fewer for the usual write that fits. A blocking descriptor is polled first, so a Close can
    // still interrupt a writer whose peer stalls.
    const bool writeFirst = kind.socket || kind.nonblocking;
    bool waitFirst = !writeFirst;
    SigpipeGuard sigpipe;
    size_t done = 0;
    while (done < size) {
      if (waitFirst) {
        int errnum = 0;
        PollResult ready = WaitReady(writeFd_, POLLOUT, state.wakeFd, errnum);
        if (ready == PollResult::kWoken) {
          result = ErrClosed();
          break;
        }
        if (ready == PollResult::kFailed) {
          result = SysError("write", errnum);
          break;
        }
      }
      waitFirst = !writeFirst;
      const size_t left = size - done;
      ssize_t n;
      if (kind.socket) {
        n = ::send(writeFd_, data + done, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        // A blocking pipe that polls writable takes PIPE_BUF bytes without
        // blocking, so a Close can still interrupt a writer whose peer stalls.
        const size_t chunk = kind.fifo && !kind.nonblocking && left > PIPE_BUF ? PIPE_BUF : left;
        n = ::write(writeFd_, data + done, chunk);
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) waitFirst = true;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (errno == EPIPE) sigpipe.SawEPIPE();
        result = SysError("write", errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  Leave();
  return result;
}

void FdStream::Leave() {
  CloseState& state = *closeState_;
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    --state.inFlight;
    if (state.closed && closeFds_ == CloseFds::kYes && state.inFlight == 0 && !state.fdsClosed) {
      state.fdsClosed = true;
      closeNow = true;
    }
  }
  if (closeNow) CloseDescriptors();
}

Status FdStream::CloseDescriptors() {
  Status result;
  if (readFd_ >= 0 && ::close(readFd_) != 0) result = SysError("close", errno);
  if (writeFd_ >= 0 && writeFd_ != readFd_ && ::close(writeFd_) != 0 && !result) result = SysError("close", errno);
  return result;
}

Status FdStream::Close() {
  if (closeFds_ == CloseFds::kNo) return {};
  CloseState& state = *closeState_;
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (state.closed) return {};
    state.closed = true;
    if (state.inFlight == 0) {
      state.fdsClosed = true;
      closeNow = true;
    }
  }
  if (state.wakeFd >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = ::write(state.wakeFd, &one, sizeof one);
    (void)ignored;
  }
  // A socket peer learns of the end now, even if a call still holds the descriptor.
  if (state.readKind.socket) ::shutdown(readFd_, SHUT_RDWR);
  if (state.writeKind.socket && writeFd_ != readFd_) ::shutdown(writeFd_, SHUT_RDWR);
  if (closeNow) return CloseDescriptors();
  return {};
}

}  // namespace talvane::support
