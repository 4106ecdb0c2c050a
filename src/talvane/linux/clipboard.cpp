// Clipboard helpers: finding xclip or xsel, running one without a shell, feeding and draining it under a time limit.
#include "talvane/linux/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/duration_text.h"
#include "support/sigpipe_guard.h"
#include "support/subprocess.h"
#include "talvane/app/text.h"

namespace talvane::linuxos {
namespace {

support::Error systemError(const std::string& what, int errnum) {
  return support::Error::New(what + ": " + std::strerror(errnum));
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

// Which standard stream of the helper is our pipe; the other two go to the null device.
enum class HelperPipe { kStdout, kStdin };

struct SpawnedHelper {
  pid_t pid = -1;
  int pipeFd = -1;  // our end, non-blocking and close-on-exec
};

support::Result<SpawnedHelper> spawnHelper(const ClipboardHelper&, const std::vector<std::string>& command,
                                           HelperPipe which) {
  int fds[2];
  // Close-on-exec, so no other program the process starts meanwhile inherits the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("create pipe", errno);
  const int ours = which == HelperPipe::kStdout ? fds[0] : fds[1];
  const int theirs = which == HelperPipe::kStdout ? fds[1] : fds[0];
  // The command's first word is the program: wl-clipboard reads and writes with two.
  support::SpawnOptions options{.program = command[0], .argv = command};
  (which == HelperPipe::kStdout ? options.stdoutFd : options.stdinFd) = theirs;
  const support::Spawned spawned = support::Spawn(options);
  ::close(theirs);
  if (spawned.error != 0) {
    ::close(ours);
    return systemError("start " + command[0], spawned.error);
  }
  ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
  return SpawnedHelper{spawned.pid, ours};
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
  auto spawned = spawnHelper(helper, command, which);
  if (!spawned.ok()) return spawned.error();
  FileDescriptor pipeFd(spawned->pipeFd);
  support::ChildWait wait(ctx, spawned->pid, limit);

  if (which == HelperPipe::kStdin && input.empty()) pipeFd.Close();
  size_t written = 0;
  support::Status writeFailure;
  for (;;) {
    auto event = wait.Next(pipeFd.get(), static_cast<short>(which == HelperPipe::kStdout ? POLLIN : POLLOUT));
    if (!event.ok()) return event.error().Wrap("wait for " + helper.name);
    if (*event == support::ChildWait::Event::kExited) break;
    if (*event == support::ChildWait::Event::kCanceled) return *ctx.Err();
    if (*event == support::ChildWait::Event::kTimedOut) {
      return support::Error::New(helper.name + " did not exit within " + support::DurationText(limit) +
                                 " and was killed");
    }
    if (which == HelperPipe::kStdout) {
      if (!drainPipe(pipeFd.get(), *output, most)) pipeFd.Close();
      if (output->size() > most) {
        wait.Kill();
        return tooLargeError(helper, most);
      }
      continue;
    }
    support::SigpipeGuard block;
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
    support::SigpipeGuard block;
    const ssize_t w = ::write(pipeFd.get(), input.data() + written, input.size() - written);
    if (w < 0 && errno == EPIPE) block.SawEPIPE();
    writeFailure = w < 0 ? systemError("write to " + helper.name, errno)
                         : support::Error::New("write to " + helper.name + ": it exited before reading the whole text");
  }
  // A helper that failed says more by its exit status than the broken pipe it left us.
  if (auto err = exitError(wait.WaitStatus())) return err;
  return writeFailure;
}

}  // namespace

std::vector<std::string> ClipboardHelper::ReadCommand() const {
  // wl-paste adds a line break unless told not to; any text type is read.
  if (name == kWaylandClipboardName) return {pastePath, "--no-newline", "--type", "text"};
  if (name == "xclip") return {path, "-out", "-selection", "clipboard"};
  return {path, "--output", "--clipboard"};
}

std::vector<std::string> ClipboardHelper::WriteCommand() const {
  if (name == kWaylandClipboardName) return {path};
  if (name == "xclip") return {path, "-in", "-selection", "clipboard"};
  return {path, "--input", "--clipboard"};
}

std::optional<ClipboardHelper> findClipboardHelper() {
  const char* env = std::getenv("PATH");
  for (const char* name : {"xclip", "xsel"}) {
    if (auto path = support::FindInPath(name, env ? env : "", support::RelativePathEntries::kSkip)) {
      return ClipboardHelper{name, std::move(*path)};
    }
  }
  return std::nullopt;
}

std::optional<ClipboardHelper> findWaylandClipboardHelper() {
  const char* env = std::getenv("PATH");
  auto copy = support::FindInPath("wl-copy", env ? env : "", support::RelativePathEntries::kSkip);
  auto paste = support::FindInPath("wl-paste", env ? env : "", support::RelativePathEntries::kSkip);
  if (!copy || !paste) return std::nullopt;
  return ClipboardHelper{std::string(kWaylandClipboardName), std::move(*copy), std::move(*paste)};
}

const std::optional<ClipboardHelper>& processWaylandClipboardHelper() {
  static const std::optional<ClipboardHelper> helper = findWaylandClipboardHelper();
  return helper;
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

}  // namespace talvane::linuxos
