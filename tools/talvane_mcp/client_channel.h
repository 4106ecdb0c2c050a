// The server's output to the MCP client: one JSON message per line on the protocol descriptor, and log messages at the level the client chose.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json.h"

namespace talvane::mcp {

// The log levels of the protocol (syslog's), least severe first.
enum class ClientLogLevel { kDebug, kInfo, kNotice, kWarning, kError, kCritical, kAlert, kEmergency };
std::optional<ClientLogLevel> ParseClientLogLevel(std::string_view name);
std::string_view ClientLogLevelName(ClientLogLevel level);

// Writes whole messages, each as compact JSON and a line feed, so lines from many threads
// never interleave. The first failed write means the client has gone: `onGone` runs once and
// every later Send fails at once. Thread-safe.
class ClientChannel {
 public:
  // Writes one whole line; false when the client has gone.
  using WriteFn = std::function<bool(std::string_view line)>;

  ClientChannel(int fd, std::function<void()> onGone);
  // A channel whose lines go to `write` (an HTTP session's own stream, or nowhere).
  ClientChannel(WriteFn write, std::function<void()> onGone);
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  support::Status Send(const support::Json& message);

  // Log messages ("notifications/message") go out only once the client is initialised and
  // only at or above its level (info until it sets one).
  void StartLogging();
  void SetLogLevel(ClientLogLevel level);
  void Log(ClientLogLevel level, std::string_view logger, std::string_view text);

 private:
  bool writeLine(std::string_view line);

  const int fd_ = -1;
  const WriteFn write_;
  const std::function<void()> onGone_;
  std::mutex writeMu_;  // guards the descriptor's writes and gone_
  bool gone_ = false;
  std::mutex logMu_;  // guards logging_ and level_
  bool logging_ = false;
  ClientLogLevel level_ = ClientLogLevel::kInfo;
};

}  // namespace talvane::mcp
