// The accessibility bus over sd-bus: finding and opening it, and D-Bus calls sent in batches whose replies are awaited together.
#include "talvane/accessibility/a11y_bus.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "support/duration_text.h"
#include "support/environment.h"
#include "support/subprocess.h"

namespace talvane::accessibility {
namespace {

// The session bus's accessibility service: its well-known name, object path and status interface;
// the name also serves as the interface of GetAddress in ReadSessionStatus.
constexpr const char* kBusService = "org.a11y.Bus";
constexpr const char* kBusObject = "/org/a11y/bus";
constexpr const char* kStatusInterface = "org.a11y.Status";
// Calls in flight at once: enough to cover a round trip, few enough that a slow application's
// socket never holds thousands of our requests.
constexpr size_t kWindow = 512;
// How much longer a batch may take than its calls' own timeouts.
constexpr std::chrono::milliseconds kBatchSlack{500};

// Flushes before closing, so calls queued by Send that have not yet been written still go out when
// the connection is dropped.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

// Releasing the slot of a pending asynchronous call removes its callback, so a reply that arrives
// after the waiting function has returned never writes through a Pending that no longer exists.
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Microseconds on CLOCK_MONOTONIC, the clock sd-bus uses for call timeouts and sd_bus_get_timeout,
// so every deadline here compares directly with the bus's own timeout.
uint64_t monotonicMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// sd-bus returns failures as negative errno values, so the sign is flipped before strerror; for
// example, -ECONNREFUSED gives "Connection refused".
std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

support::Error unavailable(const std::string& why) {
  return support::Error::New("accessibility bus is unavailable: " + why);
}

// Separates "the condition held" from "the time ran out", so pump can treat running out of time as
// an error while AwaitSignal treats it as a normal end.
enum class PumpEnd { kDone, kDeadline };

// Reads and dispatches `bus` until `done` holds or the deadline passes; ends early with the
// context's error when `ctx` ends.
support::Result<PumpEnd> pumpUntil(sd_bus* bus, const support::Context& ctx, uint64_t deadline,
                                   const std::function<bool()>& done) {
  // Its descriptor is polled beside the bus so that ending ctx wakes the wait; when Fd() is
  // negative, only the bus is polled, and cancellation is noticed at the next wakeup (at most 60 s
  // later).
  support::CancelWake cancelled(ctx);
  for (;;) {
    // Processing comes first, so a reply already buffered is dispatched and counted before the
    // cancellation and deadline checks; a batch that finished at its deadline still succeeds.
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return support::Error::New("accessibility bus: " + errnoText(processed));
    if (done()) return PumpEnd::kDone;
    if (auto err = ctx.Err()) return *err;
    const uint64_t now = monotonicMicros();
    if (now >= deadline) return PumpEnd::kDeadline;
    // sd-bus may hold more parsed messages in its buffer; polling now could block while they wait,
    // so the loop processes again instead.
    if (processed > 0) continue;
    uint64_t wakeAt = deadline;
    uint64_t busTimeout = 0;
    // Wakes at the earlier of our deadline and sd-bus's next call timeout, so an expiring call's
    // timeout error is dispatched to its callback instead of waiting for the batch deadline. With
    // no timeout pending, sd-bus reports UINT64_MAX and the min keeps the deadline.
    if (sd_bus_get_timeout(bus, &busTimeout) >= 0) wakeAt = std::min(wakeAt, busTimeout);
    const int events = sd_bus_get_events(bus);
    if (events < 0) return support::Error::New("accessibility bus: " + errnoText(events));
    // The events come from sd-bus: POLLOUT is included while messages wait to be written, so this
    // same wait also drains outgoing calls.
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {cancelled.Fd(), POLLIN, 0}};
    const uint64_t waitMicros = wakeAt > now ? wakeAt - now : 0;
    // Rounds up to whole milliseconds so a short wait does not become a zero-timeout spin (1 µs
    // left waits 1 ms; 1500 µs waits 2 ms), and caps at 60000 ms so the value fits in an int.
    const int waitMs = static_cast<int>(std::min<uint64_t>((waitMicros + 999) / 1000, 60000));
    // An interrupted poll counts as an ordinary wakeup: the loop processes the bus and checks the
    // conditions again.
    if (::poll(fds, cancelled.Fd() >= 0 ? 2 : 1, waitMs) < 0 && errno != EINTR) {
      return support::Error::New(std::string("accessibility bus: wait: ") + std::strerror(errno));
    }
  }
}

// Waits on `bus` until `done` holds; the deadline passing is an error naming `limit`.
support::Status pump(sd_bus* bus, const support::Context& ctx, uint64_t deadline, const std::function<bool()>& done,
                     std::chrono::milliseconds limit) {
  auto end = pumpUntil(bus, ctx, deadline, done);
  if (!end.ok()) return end.error();
  if (*end == PumpEnd::kDeadline) {
    return support::Error::New("accessibility bus: no answer within " + support::DurationText(limit));
  }
  return std::nullopt;
}

// Returns an absolute monotonic time in microseconds: now plus `limit`, or the context's deadline
// if that is sooner. The context deadline lives on another clock, so only the time remaining is
// carried over, and a past deadline gives zero. Example: limit 2000 ms and 300 ms left on ctx
// gives now + 300000.
uint64_t deadlineFor(const support::Context& ctx, std::chrono::milliseconds limit) {
  uint64_t deadline = monotonicMicros() + static_cast<uint64_t>(limit.count()) * 1000u;
  if (auto ctxDeadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*ctxDeadline - support::Clock::now());
    deadline = std::min(deadline, monotonicMicros() + static_cast<uint64_t>(std::max<int64_t>(left.count(), 0)));
  }
  return deadline;
}

