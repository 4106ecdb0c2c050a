// Clipboard helpers: finding xclip or xsel, running one without a shell, feeding and draining it under a time limit.
#include "talvane/linux/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "talvane/app/text.h"

extern char** environ;

namespace talvane::x11 {
namespace {

using support::Clock;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

support::Error systemError(const std::string& what, int errnum) {
  return support::Error::New(what + ": " + std::strerror(errnum));
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An eventfd that the context's cancellation writes to, so a poll wakes at once. The callback owns
// the descriptor jointly with the waiter, so a cancellation that races with the end of the wait
// never writes to a closed or reused descriptor.
class CancelWake {
 public:
  explicit CancelWake(const support::Context& ctx)
      : ctx_(ctx), fd_(std::make_shared<FileDescriptor>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    if (fd_->get() >= 0) {
      id_ = ctx_.OnCancel([fd = fd_] {
        const uint64_t one = 1;
        ssize_t n = ::write(fd->get(), &one, sizeof one);
        (void)n;
      });
    }
  }
  ~CancelWake() {
    if (id_) ctx_.RemoveOnCancel(*id_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;
  int fd() const { return fd_->get(); }

 private:
  support::Context ctx_;
  std::shared_ptr<FileDescriptor> fd_;
  std::optional<uint64_t> id_;
};

// Blocks SIGPIPE in this thread around writes to the helper and swallows the one a closed pipe
// raised, so a helper that exits early turns into EPIPE, not the end of the process.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0) wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    active_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeBlock() {
    if (!active_) return;
    if (sawEPIPE_ && !wasPending_) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void SawEPIPE() { sawEPIPE_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
  bool active_ = false;
  bool sawEPIPE_ = false;
};

// Which standard stream of the helper is our pipe; the other two go to the null device.
enum class HelperPipe { kStdout, kStdin };

struct Spawned {
  pid_t pid = -1;
  int pipeFd = -1;  // our end, non-blocking and close-on-exec
};

support::Result<Spawned> spawnHelper(const ClipboardHelper& helper, const std::vector<std::string>& command,
                                     HelperPipe which) {
  int fds[2];
  // Close-on-exec, so no other program the process starts meanwhile inherits the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("create pipe", errno);
  const int ours = which == HelperPipe::kStdout ? fds[0] : fds[1];
  const int theirs = which == HelperPipe::kStdout ? fds[1] : fds[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (which == HelperPipe::kStdout) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, theirs, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours (the host's pipes, the X connection) reaches the helper or its children.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The helper starts with no blocked signals and the default SIGPIPE, whatever this process set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, helper.path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(theirs);
  if (rc != 0) {
    ::close(ours);
    return systemError("start " + helper.path, rc);
  }
  ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
  return Spawned{pid, ours};
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// After a failed waitpid the helper's process ID may no longer be ours to signal, but its pidfd
// still names exactly that process: the helper is killed through it (when the kernel gave one)
// and then reaped if it is still our child.
void killAndReapAfterFailedWait(pid_t pid, int pidFd) {
  if (pidFd >= 0) ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

support::Error tooLargeError(const ClipboardHelper& helper, size_t most) {
  return support::Error::New("the clipboard holds more than " + std::to_string(most) + " bytes (" +
                             std::to_string(most / (1024 * 1024)) + " MiB), the most a read returns; " + helper.name +
                             " was stopped");
}

support::Status exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return support::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return support::Error::New("signal: " + app::lowerASCII(name ? name : std::to_string(WTERMSIG(status))));
  }
  return support::Error::New("helper ended with wait status " + std::to_string(status));
}

// Reads what is in the pipe now, keeping no more than `most` bytes and one beyond (which shows
// there was more); false once it reached its end or failed, or holds more than `most`.
bool drainPipe(int fd, std::string& output, size_t most) {
  char buf[16384];
  for (;;) {
    if (output.size() > most) return false;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, most + 1 - output.size()));
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Runs one helper command to its exit: feeds `input` to its standard input (kStdin) or collects
// its standard output into `output` (kStdout), at most `most` bytes. The helper's own exit ends
// the wait; a child it forked may keep the pipe open and is not waited for. The context's end,
// `limit` or output beyond `most` kill it.
support::Status runHelper(const support::Context& ctx, const ClipboardHelper& helper,
                          const std::vector<std::string>& command, HelperPipe which, std::string_view input,
                          std::string* output, std::chrono::milliseconds limit, size_t most = 0) {
  CancelWake wake(ctx);
  auto spawned = spawnHelper(helper, command, which);
  if (!spawned.ok()) return spawned.error();
  const pid_t pid = spawned->pid;
  FileDescriptor pipeFd(spawned->pipeFd);
  // Wakes the poll when the helper exits; without it (old kernels) the poll wakes every 10 ms.
  FileDescriptor exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  if (which == HelperPipe::kStdin && input.empty()) pipeFd.Close();
  size_t written = 0;
  support::Status writeFailure;
  const Clock::time_point deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      const int failure = errno;
      killAndReapAfterFailedWait(pid, exitFd.get());
      return systemError("wait for " + helper.name, failure);
    }
    if (auto err = ctx.Err()) {
      killAndReap(pid);
      return err;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      killAndReap(pid);
      return support::Error::New(helper.name + " did not exit within " + durationText(limit) + " and was killed");
    }
    Clock::time_point wakeAt = deadline;
    if (auto ctxDeadline = ctx.Deadline()) wakeAt = std::min(wakeAt, *ctxDeadline);
    auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    if (exitFd.get() < 0) waitMs = std::min<decltype(waitMs)>(waitMs, 10);

    pollfd fds[3];
    nfds_t n = 0;
    const int pipeSlot = pipeFd.get() >= 0 ? static_cast<int>(n) : -1;
    if (pipeFd.get() >= 0) {
      fds[n++] = {pipeFd.get(), static_cast<short>(which == HelperPipe::kStdout ? POLLIN : POLLOUT), 0};
    }
    if (exitFd.get() >= 0) fds[n++] = {exitFd.get(), POLLIN, 0};
    if (wake.fd() >= 0) fds[n++] = {wake.fd(), POLLIN, 0};
    if (::poll(fds, n, static_cast<int>(std::max<decltype(waitMs)>(waitMs, 0))) < 0 && errno != EINTR) {
      killAndReap(pid);
      return systemError("wait for " + helper.name, errno);
    }
    if (pipeSlot < 0 || fds[pipeSlot].revents == 0) continue;
    if (which == HelperPipe::kStdout) {
      if (!drainPipe(pipeFd.get(), *output, most)) pipeFd.Close();
      if (output->size() > most) {
        killAndReap(pid);
        return tooLargeError(helper, most);
      }
      continue;
    }
    SigpipeBlock block;
    const ssize_t w = ::write(pipeFd.get(), input.data() + written, input.size() - written);
    if (w > 0) written += static_cast<size_t>(w);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      if (errno == EPIPE) block.SawEPIPE();
      writeFailure = systemError("write to " + helper.name, errno);
      pipeFd.Close();
    }
    // The end of the input is what lets the helper go on.
    if (written == input.size()) pipeFd.Close();
  }
  // Whatever the helper wrote before it exited is in the pipe now; a child it left behind may
  // still hold the pipe open, so this reads what is there and does not wait for its end.
  if (which == HelperPipe::kStdout && pipeFd.get() >= 0) drainPipe(pipeFd.get(), *output, most);
  if (which == HelperPipe::kStdout && output->size() > most) return tooLargeError(helper, most);
  // A helper that exited before taking the whole text did not store it.
  if (which == HelperPipe::kStdin && pipeFd.get() >= 0 && !writeFailure) {
    SigpipeBlock block;
    const ssize_t w = ::write(pipeFd.get(), input.data() + written, input.size() - written);
    if (w < 0 && errno == EPIPE) block.SawEPIPE();
    writeFailure = w < 0 ? systemError("write to " + helper.name, errno)
                         : support::Error::New("write to " + helper.name + ": it exited before reading the whole text");
  }
  // A helper that failed says more by its exit status than the broken pipe it left us.
  if (auto err = exitError(status)) return err;
  return writeFailure;
}

}  // namespace

std::vector<std::string> ClipboardHelper::ReadCommand() const {
  if (name == "xclip") return {path, "-out", "-selection", "clipboard"};
  return {path, "--output", "--clipboard"};
}

std::vector<std::string> ClipboardHelper::WriteCommand() const {
  if (name == "xclip") return {path, "-in", "-selection", "clipboard"};
  return {path, "--input", "--clipboard"};
}

std::optional<ClipboardHelper> findClipboardHelper() {
  const char* env = std::getenv("PATH");
  const std::string_view path = env ? env : "";
  for (const char* name : {"xclip", "xsel"}) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t colon = path.find(':', start);
      if (colon == std::string_view::npos) colon = path.size();
      const std::string_view dir = path.substr(start, colon - start);
      start = colon + 1;
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate(dir);
      candidate.append("/").append(name);
      if (isExecutableFile(candidate)) return ClipboardHelper{name, candidate};
    }
  }
  return std::nullopt;
}

const std::optional<ClipboardHelper>& processClipboardHelper() {
  static const std::optional<ClipboardHelper> helper = findClipboardHelper();
  return helper;
}

support::Result<std::string> readClipboard(const support::Context& ctx, const std::optional<ClipboardHelper>& helper,
                                           std::chrono::milliseconds limit) {
  if (!helper) return support::Error::New(std::string(kNoClipboardHelperText));
  std::string output;
  if (auto err = runHelper(ctx, *helper, helper->ReadCommand(), HelperPipe::kStdout, {}, &output, limit,
                           kMaxClipboardReadBytes)) {
    return *err;
  }
  return output;
}

support::Status writeClipboard(const support::Context& ctx, const std::optional<ClipboardHelper>& helper,
                               std::string_view text, std::chrono::milliseconds limit) {
  if (!helper) return support::Error::New(std::string(kNoClipboardHelperText));
  return runHelper(ctx, *helper, helper->WriteCommand(), HelperPipe::kStdin, text, nullptr, limit);
}

}  // namespace talvane::x11
