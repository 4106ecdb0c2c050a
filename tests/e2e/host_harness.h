// A minimal plugin host for end-to-end runs: starts the real talvane binary and speaks frames over its pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace talvane::e2e {

using namespace std::chrono_literals;

// One frame read from the plugin: the payload as sent and its parsed envelope.
struct Frame {
  std::string payload;
  support::Json envelope;

  std::string Kind() const;
  std::string Method() const;
  std::string ID() const;
  // A member of the envelope, or null.
  const support::Json& Member(std::string_view key) const;
};

// How a plugin process ended.
struct ExitInfo {
  bool exited = false;  // false: killed by a signal
  int code = -1;        // exit status, or the signal number
};

// A running plugin process with its standard streams on pipes. Every wait takes a timeout, so a
// hung plugin fails the caller instead of blocking it. Not thread-safe: one caller drives it.
// The destructor kills a process that is still running and reaps it.
class PluginProcess {
 public:
  struct Options {
    std::string binary;
    // Environment changes over the host's own: a value sets, nullopt removes. DISPLAY,
    // WAYLAND_DISPLAY, XDG_SESSION_TYPE and YARVEX_* variables are removed unless set here.
    std::map<std::string, std::optional<std::string>> env;
  };

  static support::Result<std::unique_ptr<PluginProcess>> Start(const Options& options);
  // Sees the payload of every frame sent (toPlugin true) and read.
  using Observer = std::function<void(bool toPlugin, const std::string& payload)>;
  void SetObserver(Observer observer) { observer_ = std::move(observer); }
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // Writes one frame: a 4-byte big-endian length, then the compact JSON of `envelope`.
  support::Status Send(const support::Json& envelope);
  // Writes bytes as they are (for malformed frames).
  support::Status SendRaw(const std::string& bytes);
  // The same, failing instead of blocking once `timeout` has passed: for a plugin that may stop
  // reading. Returns how many bytes were written with the error.
  support::Status SendRawWithin(const std::string& bytes, std::chrono::milliseconds timeout, size_t* written = nullptr);
  // Bytes written to the plugin's standard input that it has not read yet.
  size_t StdinUnread() const;
  // Sets the capacity of the pipe to the plugin's standard input (at most /proc/sys/fs/pipe-max-size).
  support::Status SetStdinPipeBytes(int bytes);
  // Reads the next frame. Fails on timeout, on a malformed frame, or with "end of stream" when
  // the plugin closed its standard output at a frame boundary.
  support::Result<Frame> Read(std::chrono::milliseconds timeout = 5s);
  // Closes the plugin's standard input: the host has gone.
  void CloseStdin();
  // Waits for the process to end, collecting its standard error meanwhile.
  support::Result<ExitInfo> Wait(std::chrono::milliseconds timeout = 10s);
  // Everything the plugin wrote to standard error so far.
  const std::string& Stderr() const { return stderr_; }
  pid_t Pid() const { return pid_; }

 private:
  PluginProcess() = default;
  // Moves available output into the buffers; waits at most until `deadline` for some.
  // Returns false on timeout.
  bool pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_fd_ = -1;
  std::string out_;     // bytes of stdout not yet returned as frames
  std::string stderr_;  // all of stderr
  bool stdoutEnded_ = false;
  std::optional<ExitInfo> exit_;
  Observer observer_;
};

// Envelope builders for the host side.
support::Json Request(const std::string& id, const std::string& method, support::Json params);
support::Json Response(const std::string& id, support::Json result);
support::Json ErrorReply(const std::string& id, const std::string& code, const std::string& message);

// The host's part of the conversation, on top of PluginProcess.
class Host {
 public:
  explicit Host(PluginProcess& plugin) : plugin_(plugin) {}

  // Reads the plugin's system.hello and answers it granting `caps`. Returns the hello frame.
  support::Result<Frame> Handshake(const std::vector<std::string>& caps);
  // Sends lifecycle.load with `config`, answers the plugin's tool.register, and returns the load's
  // reply. `registerFrame` receives the tool.register request when given.
  support::Result<Frame> Load(const support::Json& config, Frame* registerFrame = nullptr);
  // Sends tool.execute and returns the reply, waiting for it at most `timeout`.
  support::Result<Frame> Execute(const std::string& tool, const support::Json& args,
                                 std::chrono::milliseconds timeout = 5s);
  // Sends a request and returns the reply with its ID; any other frame in between is an error.
  support::Result<Frame> Call(const std::string& method, support::Json params, std::chrono::milliseconds timeout = 5s);
  // Reads the next frame and checks that it is a REQUEST for `method`.
  support::Result<Frame> ExpectRequest(const std::string& method);

 private:
  PluginProcess& plugin_;
  int nextID_ = 1;
};

// Text for logs and failures: the payload of a frame, or an error's message.
std::string Describe(const support::Result<Frame>& frame);

}  // namespace talvane::e2e