// Per-call userdata for onReply: where its answer goes and the counter shared by a whole batch. It
// must stay at a fixed address until the call's slot is released.
struct Pending {
  Reply* reply;
  size_t* answered;
};

// Every answer counts, error or not, including the error sd-bus delivers on its own when a call
// times out or the connection drops, so `answered` always reaches the number of calls that were
// queued.
int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  ++*p->answered;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    p->reply->errorName = e && e->name ? e->name : "";
    std::string text = p->reply->errorName;
    if (e && e->message && *e->message) text += std::string(": ") + e->message;
    p->reply->error = support::Error::New(text.empty() ? "unknown D-Bus error" : text);
    return 0;
  }
  // The callback's message belongs to sd-bus and is released after the callback returns; taking a
  // reference keeps it alive inside the Reply.
  p->reply->message.reset(sd_bus_message_ref(m));
  return 0;
}

// A blocking call on the session bus with its own bound.
support::Result<MessagePtr> sessionCall(sd_bus* bus, const support::Context& ctx, MessagePtr call,
                                        std::chrono::milliseconds limit, std::string* errorName) {
  // Sends asynchronously and pumps instead of making a blocking sd-bus call, so the wait ends on
  // ctx cancellation or its deadline. The slot is declared after `reply` and `pending` and is
  // destroyed first, which removes the callback before they go away.
  Reply reply;
  size_t answered = 0;
  Pending pending{&reply, &answered};
  sd_bus_slot* raw = nullptr;
  if (int r = sd_bus_call_async(bus, &raw, call.get(), onReply, &pending, static_cast<uint64_t>(limit.count()) * 1000u);
      r < 0) {
    return support::Error::New("session bus: " + errnoText(r));
  }
  SlotPtr slot(raw);
  if (auto err = pump(bus, ctx, deadlineFor(ctx, limit), [&] { return answered > 0; }, limit)) return *err;
  if (reply.error) {
    if (errorName) *errorName = reply.errorName;
    return *reply.error;
  }
  return std::move(reply.message);
}

