// Child processes of a host: fork and exec with everything prepared before the fork, a reaper thread, gentle then firm stops.
#include "host/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include "support/subprocess.h"

extern char** environ;

namespace talvane::host {
namespace {

using support::Error;

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Builds the child's environment as a sorted map: host entries without '=' are skipped, a repeated
// name keeps its last value, then each change sets the variable or, when nullopt, erases it.
std::map<std::string, std::string> mergedEnvironment(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  return env;
}

// The pointers point into `strings`, which must outlive the result and must not be resized; the
// trailing nullptr ends the array as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Closes every descriptor from `from` on except the ones in `keep` (sorted, all >= from).
// Runs in the forked child: system calls only.
void closeDescriptorsFrom(int from, const int* keep, int keepCount) {
  // Closes the gaps between the kept descriptors. Example: from 3 with keep {5, 9} closes 3..4,
  // then 6..8, then 10 to the end; a kept descriptor equal to `low` leaves an empty gap, which is
  // skipped.
  int low = from;
  for (int i = 0; i <= keepCount; ++i) {
    const int high = i < keepCount ? keep[i] - 1 : -1;  // -1: to the end
    if (high >= low || high == -1) {
      // ~0U asks close_range for every descriptor up to the highest possible one.
      const unsigned last = high == -1 ? ~0U : static_cast<unsigned>(high);
      if (::syscall(SYS_close_range, static_cast<unsigned>(low), last, 0) != 0) {
        // When close_range fails, descriptors are closed one at a time, the open-ended gap only up
        // to 65536.
        const int end = high == -1 ? 65536 : high;
        for (int fd = low; fd <= end; ++fd) ::close(fd);
      }
    }
    if (i < keepCount) low = keep[i] + 1;
  }
}

// Puts `fd` on `target` in the forked child; a descriptor already there only loses close-on-exec.
void placeDescriptor(int fd, int target) {
  // dup2 onto itself would change nothing, so only the flags are cleared; a descriptor made by
  // dup2 already lacks close-on-exec.
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

}  // namespace

std::string ExitStatus::Describe() const {
  if (exited) {
    // A negative code comes from reap when the status was lost, so no number is shown.
    if (code < 0) return "exited";
    return "exited with status " + std::to_string(code);
  }
  std::string text = "was killed by signal " + std::to_string(code);
  if (const char* name = ::strsignal(code); name != nullptr) text += std::string(" (") + name + ")";
  return text;
}

std::optional<std::string> ChildEnvValue(const EnvChanges& changes, const std::string& name) {
  // A change entry wins even when it removes the variable: then nullopt is returned without
  // looking at the host's environment.
  if (auto it = changes.find(name); it != changes.end()) return it->second;
  if (const char* value = std::getenv(name.c_str()); value != nullptr) return std::string(value);
  return std::nullopt;
}

support::Result<std::string> FindExecutable(const std::string& name, const std::string& path) {
  if (name.empty()) return Error::New("no program given");
  if (name.find('/') != std::string::npos) {
    // access runs first so a missing path reports its errno text rather than "not an executable
    // file".
    if (::access(name.c_str(), F_OK) != 0) return Error::New(name + ": " + std::strerror(errno));
    if (!support::IsExecutableFile(name)) return Error::New(name + ": not an executable file");
    return name;
  }
  // An empty `path` falls back to kDefaultPath.
  const std::string_view list = path.empty() ? std::string_view(kDefaultPath) : std::string_view(path);
  if (auto found = support::FindInPath(name, list, support::RelativePathEntries::kSearch)) {
    return *found;
  }
  return Error::New(name + ": not found");
}

support::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildOptions& options) {
  if (options.argv.empty()) return Error::New("no program given");
  // Merged first, so the program is looked up on the child's PATH, not the host's.
  const std::map<std::string, std::string> env = mergedEnvironment(options.env);
  const auto pathIt = env.find("PATH");
  auto executable = FindExecutable(options.argv[0], pathIt == env.end() ? "" : pathIt->second);
  if (!executable) return executable.error();

  // Everything the child needs is made before the fork: after it, the child may only make
  // system calls (another thread of ours may hold the allocator's lock).
  std::vector<std::string> args = options.argv;
  std::vector<std::string> envEntries;
  for (const auto& [name, value] : env) envEntries.push_back(name + "=" + value);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envEntries);
  const std::string& file = *executable;

