// Progress notifications for a tool call that takes time, sent while it runs when the client passed a progress token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "support/context.h"
#include "support/json.h"

namespace talvane::mcp {

// How long a call should take by its arguments, in milliseconds, for the tools whose length
// their arguments tell (wait, smooth moves and drags, typing or repeated keys with pauses), and
// the longest the waits on the desktop may take (their timeout); nothing for the others.
std::optional<int64_t> ExpectedMilliseconds(std::string_view tool, const support::Json::Object& args);

// Sends notifications/progress for one call: progress 0 at once, then the milliseconds elapsed
// every `every` while the call runs, and at Finish the whole (the expected total when known,
// else the time it took). Progress only grows; `total` is the expected length when known.
// Messages go through `send` from the reporter's own thread, then from the caller of Finish,
// never from both at once.
class ProgressReporter {
 public:
  using SendFn = std::function<void(support::Json notification)>;
  ProgressReporter(support::Json token, std::optional<int64_t> totalMs, SendFn sendFn, const support::Context& ctx,
                   std::chrono::milliseconds every = std::chrono::seconds(1));
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Stops the ticks and sends the last notification; call before the call's reply is written.
  // Repeating it does nothing.
  void Finish();

 private:
  void send(int64_t progress, std::string_view message);

  const support::Json token_;
  const std::optional<int64_t> total_;
  const SendFn send_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  support::CancelFunc stop_;
  std::thread ticker_;
  // Written by the ticker, then (after it is joined) by Finish: never by two threads at once.
  int64_t last_ = -1;
  bool finished_ = false;
};

}  // namespace talvane::mcp
