// The stdio stream, the capability list of the stdio entry, and ServeStdioWithCapabilities.
#include "applicationsdk/stdio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "applicationsdk/application.h"

namespace talvane::applicationsdk {

const std::vector<std::string>& defaultStdioCapabilities() {
  static const std::vector<std::string> kCaps = {
      "tool.register", "tool.unregister", "hook.register", "hook.unregister",
      "perception.emit", "perception.route", "system.log", "system.ping",
  };
  return kCaps;
}

// Example: extra {"", "system.ping", "x", "x"} gives the eight defaults then "x", because the
// empty name is skipped, "system.ping" keeps its default place and the second "x" is dropped.
std::vector<std::string> stdioCapabilities(const std::vector<std::string>& extra) {
  std::vector<std::string> all = defaultStdioCapabilities();
  all.insert(all.end(), extra.begin(), extra.end());
  std::vector<std::string> kept;
  for (std::string& name : all) {
    if (name.empty() || std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    // Moving out of `all` is fine because it is a local copy, never the static defaults.
    kept.push_back(std::move(name));
  }
  return kept;
}

// If pipe2 fails, both wake descriptors stay -1 and Read then polls only readFd, so InterruptRead
// does nothing.
stdioRW::stdioRW(int readFd, int writeFd) : readFd(readFd), writer(writeFd, writeFd, support::CloseFds::kNo) {
  int fds[2];
  // Without the pipe reading cannot be interrupted, and nothing else changes.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead = fds[0];
    wakeWrite = fds[1];
  }
}

stdioRW::~stdioRW() {
  if (wakeRead >= 0) ::close(wakeRead);
  if (wakeWrite >= 0) ::close(wakeWrite);
}

support::Result<size_t> stdioRW::Read(char* buffer, size_t size) {
  if (size == 0) return size_t{0};
  for (;;) {
    pollfd fds[2] = {{readFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    // The timeout of -1 waits without limit; with no wake pipe only the first entry is passed, so
    // fds[1] is never looked at.
    int ready = ::poll(fds, wakeRead >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return support::Error::New(std::string("read: ") + std::strerror(errno));
    }
    // The wake pipe is checked before the input, so an interrupt wins even when input is also
    // ready; its byte is never read, so every later Read ends here too.
    if (wakeRead >= 0 && fds[1].revents != 0) return support::ErrEOF();
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(readFd, buffer, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return support::ErrEOF();
    // A descriptor that reports readable may still have nothing to read when it is non-blocking,
    // so the loop polls again instead of failing.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return support::Error::New(std::string("read: ") + std::strerror(errno));
  }
}

support::Status stdioRW::Write(const char* data, size_t size) { return writer.Write(data, size); }

support::Status stdioRW::Close() { return {}; }

void stdioRW::InterruptRead() {
  if (wakeWrite < 0) return;
  char byte = 1;
  // The pipe stays readable once written; a full pipe already wakes readers.
  (void)!::write(wakeWrite, &byte, 1);
}

bool stdioRW::InputEnded() const {
  // A timeout of 0 makes this a check without waiting; POLLRDHUP must be asked for, while POLLHUP,
  // POLLERR and POLLNVAL are always reported.
  pollfd fd{readFd, POLLRDHUP, 0};
  // Unread bytes do not hide the hang-up: a pipe reports it as soon as its last writer has gone.
  if (::poll(&fd, 1, 0) <= 0) return false;
  // POLLNVAL counts as ended, so a descriptor that is not open reads as input that has ended.
  return (fd.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

support::Status serveWithCapabilities(const support::Context& ctx, std::shared_ptr<pluginsdk::Plugin> plugin,
                                      const std::vector<std::string>& extraCapabilities,
                                      std::shared_ptr<support::ByteStream> rw) {
  auto sdk = NewSDK(std::move(plugin));
  // The wanted capabilities must be set before ServeRW, whose handshake asks the host for them.
  sdk->SetCapsWanted(stdioCapabilities(extraCapabilities));
  return sdk->ServeRW(ctx, std::move(rw));
}

support::Status ServeStdioWithCapabilities(const support::Context& ctx, std::shared_ptr<pluginsdk::Plugin> plugin,
                                           const std::vector<std::string>& extraCapabilities) {
  return serveWithCapabilities(ctx, std::move(plugin), extraCapabilities,
                               std::make_shared<stdioRW>(STDIN_FILENO, STDOUT_FILENO));
}

}  // namespace talvane::applicationsdk