  struct PipePair {
    // -1 marks an end that does not exist; closeAll closes only ends that are >= 0 and resets them
    // to -1.
    int fds[2] = {-1, -1};
  };
  PipePair in, out, err, status;
  auto closeAll = [&] {
    for (PipePair* p : {&in, &out, &err, &status}) {
      for (int& fd : p->fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  };
  auto makePipe = [&](PipePair& p) -> support::Status {
    // Every end is close-on-exec; the child's ends lose that only when placeDescriptor copies them
    // onto 0, 1 or 2.
    if (::pipe2(p.fds, O_CLOEXEC) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));
    return {};
  };
  // Only kPipe streams get a pipe; the child uses fds[0] of `in` and fds[1] of `out` and `err`.
  for (auto [stream, pair] : {std::pair{options.in, &in}, std::pair{options.out, &out}, std::pair{options.err, &err}}) {
    if (stream != ChildStream::kPipe) continue;
    if (auto e = makePipe(*pair)) {
      closeAll();
      return *e;
    }
  }
  // A file stands in the child's end of the pair.
  for (auto [stream, path, pair] : {std::tuple{options.out, &options.outPath, &out}, std::tuple{options.err, &options.errPath, &err}}) {
    if (stream != ChildStream::kFile) continue;
    // fds[0] stays -1, so the matching Take*Fd returns -1 for a file stream.
    pair->fds[1] = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (pair->fds[1] < 0) {
      const int saved = errno;
      closeAll();
      return Error::New(*path + ": " + std::strerror(saved));
    }
  }
  // Its write end is close-on-exec: a successful execve closes it and the parent's read sees end
  // of file.
  if (auto e = makePipe(status)) {
    closeAll();
    return *e;
  }

  // closeDescriptorsFrom needs the kept descriptors sorted and never closes 0 to 2, so keepFd
  // joins only from 3 on. Example: status write end 7 with keepFd 4 gives {4, 7}.
  int keep[2] = {status.fds[1], options.keepFd};
  int keepCount = options.keepFd >= 3 ? 2 : 1;
  if (keepCount == 2 && keep[0] > keep[1]) std::swap(keep[0], keep[1]);
  // Taken before the fork so the child can tell whether it has already been reparented.
  const pid_t parent = ::getpid();
  sigset_t noSignals;
  sigemptyset(&noSignals);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int saved = errno;
    closeAll();
    return Error::New("start " + options.argv[0] + ": " + std::strerror(saved));
  }
  if (pid == 0) {
    if (options.dieWithParentThread) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent ended before prctl took effect, no death signal will come, so the child
      // exits instead of running unwatched.
      if (::getppid() != parent) ::_exit(127);
    }
    // setpgid(0, 0) makes the child's process ID its group ID, which reap relies on.
    if (options.ownProcessGroup) ::setpgid(0, 0);
    // Ignored signals stay ignored across exec and a blocked mask is inherited: give the
    // program the defaults it expects.
    for (int sig = 1; sig < NSIG; ++sig) {
      // SIGKILL and SIGSTOP cannot have their action changed.
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaultAction, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    // If /dev/null cannot be opened, kNull streams keep the descriptors inherited from the parent.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto place = [&](ChildStream stream, int pipeEnd, int target) {
      // kInherit does nothing, leaving the parent's descriptor in place.
      if (stream == ChildStream::kPipe || stream == ChildStream::kFile) {
        placeDescriptor(pipeEnd, target);
      } else if (stream == ChildStream::kNull && null >= 0) {
        placeDescriptor(null, target);
      }
    };
    place(options.in, in.fds[0], 0);
    place(options.out, out.fds[1], 1);
    place(options.err, err.fds[1], 2);
    // keepFd must survive execve under the same number, so its close-on-exec flag is cleared.
    if (options.keepFd >= 0) ::fcntl(options.keepFd, F_SETFD, 0);
    closeDescriptorsFrom(3, keep, keepCount);
    ::execve(file.c_str(), argp.data(), envp.data());
    // The errno is sent to the parent, which turns it into the start error; 127 is the exit status
    // either way.
    const int failure = errno;
    ssize_t ignored = ::write(status.fds[1], &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  }

