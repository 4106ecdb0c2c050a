// Test harness for talvane-mcp: runs the real binary on pipes and speaks newline-delimited JSON-RPC with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/child_process.h"
#include "support/context.h"
#include "support/json.h"

namespace talvane::mcptest {

using namespace std::chrono_literals;

// A running talvane-mcp. Every line it writes on standard output is parsed as it arrives;
// lines that are not JSON are kept in BadLines(). Every wait takes a timeout, so a hung server
// fails the test instead of blocking it. One test thread drives it.
class McpProcess {
 public:
  static std::unique_ptr<McpProcess> Start(const std::vector<std::string>& args, host::EnvChanges env = {});
  ~McpProcess();

  pid_t Pid() const { return child_->Pid(); }
  void SendLine(std::string_view line);
  void Send(const support::Json& message);
  // Closes the server's standard input, as a client does to end the session.
  void CloseInput();

  // The next message not yet taken, or nullopt after `timeout`.
  std::optional<support::Json> Next(std::chrono::milliseconds timeout = 30s);
  // The reply whose id equals `id`; messages read on the way are kept for Seen().
  std::optional<support::Json> Reply(const support::Json& id, std::chrono::milliseconds timeout = 30s);
  // Sends a request and waits for its reply.
  std::optional<support::Json> Request(const support::Json& id, const std::string& method,
                                       support::Json params = support::Json::MakeObject(),
                                       std::chrono::milliseconds timeout = 30s);
  // initialize with `version`, then notifications/initialized; returns the result.
  support::Json Initialize(const std::string& version = "2025-11-25");
  // Every message read so far that Reply passed over (notifications, other replies).
  const std::vector<support::Json>& Seen() const { return seen_; }
  // Messages that arrive within `quiet` (a message arriving restarts the wait).
  std::vector<support::Json> Drain(std::chrono::milliseconds quiet);

  std::optional<host::ExitStatus> WaitExit(std::chrono::milliseconds timeout);
  std::string Stderr() const;
  std::vector<std::string> BadLines() const;
  // Process IDs of the server's children (the plugin, a private X server).
  std::vector<pid_t> Children() const;

 private:
  McpProcess() = default;
  void readLines();
  void readStderr();

  std::unique_ptr<host::ChildProcess> child_;
  int in_ = -1, out_ = -1, err_ = -1;
  std::thread outReader_, errReader_;
  std::shared_ptr<support::WaitPoint> point_ = std::make_shared<support::WaitPoint>();
  // point_->mu guards the four fields below.
  std::deque<support::Json> messages_;
  std::vector<std::string> badLines_;
  std::string stderr_;
  bool outEnded_ = false;
  std::vector<support::Json> seen_;  // test thread only
};

// Path of the talvane-mcp binary under test.
std::string McpBinary();

}  // namespace talvane::mcptest