// Properties.Get answers with a variant; only a variant holding a boolean is accepted.
support::Result<bool> readStatusFlag(sd_bus* bus, const support::Context& ctx, const char* property,
                                     std::chrono::milliseconds limit) {
  sd_bus_message* raw = nullptr;
  if (int r = sd_bus_message_new_method_call(bus, &raw, kBusService, kBusObject, "org.freedesktop.DBus.Properties",
                                             "Get");
      r < 0) {
    return support::Error::New("session bus: " + errnoText(r));
  }
  MessagePtr call(raw);
  sd_bus_message_append(call.get(), "ss", kStatusInterface, property);
  auto reply = sessionCall(bus, ctx, std::move(call), limit, nullptr);
  if (!reply.ok()) return reply.error();
  int value = 0;
  if (sd_bus_message_read(reply->get(), "v", "b", &value) < 0) {
    return support::Error::New(std::string("org.a11y.Status ") + property + " is not a boolean");
  }
  return value != 0;
}

using SignalCounters = A11yBus::SignalState;

// The callbacks of AddSignalMatches: a matched signal, and the bus daemon's answer to a rule.
int onSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
  ++static_cast<SignalCounters*>(userdata)->seen;
  return 0;
}

// Runs once per AddMatch answer. Only the first refusal is kept; every answer lowers the pending
// count, so the wait in AddSignalMatches ends even when rules are refused.
int onMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<SignalCounters*>(userdata);
  --state->installsPending;
  if (sd_bus_message_is_method_error(m, nullptr) && !state->installError) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    state->installError = support::Error::New(std::string("accessibility bus refused a signal match: ") +
                                              (e && e->message ? e->message : "unknown error"));
  }
  return 0;
}

}  // namespace

void MessageUnref::operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }

support::Result<SessionA11yStatus> ReadSessionStatus(const support::Context& ctx, bool switchOn,
                                                     std::chrono::milliseconds timeout) {
  // Checked before anything else, so an already-ended context opens no connection.
  if (auto err = ctx.Err()) return *err;
  SessionA11yStatus status;
  const std::string fixedAddress = support::environmentValue("AT_SPI_BUS_ADDRESS");
  sd_bus* rawBus = nullptr;
  if (int r = sd_bus_open_user(&rawBus); r < 0) {
    // Without a session bus, the fixed address alone is enough; the flags stay false.
    if (!fixedAddress.empty()) {
      status.address = fixedAddress;
      return status;
    }
    return unavailable("cannot connect to the session bus: " + errnoText(r));
  }
  BusPtr bus(rawBus);
  sd_bus_message* raw = nullptr;
  if (int r = sd_bus_message_new_method_call(bus.get(), &raw, kBusService, kBusObject, kBusService, "GetAddress");
      r < 0) {
    return unavailable("session bus: " + errnoText(r));
  }
  std::string errorName;
  auto reply = sessionCall(bus.get(), ctx, MessagePtr(raw), timeout, &errorName);
  if (!reply.ok()) {
    // A cancelled or expired context wins over the fixed-address fallback, so the caller sees its
    // context error.
    if (auto err = ctx.Err()) return *err;
    if (!fixedAddress.empty()) {
      status.address = fixedAddress;
      return status;
    }
    // These names mean nothing owns org.a11y.Bus and it cannot be activated, which gets its own
    // explanation.
    if (errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        errorName == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        errorName == "org.freedesktop.DBus.Error.Spawn.ServiceNotFound") {
      return unavailable("org.a11y.Bus is not on the session bus (at-spi2-core is not installed or not running)");
    }
    return unavailable("org.a11y.Bus GetAddress: " + reply.error().Message());
  }
  const char* address = nullptr;
  if (sd_bus_message_read(reply->get(), "s", &address) < 0 || !address || !*address) {
    return unavailable("org.a11y.Bus gave no address");
  }
  status.address = fixedAddress.empty() ? address : fixedAddress;
  // A failed flag read is not an error: the flag keeps its false default.
  auto enabled = readStatusFlag(bus.get(), ctx, "IsEnabled", timeout);
  if (enabled.ok()) status.enabled = *enabled;
  auto reader = readStatusFlag(bus.get(), ctx, "ScreenReaderEnabled", timeout);
  if (reader.ok()) status.screenReader = *reader;
  if (switchOn && !status.enabled) {
    // Only ever to true: a screen reader that turned it on (or turns it on later) relies on it staying on.
    raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, kBusService, kBusObject, "org.freedesktop.DBus.Properties",
                                       "Set") >= 0) {
      MessagePtr call(raw);
      // The Set value is a variant holding boolean true. If building or sending it fails, the
      // result stays as read, and switchedOn is set only when the Set call was answered without an
      // error.
      if (sd_bus_message_append(call.get(), "ssv", kStatusInterface, "IsEnabled", "b", 1) >= 0 &&
          sessionCall(bus.get(), ctx, std::move(call), timeout, nullptr).ok()) {
        status.enabled = true;
        status.switchedOn = true;
      }
    }
  }
  return status;
}

