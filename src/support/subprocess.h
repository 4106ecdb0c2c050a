// Helper programs run without a shell: PATH lookup, the executable test, starting with chosen standard streams, a descriptor that cancellation wakes, and a bounded wait that kills what outlives it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace talvane::support {

// True when `path` names a regular file (links followed) this process may execute.
bool IsExecutableFile(const std::string& path);

// How a PATH lookup treats the entries that are not absolute directories.
enum class RelativePathEntries {
  kSkip,    // passed over, so what runs never depends on the working directory
  kSearch,  // searched from the working directory; an empty entry means "."
};

// The first executable file `<dir>/<name>` for the directories of `pathList` (colon-separated,
// as PATH), in order; nullopt when there is none. `name` is used as given, slashes included.
std::optional<std::string> FindInPath(std::string_view name, std::string_view pathList,
                                      RelativePathEntries relative);

// How to start a program with Spawn.
struct SpawnOptions {
  std::string program;            // the file that runs: a path, never looked up
  std::vector<std::string> argv;  // its arguments, argv[0] first
  std::string workingDir;         // empty: this process's own
  // Descriptors of this process placed on the child's standard streams; -1 puts the null device
  // there. The stream with -1 for stderrFd follows stdoutFd when that is -1 too.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// The outcome of Spawn: the child's PID, or the errno of the step that failed (callers word it).
struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

// Starts `options.program` with posix_spawn: no shell, this process's environment, the standard
// streams asked for and no other descriptor of this process, an empty signal mask and every
// signal at its default disposition (whatever this process blocks or ignores). The caller reaps
// the child: KillAndReap, ReapInBackground or a ChildWait.
Spawned Spawn(const SpawnOptions& options);

// Sends SIGKILL to `pid` and reaps it.
void KillAndReap(pid_t pid);

// Reaps `pid` on a detached thread of its own once it ends, so it never lingers as a zombie; its
// outcome is dropped. Errors: the thread could not be started (the child is then left unreaped).
Status ReapInBackground(pid_t pid);

// An eventfd that `ctx`'s cancellation makes readable, so a poll over it wakes at once. The
// cancellation callback owns the descriptor jointly with this object, so a cancellation that
// races with the end of the wait never writes to a closed or reused descriptor.
class CancelWake {
 public:
  explicit CancelWake(const Context& ctx);
  ~CancelWake();
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;
  // The descriptor to poll for reading; -1 when no eventfd could be made.
  int Fd() const;

 private:
  struct Descriptor;
  Context ctx_;
  std::shared_ptr<Descriptor> fd_;
  std::optional<uint64_t> id_;
};

// Waits on one spawned child under a context and a time limit, together with one descriptor of
// the caller's (the child's pipe). Not thread-safe; the child is the caller's to have reaped.
class ChildWait {
 public:
  enum class Event {
    kExited,    // the child has ended and is reaped; WaitStatus() tells how
    kReady,     // the caller's descriptor is ready
    kCanceled,  // the context ended first: the child was killed and reaped
    kTimedOut,  // the limit passed first: the child was killed and reaped
  };

  ChildWait(const Context& ctx, pid_t pid, Clock::duration limit);
  ~ChildWait();
  ChildWait(const ChildWait&) = delete;
  ChildWait& operator=(const ChildWait&) = delete;

  // Waits for the first of: the child's exit, the context's end, the limit, `fd` (unless -1)
  // ready for `events`. Errors: a failing waitpid or poll, as the system's text; the child is
  // then killed and reaped.
  Result<Event> Next(int fd, short events);
  // The wait status of a child that has exited (after kExited).
  int WaitStatus() const { return status_; }
  // Kills and reaps the child before it ends by itself.
  void Kill();

 private:
  void killAfterFailedWait();

  Context ctx_;
  pid_t pid_;
  Clock::time_point deadline_;
  CancelWake wake_;
  int exitFd_;  // a pidfd, readable once the child exits; -1 on kernels without pidfds
  int status_ = 0;
};

}  // namespace talvane::support
