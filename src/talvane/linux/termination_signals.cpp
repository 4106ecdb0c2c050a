// The self-pipe behind watchTerminationSignals: an async-signal-safe handler and the thread that reads it.
#include "talvane/linux/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace talvane::linuxos {
namespace {

// The pipe's write end; set before any handler is installed and never changed afterwards.
volatile sig_atomic_t gSignalPipe = -1;

// Only write(2), which is async-signal-safe, and errno kept for the interrupted code.
extern "C" void noteTerminationSignal(int signo) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe, &number, 1);  // a full pipe already holds a signal
  errno = saved;
}

support::Error systemError(const std::string& what) { return support::Error::New(what + ": " + std::strerror(errno)); }

}  // namespace

support::Status watchTerminationSignals(std::function<void(int signo)> onSignal) {
  int fds[2];
  // Both ends close at exec. The write end never blocks inside the handler; the read end blocks.
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("termination signal pipe");
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    auto err = systemError("termination signal pipe");
    ::close(fds[0]);
    ::close(fds[1]);
    return err;
  }
  try {
    std::thread([fd = fds[0], onSignal = std::move(onSignal)] {
      unsigned char number = 0;
      for (;;) {
        const ssize_t n = ::read(fd, &number, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;  // cannot happen while the write end stays open
      }
      onSignal(number);
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return support::Error::New(std::string("termination signal thread: ") + e.what());
  }
  gSignalPipe = fds[1];

  struct sigaction action {};
  action.sa_handler = noteTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // system calls of other threads carry on
  for (int signo : {SIGTERM, SIGINT}) {
    if (::sigaction(signo, &action, nullptr) != 0) return systemError("install handler of " + std::to_string(signo));
  }
  return std::nullopt;
}

}  // namespace talvane::linuxos