  ::close(status.fds[1]);
  status.fds[1] = -1;
  // The parent drops the child's ends so that its own reads see end of file once the child and its
  // programs close theirs.
  for (int* childEnd : {&in.fds[0], &out.fds[1], &err.fds[1]}) {
    if (*childEnd >= 0) ::close(*childEnd);
    *childEnd = -1;
  }
  // The status pipe closes unread on a successful exec; an errno arrives when it failed.
  int failure = 0;
  ssize_t got;
  do {
    got = ::read(status.fds[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(status.fds[0]);
  status.fds[0] = -1;
  // Zero bytes mean the exec succeeded; a whole int is the child's errno.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int ignored = 0;
    // The failed child is reaped here, since no reaper thread will exist for it.
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    return Error::New("start " + options.argv[0] + ": " + std::strerror(failure));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  // Killing -pid_ is only meant for a group the child leads, so the flag needs ownProcessGroup.
  child->endGroupAtExit_ = options.ownProcessGroup && options.endGroupAtExit;
  child->stdinFd_ = in.fds[1];
  child->stdoutFd_ = out.fds[0];
  child->stderrFd_ = err.fds[0];
  // The thread holds a raw pointer; the destructor joins it before the object goes away.
  child->reaper_ = std::thread([c = child.get()] { c->reap(); });
  return child;
}

void ChildProcess::reap() {
  // Wait without reaping first, so the process ID stays ours until the lock is held.
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT leaves the child a zombie, so its process ID cannot be reused yet.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  // The group's ID is the child's own, still held by its unreaped zombie, so this reaches
  // only processes of that group.
  if (rc == 0 && endGroupAtExit_) ::kill(-pid_, SIGKILL);
  {
    // The lock is held across waitpid and the update of exit_, so Signal sees either a running
    // child or a recorded status.
    std::lock_guard<std::mutex> lock(point_->mu);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) {
      exit_ = ExitStatus{true, -1};  // reaped elsewhere (SIGCHLD ignored): the status is lost
    } else if (WIFEXITED(status)) {
      exit_ = ExitStatus{true, WEXITSTATUS(status)};
    } else {
      // A status that is neither an exit nor a signal is recorded with code 0.
      exit_ = ExitStatus{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    }
  }
  // Wakes Wait callers after the lock is released.
  point_->cv.notify_all();
}

ChildProcess::~ChildProcess() {
  // Stop with SIGKILL waits until the reaper has recorded the status, so the join that follows
  // returns.
  if (!Exited()) Stop(SIGKILL, std::chrono::milliseconds(0));
  if (reaper_.joinable()) reaper_.join();
  for (int fd : {stdinFd_, stdoutFd_, stderrFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

int ChildProcess::TakeStdinFd() {
  std::lock_guard<std::mutex> lock(point_->mu);
  // The first call gets the descriptor; later calls get -1.
  return std::exchange(stdinFd_, -1);
}

int ChildProcess::TakeStdoutFd() {
  std::lock_guard<std::mutex> lock(point_->mu);
  return std::exchange(stdoutFd_, -1);
}

int ChildProcess::TakeStderrFd() {
  std::lock_guard<std::mutex> lock(point_->mu);
  return std::exchange(stderrFd_, -1);
}

std::optional<ExitStatus> ChildProcess::Exited() const {
  std::lock_guard<std::mutex> lock(point_->mu);
  return exit_;
}

support::Result<ExitStatus> ChildProcess::Wait(const support::Context& ctx) const {
  std::unique_lock<std::mutex> lock(point_->mu);
  // Returns the context's error if `ctx` ends first, otherwise the status reap recorded.
  if (auto err = support::WaitUntil(ctx, point_, lock, [this] { return exit_.has_value(); })) return *err;
  return *exit_;
}

void ChildProcess::Signal(int signal) const {
  std::lock_guard<std::mutex> lock(point_->mu);
  // exit_ is set only after reaping under this lock, so pid_ still names our child when kill runs.
  if (!exit_) ::kill(pid_, signal);
}

ExitStatus ChildProcess::Stop(int signal, std::chrono::milliseconds grace) {
  Signal(signal);
  // With SIGKILL there is no grace. Example: Stop(SIGTERM, 1s) on a child that ignores SIGTERM
  // sends SIGKILL after one second.
  if (signal != SIGKILL) {
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), grace);
    auto status = Wait(ctx);
    cancel();
    if (status) return *status;
    Signal(SIGKILL);
  }
  // Background never ends, so Wait returns only a status and the dereference is sound.
  return *Wait(support::Context::Background());
}

}  // namespace talvane::host
