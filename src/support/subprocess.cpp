// Helper programs run without a shell: PATH walk, posix_spawn set-up, the cancellation eventfd and the bounded wait.
#include "support/subprocess.h"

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
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace talvane::support {
namespace {

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the errno of the first step that failed.
  int Prepare(const SpawnOptions& options) {
    int err = placeStream(options.stdinFd, 0, O_RDONLY);
    if (!err) err = placeStream(options.stdoutFd, 1, O_WRONLY);
    if (!err) {
      // Both output streams on the null device share one open file, as a shell's 2>&1 would.
      err = options.stderrFd < 0 && options.stdoutFd < 0 ? ::posix_spawn_file_actions_adddup2(&actions_, 1, 2)
                                                          : placeStream(options.stderrFd, 2, O_WRONLY);
    }
    if (!err && !options.workingDir.empty()) {
      err = ::posix_spawn_file_actions_addchdir_np(&actions_, options.workingDir.c_str());
    }
    // Nothing else of this process (the host's pipes, an X connection) reaches the child.
    if (!err) err = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // A request thread may block signals and the process ignores SIGPIPE; the child starts clean.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (!err) err = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (!err) err = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (!err) err = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return err;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  int placeStream(int fd, int target, int nullMode) {
    if (fd < 0) return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", nullMode, 0);
    return ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::string systemText(int errnum) { return std::strerror(errnum); }

}  // namespace

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> FindInPath(std::string_view name, std::string_view pathList,
                                      RelativePathEntries relative) {
  for (;;) {
    const size_t colon = pathList.find(':');
    const std::string_view dir = pathList.substr(0, colon);
    const bool absolute = !dir.empty() && dir.front() == '/';
    if (absolute || relative == RelativePathEntries::kSearch) {
      std::string candidate(dir.empty() ? std::string_view(".") : dir);
      candidate.append("/").append(name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    pathList.remove_prefix(colon + 1);
  }
}

Spawned Spawn(const SpawnOptions& options) {
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int err = setup.Prepare(options)) return Spawned{-1, err};
  pid_t pid = -1;
  if (int err = ::posix_spawn(&pid, options.program.c_str(), setup.actions(), setup.attr(), argv.data(), environ)) {
    return Spawned{-1, err};
  }
  return Spawned{pid, 0};
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Status ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error::New(e.what());
  }
  return std::nullopt;
}

struct CancelWake::Descriptor {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

CancelWake::CancelWake(const Context& ctx) : ctx_(ctx), fd_(std::make_shared<Descriptor>()) {
  if (fd_->fd >= 0) {
    id_ = ctx_.OnCancel([fd = fd_] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd->fd, &one, sizeof one);
    });
  }
}

CancelWake::~CancelWake() {
  if (id_) ctx_.RemoveOnCancel(*id_);
}

int CancelWake::Fd() const { return fd_->fd; }

ChildWait::ChildWait(const Context& ctx, pid_t pid, Clock::duration limit)
    : ctx_(ctx),
      pid_(pid),
      deadline_(Clock::now() + limit),
      wake_(ctx),
      exitFd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ChildWait::~ChildWait() {
  if (exitFd_ >= 0) ::close(exitFd_);
}

void ChildWait::Kill() { KillAndReap(pid_); }

// After a failed waitpid the PID may no longer be ours to signal, but the pidfd still names
// exactly that process: it is killed through it (when the kernel gave one), then reaped if it is
// still our child.
void ChildWait::killAfterFailedWait() {
  if (exitFd_ >= 0) ::syscall(SYS_pidfd_send_signal, exitFd_, SIGKILL, nullptr, 0);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<ChildWait::Event> ChildWait::Next(int fd, short events) {
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) return Event::kExited;
    if (done < 0 && errno != EINTR) {
      const int failure = errno;
      killAfterFailedWait();
      return Error::New(systemText(failure));
    }
    if (ctx_.Err()) {
      KillAndReap(pid_);
      return Event::kCanceled;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) {
      KillAndReap(pid_);
      return Event::kTimedOut;
    }
    Clock::time_point wakeAt = deadline_;
    if (auto ctxDeadline = ctx_.Deadline()) wakeAt = std::min(wakeAt, *ctxDeadline);
    auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    // Without a pidfd (old kernels) nothing wakes the poll at the exit: look every 10 ms.
    if (exitFd_ < 0) waitMs = std::min<decltype(waitMs)>(waitMs, 10);

    pollfd fds[3];
    nfds_t n = 0;
    const int fdSlot = fd >= 0 ? static_cast<int>(n) : -1;
    if (fd >= 0) fds[n++] = {fd, events, 0};
    if (exitFd_ >= 0) fds[n++] = {exitFd_, POLLIN, 0};
    if (wake_.Fd() >= 0) fds[n++] = {wake_.Fd(), POLLIN, 0};
    if (::poll(fds, n, static_cast<int>(std::max<decltype(waitMs)>(waitMs, 0))) < 0 && errno != EINTR) {
      const int saved = errno;
      KillAndReap(pid_);
      return Error::New(systemText(saved));
    }
    if (fdSlot >= 0 && fds[fdSlot].revents != 0) return Event::kReady;
  }
}

}  // namespace talvane::support
