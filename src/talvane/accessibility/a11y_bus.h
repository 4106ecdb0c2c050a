// The accessibility bus over sd-bus: finding and opening it, and D-Bus calls sent in batches whose replies are awaited together.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace talvane::accessibility {

struct MessageUnref {
  void operator()(sd_bus_message* m) const;
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// The answer to one call of a batch: the reply message, or the error that came instead (a D-Bus
// error reply, the call's own timeout, a peer that left). errorName is the D-Bus error name
// ("org.freedesktop.DBus.Error.ServiceUnknown"), empty for local failures.
struct Reply {
  MessagePtr message;
  std::optional<support::Error> error;
  std::string errorName;
  bool ok() const { return message != nullptr && !error; }
};

// What the session bus says about accessibility (org.a11y.Bus and its org.a11y.Status).
struct SessionA11yStatus {
  std::string address;          // of the accessibility bus
  bool enabled = false;         // org.a11y.Status IsEnabled
  bool screenReader = false;    // org.a11y.Status ScreenReaderEnabled
  bool switchedOn = false;      // this call set IsEnabled to true
};

// Reads where the accessibility bus is and whether accessibility is on; with `switchOn`, sets
// IsEnabled to true when it is false (never to false). AT_SPI_BUS_ADDRESS, when set, names the
// bus and the session bus is then asked only about the switch (its absence is no error). Errors:
// "accessibility bus is unavailable: ..." naming what is missing.
support::Result<SessionA11yStatus> ReadSessionStatus(const support::Context& ctx, bool switchOn,
                                                     std::chrono::milliseconds timeout);

// A connection to the accessibility bus. Not thread-safe: one caller at a time (the session's
// action lock). Every call made through it is bounded by `callTimeout`.
class A11yBus {
 public:
  // Connects to `address`; errors name the bus.
  static support::Result<std::unique_ptr<A11yBus>> Open(const std::string& address,
                                                        std::chrono::milliseconds callTimeout);
  ~A11yBus();
  A11yBus(const A11yBus&) = delete;
  A11yBus& operator=(const A11yBus&) = delete;

  // A method call to fill with sd_bus_message_append; errors for a malformed destination or path.
  support::Result<MessagePtr> NewCall(const std::string& destination, const std::string& path, const char* interface,
                                      const char* member);

  // Sends every call at once and waits for all their answers, so n calls cost about one round
  // trip. Each call is bounded by the call timeout; cancellation of `ctx` or its deadline end the
  // wait (the error of the whole batch). The replies are in the order of `calls`.
  support::Result<std::vector<Reply>> Run(const support::Context& ctx, std::vector<MessagePtr> calls);

  // One call; its D-Bus error is returned in the Reply, not as the Result's error.
  support::Result<Reply> Call(const support::Context& ctx, MessagePtr call);

  // False once the connection broke (the bus went away); the owner then opens a new one.
  bool Usable() const;

  // Asks the bus daemon for the signals of each D-Bus match rule and waits until it has taken
  // them all; from then on every such signal read on this connection (also while a batch runs)
  // counts in SignalsSeen.
  support::Status AddSignalMatches(const support::Context& ctx, const std::vector<std::string>& rules);
  uint64_t SignalsSeen() const { return signals_.seen; }
  // Reads the connection until a matched signal arrives, `until` passes (no error) or `ctx` ends
  // (its error).
  support::Status AwaitSignal(const support::Context& ctx, std::chrono::steady_clock::time_point until);
  // Sends a call whose reply nobody waits for (it is queued and written out by the next read or
  // by the close).
  support::Status Send(MessagePtr call);

  // What the match callbacks write, inside this connection's reads.
  struct SignalState {
    uint64_t seen = 0;
    size_t installsPending = 0;
    std::optional<support::Error> installError;
  };

 private:
  A11yBus(sd_bus* bus, std::chrono::milliseconds callTimeout) : bus_(bus), callTimeout_(callTimeout) {}
  sd_bus* bus_;
  std::chrono::milliseconds callTimeout_;
  std::vector<sd_bus_slot*> matches_;
  SignalState signals_;
};

}  // namespace talvane::accessibility