// Builds a bus from a bare address, because the accessibility bus is not the session or system bus
// that sd-bus can open by itself.
support::Result<std::unique_ptr<A11yBus>> A11yBus::Open(const std::string& address,
                                                         std::chrono::milliseconds callTimeout) {
  sd_bus* raw = nullptr;
  if (int r = sd_bus_new(&raw); r < 0) return unavailable(errnoText(r));
  BusPtr bus(raw);
  if (int r = sd_bus_set_address(bus.get(), address.c_str()); r < 0) {
    return unavailable("bad address " + address + ": " + errnoText(r));
  }
  // Marks the connection as a client of a bus daemon, so starting it sends Hello; the daemon then
  // accepts AddMatch requests on it.
  sd_bus_set_bus_client(bus.get(), 1);
  // The peers' names are only ever read from messages; nothing here needs the bus to resolve them.
  if (int r = sd_bus_start(bus.get()); r < 0) return unavailable("cannot connect to " + address + ": " + errnoText(r));
  return std::unique_ptr<A11yBus>(new A11yBus(bus.release(), callTimeout));
}

// The match slots are released before the connection closes, because each of their callbacks
// points at signals_.
A11yBus::~A11yBus() {
  for (sd_bus_slot* slot : matches_) sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus_);
}

bool A11yBus::Usable() const { return sd_bus_is_open(bus_) > 0; }

support::Result<MessagePtr> A11yBus::NewCall(const std::string& destination, const std::string& path,
                                             const char* interface, const char* member) {
  if (!sd_bus_object_path_is_valid(path.c_str())) return support::Error::New("malformed object path " + path);
  sd_bus_message* raw = nullptr;
  if (int r = sd_bus_message_new_method_call(bus_, &raw, destination.c_str(), path.c_str(), interface, member); r < 0) {
    return support::Error::New("malformed call to " + destination + " " + path + ": " + errnoText(r));
  }
  return MessagePtr(raw);
}

