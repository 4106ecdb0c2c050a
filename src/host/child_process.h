// Child processes of a host: started from an options struct, reaped by a thread of their own, stopped gently then firmly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace talvane::host {

// Environment changes over the host's own environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// How a child ended.
struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit status, or the signal number
  bool Success() const { return exited && code == 0; }
  // "exited with status 3", "was killed by signal 9 (Killed)".
  std::string Describe() const;
};

enum class ChildStream {
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the parent takes with Take*Fd
  kInherit,  // the parent's own descriptor
  kFile,     // a file, created or truncated (standard output and error only)
};

struct ChildOptions {
  // argv[0] is a path (with a "/") or a name looked up on the child's PATH.
  std::vector<std::string> argv;
  EnvChanges env;
  ChildStream in = ChildStream::kNull;
  ChildStream out = ChildStream::kNull;
  ChildStream err = ChildStream::kNull;
  std::string outPath, errPath;  // the files of ChildStream::kFile, made with mode 0600
  // One more descriptor the child keeps open under the same number (for example Xvfb's -displayfd).
  int keepFd = -1;
  // The child leads a process group of its own, so a Ctrl-C at the terminal reaches only the
  // host, which then shuts its children down in order.
  bool ownProcessGroup = true;
  // With ownProcessGroup: once the child has ended, and before it is reaped, every process left
  // in its group (programs it started that did not leave the group) is killed with SIGKILL. The
  // unreaped child keeps its process ID, and with it the group's, from being reused meanwhile.
  bool endGroupAtExit = false;
  // The kernel kills the child (SIGKILL) when the thread that started it ends. Meant for helpers
  // such as a private X server that must never outlive their host, started from the main thread.
  bool dieWithParentThread = false;
};

// A started child. The reaper thread collects its exit status as soon as it ends, so no zombie
// is left and no signal is ever sent to a process ID that could have been reused. The destructor
// kills a child that is still running and waits for it. Thread-safe.
class ChildProcess {
 public:
  // Starts the child. Errors: "<argv0>: not found" (not on PATH), "<path>: <reason>" (not
  // executable), "start <argv0>: <reason>" (the exec itself failed).
  static support::Result<std::unique_ptr<ChildProcess>> Start(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The parent's ends of the pipes asked for; each can be taken once (-1 afterwards). The caller
  // owns and closes what it takes.
  int TakeStdinFd();
  int TakeStdoutFd();
  int TakeStderrFd();

  // The exit status once the child has ended, else nullopt.
  std::optional<ExitStatus> Exited() const;
  // Waits until the child ends or `ctx` ends (then the context's error).
  support::Result<ExitStatus> Wait(const support::Context& ctx) const;
  // Sends `signal` unless the child has already ended.
  void Signal(int signal) const;
  // Sends `signal` to the child (not to its group: programs it started may be meant to outlive
  // it), waits up to `grace`, then kills it with SIGKILL and waits for that. Returns how it ended.
  ExitStatus Stop(int signal, std::chrono::milliseconds grace);

 private:
  ChildProcess() = default;
  void reap();

  pid_t pid_ = -1;
  bool endGroupAtExit_ = false;
  std::shared_ptr<support::WaitPoint> point_ = std::make_shared<support::WaitPoint>();
  // point_->mu guards the three descriptors (each taken once) and exit_; it is held while the
  // reaper reaps, so Signal never targets a reaped (and possibly reused) process ID.
  int stdinFd_ = -1, stdoutFd_ = -1, stderrFd_ = -1;
  std::optional<ExitStatus> exit_;
  std::thread reaper_;
};

// The value of `name` in the environment the child would get: `changes` over this process's own.
std::optional<std::string> ChildEnvValue(const EnvChanges& changes, const std::string& name);

// Finds an executable: a name with a "/" is checked as it is, another is looked up on `path`
// (a PATH-style list). Errors as for ChildProcess::Start.
support::Result<std::string> FindExecutable(const std::string& name, const std::string& path);

}  // namespace talvane::host
