// Writes protocol messages as lines to the client and filters log notifications by the client's level.
#include "talvane_mcp/client_channel.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "talvane_mcp/protocol.h"

namespace talvane::mcp {
namespace {

// Indexed by ClientLogLevel's numeric value, so the order must match the enum's: debug is 0 and
// emergency is 7. That shared order is what lets Log compare levels with a plain <.
constexpr std::array<std::string_view, 8> kLevelNames = {"debug", "info",     "notice", "warning",
                                                         "error", "critical", "alert",  "emergency"};

}  // namespace

// Searches for an exact, case-sensitive name and turns its index into the enum. "Warning" or
// "warn" finds nothing and gives nullopt.
std::optional<ClientLogLevel> ParseClientLogLevel(std::string_view name) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == name) return static_cast<ClientLogLevel>(i);
  }
  return std::nullopt;
}

std::string_view ClientLogLevelName(ClientLogLevel level) { return kLevelNames[static_cast<size_t>(level)]; }

ClientChannel::ClientChannel(int fd, std::function<void()> onGone) : fd_(fd), onGone_(std::move(onGone)) {}

ClientChannel::ClientChannel(WriteFn write, std::function<void()> onGone)
    : write_(std::move(write)), onGone_(std::move(onGone)) {}

// Given a WriteFn, the whole line goes to it in one call. Otherwise it loops, because write may
// take only part of the buffer. EINTR retries the same slice, and a zero or failing write reports
// the client as gone.
bool ClientChannel::writeLine(std::string_view line) {
  if (write_) return write_(line);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

support::Status ClientChannel::Send(const support::Json& message) {
  auto text = support::WriteJson(message);
  if (!text) return text.error().Wrap("write message");
  text->push_back('\n');
  // wentNow is true only in the call that first found the client gone, so onGone_ runs once. It
  // runs after writeMu_ is released, so the callback never runs under the write lock.
  bool wentNow = false;
  {
    std::lock_guard<std::mutex> lock(writeMu_);
    if (gone_) return support::Error::New("the client has gone");
    // gone_ is set under the lock, so a concurrent Send that takes the lock next fails at once
    // without trying to write.
    if (!writeLine(*text)) gone_ = wentNow = true;
  }
  if (wentNow) {
    if (onGone_) onGone_();
    return support::Error::New("the client has gone");
  }
  return {};
}

void ClientChannel::StartLogging() {
  std::lock_guard<std::mutex> lock(logMu_);
  logging_ = true;
}

void ClientChannel::SetLogLevel(ClientLogLevel level) {
  std::lock_guard<std::mutex> lock(logMu_);
  level_ = level;
}

void ClientChannel::Log(ClientLogLevel level, std::string_view logger, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(logMu_);
    // With level_ at kWarning, an kInfo message (1 < 3) is dropped here. Before StartLogging every
    // message is dropped. The result of Send is discarded, so a message to a gone client is simply
    // lost.
    if (!logging_ || level < level_) return;
  }
  (void)Send(Notification("notifications/message",
                          support::Json::MakeRecord({{"level", ClientLogLevelName(level)},
                                                     {"logger", logger},
                                                     {"data", text}})));
}

}  // namespace talvane::mcp
