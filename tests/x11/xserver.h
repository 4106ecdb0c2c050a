// Test fixture: a private Xvfb on a free display number, openbox on demand, helper processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvane::testing {

// A child process of the test, killed (SIGKILL) and reaped when the object ends. Children also
// die with the test process (PR_SET_PDEATHSIG), so a crashed test leaves nothing behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const;
  // Sends `signal` and waits up to `timeout` for the exit; returns the wait status, or nullopt
  // when it did not end in time (it is then killed).
  std::optional<int> Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits up to `timeout` for the child to exit by itself; its wait status, or nullopt.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

// What a command run to its end produced.
struct CommandOutput {
  int status = -1;   // exit status, or -1 when it did not exit normally or timed out
  std::string out;   // standard output
};

// Environment additions for a started process: "NAME=value" entries that override the test's.
using EnvAdditions = std::vector<std::string>;

// Starts argv[0] (searched on PATH) with stdin from /dev/null, stdout and stderr to /dev/null
// unless `inheritStderr`, and the test's environment plus `env`. The child is killed when the
// thread that started it ends (its parent-death signal follows that thread, not the process):
// start long-lived children from the test's main thread.
ChildProcess Spawn(const std::vector<std::string>& argv, const EnvAdditions& env = {}, bool inheritStderr = false);

// Runs argv to its end (at most `timeout`), feeding `input` on stdin, returning status and stdout.
CommandOutput Run(const std::vector<std::string>& argv, const EnvAdditions& env = {}, const std::string& input = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct ScreenSize {
  int width = 1024;
  int height = 768;
};

struct XServerOptions {
  // One screen per entry. Xvfb's Xinerama places every screen at the origin (mirrored outputs);
  // a nested Xephyr (see nestedIn) places them side by side, left to right.
  std::vector<ScreenSize> screens = {ScreenSize{}};
  bool xinerama = true;
  bool sharedMemory = true;  // false starts the server without MIT-SHM
  // A fixed display number (for restarting a server on the same display); empty picks a free one.
  std::optional<int> displayNumber;
  std::vector<std::string> extraArgs;
  // When set, a display (":N") to run Xephyr in instead of starting Xvfb: the way to a real
  // side-by-side multi-monitor layout without hardware.
  std::string nestedIn;
};

// A private X server for one test or test suite, stopped with everything started on it when
// the object ends. Start fails the calling test (gtest assertion) when Xvfb cannot start.
class XServer {
 public:
  static std::unique_ptr<XServer> Start(const XServerOptions& options = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", the value for DISPLAY.
  const std::string& display() const { return display_; }
  int number() const { return number_; }
  pid_t pid() const { return server_.pid(); }
  // "DISPLAY=:N" for Spawn and Run.
  EnvAdditions env() const { return {"DISPLAY=" + display_}; }

  // Starts a window manager (openbox unless `argv` names another) and waits until it has
  // taken over the screen (_NET_SUPPORTING_WM_CHECK) and manages newly mapped windows.
  // Returns false when it did not within a few seconds.
  bool StartWindowManager(const std::vector<std::string>& argv = {"openbox", "--sm-disable"});

  // Starts a client of this server (argv[0] on PATH); it is killed when the server stops.
  ChildProcess& StartClient(const std::vector<std::string>& argv, const EnvAdditions& env = {});

  // Runs a command against this server to its end.
  CommandOutput Run(const std::vector<std::string>& argv, const std::string& input = "") const;

  // Kills the server at once (SIGKILL), as a crash would; clients stay until the object ends.
  void Kill();

 private:
  XServer() = default;
  std::string display_;
  int number_ = -1;
  ChildProcess server_;
  std::vector<std::unique_ptr<ChildProcess>> clients_;
};

}  // namespace talvane::testing