// Replies are indexed like `calls`, and an empty batch returns at once without looking at ctx.
support::Result<std::vector<Reply>> A11yBus::Run(const support::Context& ctx, std::vector<MessagePtr> calls) {
  std::vector<Reply> replies(calls.size());
  if (calls.empty()) return replies;
  if (auto err = ctx.Err()) return *err;
  // Sized once and never grown, so every &pending[i] handed to sd-bus stays valid; `slots` is
  // declared after it and `replies`, so on any return the callbacks are removed before those
  // vectors go away.
  std::vector<Pending> pending(calls.size());
  std::vector<SlotPtr> slots;
  slots.reserve(calls.size());
  size_t answered = 0, sent = 0;
  const uint64_t perCall = static_cast<uint64_t>(callTimeout_.count()) * 1000u;
  // The whole batch may take a few call timeouts when windows follow each other; each call stays
  // bounded by its own. The slack lets a call that times out answer as its own error (an
  // application that hangs is skipped) before the batch's bound fails everything.
  const auto limit = callTimeout_ * (1 + static_cast<int64_t>(calls.size() / kWindow)) + kBatchSlack;
  const uint64_t deadline = deadlineFor(ctx, limit);
  // Tops the window up as answers come in; called after every message the bus processed.
  const auto sendMore = [&] {
    // sent - answered is the number of calls in flight; new calls are sent only while fewer than
    // kWindow (512) are waiting.
    while (sent < calls.size() && sent - answered < kWindow) {
      pending[sent] = Pending{&replies[sent], &answered};
      sd_bus_slot* raw = nullptr;
      if (int r = sd_bus_call_async(bus_, &raw, calls[sent].get(), onReply, &pending[sent], perCall); r < 0) {
        // A call that cannot even be queued (the connection is gone) answers itself.
        replies[sent].error = support::Error::New("accessibility bus: " + errnoText(r));
        ++answered;
      } else {
        slots.emplace_back(raw);
      }
      ++sent;
    }
    // Serves as pump's done condition, so the window is refilled after each processed message, and
    // the wait ends when every call has an answer.
    return answered == calls.size();
  };
  // Covers the case where every call answered itself because it could not be queued; there is then
  // nothing to wait for.
  if (sendMore()) return replies;
  if (auto err = pump(bus_, ctx, deadline, sendMore, limit)) return *err;
  return replies;
}

support::Status A11yBus::AddSignalMatches(const support::Context& ctx, const std::vector<std::string>& rules) {
  if (auto err = ctx.Err()) return *err;
  for (const auto& rule : rules) {
    sd_bus_slot* slot = nullptr;
    // signals_ is the callbacks' userdata, so it must stay at this address for as long as the
    // matches live; the class cannot be copied and is handed out through a unique_ptr. A rule that
    // fails here returns at once, leaving earlier rules installed and counted.
    if (int r = sd_bus_add_match_async(bus_, &slot, rule.c_str(), onSignal, onMatchInstalled, &signals_); r < 0) {
      return support::Error::New("accessibility bus: match " + rule + ": " + errnoText(r));
    }
    matches_.push_back(slot);
    ++signals_.installsPending;
  }
  // Every rule shares one call timeout; signals that arrive during this wait already count in
  // seen.
  if (auto err = pump(bus_, ctx, deadlineFor(ctx, callTimeout_), [&] { return signals_.installsPending == 0; }, callTimeout_)) {
    return *err;
  }
  if (signals_.installError) return *signals_.installError;
  return std::nullopt;
}

// The steady_clock point is converted through the time remaining; a point already past gives a
// deadline of now, so only messages already waiting are processed.
support::Status A11yBus::AwaitSignal(const support::Context& ctx, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
  const uint64_t deadline = monotonicMicros() + static_cast<uint64_t>(std::max<int64_t>(left.count(), 0));
  // Only signals after this snapshot end the wait; those counted during an earlier batch do not.
  const uint64_t before = signals_.seen;
  auto end = pumpUntil(bus_, ctx, deadline, [&] { return signals_.seen != before; });
  if (!end.ok()) return end.error();
  return std::nullopt;
}

support::Status A11yBus::Send(MessagePtr call) {
  // Marks the call as expecting no reply, so the peer sends none and nothing is left to match an
  // answer.
  sd_bus_message_set_expect_reply(call.get(), 0);
  if (int r = sd_bus_send(bus_, call.get(), nullptr); r < 0) return support::Error::New("accessibility bus: " + errnoText(r));
  return std::nullopt;
}

// Goes through Run, so a single call gets the same cancellation, deadline and timeout handling as
// a batch.
support::Result<Reply> A11yBus::Call(const support::Context& ctx, MessagePtr call) {
  std::vector<MessagePtr> one;
  one.push_back(std::move(call));
  auto replies = Run(ctx, std::move(one));
  if (!replies.ok()) return replies.error();
  return std::move(replies->front());
}

}  // namespace talvane::accessibility
