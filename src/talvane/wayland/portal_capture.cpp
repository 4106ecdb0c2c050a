// Screenshots on Wayland sessions: the desktop portal's Screenshot request over the session D-Bus (sd-bus).
#include "talvane/wayland/portal_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "support/duration_text.h"
#include "support/subprocess.h"

namespace talvane::wayland {
namespace {

// The portal's well-known bus name and its main object, which all calls here target.
constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalObject = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// Atomic, so concurrent screenshots in one process get distinct tokens and therefore distinct
// request paths.
std::atomic<uint64_t> nextToken{0};

struct BusUnref {
  // Flushing before closing lets an already queued message, such as the Close sent by `abandon`,
  // still reach the bus.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus reports failures as negative errno values, so the sign is flipped before strerror.
support::Error busError(const std::string& what, int negativeErrno) {
  return support::Error::New("desktop portal: " + what + ": " + std::strerror(-negativeErrno));
}

// One Response signal seen on the request's object path.
struct Response {
  std::string sender;
  std::string path;
  uint32_t code = 0;
  std::optional<std::string> uri;
};

// What the exchange has seen so far; filled by the sd-bus callbacks while the loop processes.
struct Exchange {
  // Set for error replies too, so the loop can tell that the call has been answered at all.
  bool replied = false;
  std::optional<support::Error> failure;  // the call itself failed
  // A unique name, not the well-known one, because Response signals carry the sender's unique
  // name.
  std::string portal;                     // unique name of the peer that answered the call
  std::string handle;                     // the request object path it returned
  // A fast portal can emit Response before its method reply is processed, so signals are kept
  // until the reply tells which peer and path to trust.
  std::vector<Response> responses;        // in arrival order, possibly before the reply
};

// The reply is either a D-Bus error or the request object path. Returning 0 tells sd-bus the
// message was handled.
int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* ex = static_cast<Exchange*>(userdata);
  ex->replied = true;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    ex->failure = support::Error::New(std::string("desktop portal screenshot request failed: ") +
                                      (e && e->name ? e->name : "unknown error") + ": " +
                                      (e && e->message ? e->message : ""));
    return 0;
  }
  const char* handle = nullptr;
  if (sd_bus_message_read(m, "o", &handle) < 0 || handle == nullptr) {
    ex->failure = support::Error::New("desktop portal screenshot request: the reply holds no request handle");
    return 0;
  }
  // The sender of the reply becomes the only peer whose Response is accepted later.
  const char* sender = sd_bus_message_get_sender(m);
  ex->portal = sender ? sender : "";
  ex->handle = handle;
  return 0;
}

// Reads (u response, a{sv} results) and keeps the "uri" string of the results.
int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // Every Response is recorded with its sender and path, and filtering happens in the main loop.
  auto* ex = static_cast<Exchange*>(userdata);
  Response r;
  const char* sender = sd_bus_message_get_sender(m);
  const char* path = sd_bus_message_get_path(m);
  r.sender = sender ? sender : "";
  r.path = path ? path : "";
  // A signal whose response code cannot be read is dropped without a record.
  if (sd_bus_message_read(m, "u", &r.code) < 0) return 0;
  // Walks the results dictionary entry by entry. Only a "uri" entry whose variant holds a string
  // is read, and every other value is skipped.
  if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(m, "s", &key) < 0) break;
      char type = 0;
      const char* contents = nullptr;
      if (key && std::strcmp(key, "uri") == 0 && sd_bus_message_peek_type(m, &type, &contents) > 0 &&
          contents && std::strcmp(contents, "s") == 0 && sd_bus_message_enter_container(m, 'v', "s") > 0) {
        const char* uri = nullptr;
        if (sd_bus_message_read(m, "s", &uri) >= 0 && uri) r.uri = uri;
        sd_bus_message_exit_container(m);
      } else if (sd_bus_message_skip(m, "v") < 0) {
        break;
      }
      sd_bus_message_exit_container(m);
    }
  }
  // Recorded even without a uri, so the loop can report that the portal answered without a file.
  ex->responses.push_back(std::move(r));
  return 0;
}

// "/org/freedesktop/portal/desktop/request/<sender without ':' and with '.' as '_'>/<token>".
std::string requestPath(std::string_view uniqueName, const std::string& token) {
  // Example: unique name ":1.42" and token "talvane3" give ".../request/1_42/talvane3".
  std::string sender(uniqueName.substr(uniqueName.starts_with(':') ? 1 : 0));
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPortalObject) + "/request/" + sender + "/" + token;
}

// The match slot goes into `slots`, whose owner keeps it subscribed until the owner is destroyed.
support::Status addResponseMatch(sd_bus* bus, const std::string& path, Exchange& ex, std::vector<SlotPtr>& slots) {
  const std::string rule = "type='signal',interface='" + std::string(kRequestInterface) +
                           "',member='Response',path='" + path + "'";
  sd_bus_slot* slot = nullptr;
  // The match calls onResponse with `ex`, so `ex` must outlive the slot. In portalScreenshot,
  // `slots` is declared after `ex` and therefore destroyed first.
  if (int r = sd_bus_add_match(bus, &slot, rule.c_str(), onResponse, &ex); r < 0) {
    return busError("subscribe to the response", r);
  }
  slots.emplace_back(slot);
  return std::nullopt;
}

// CLOCK_MONOTONIC in microseconds, the same clock and unit as sd_bus_get_timeout's absolute value,
// so the two can be compared directly.
uint64_t monotonicMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Returns -1 for any character that is not a hex digit, which makes the decoding below reject the
// URI.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads in 64 KiB chunks until end of file and retries reads interrupted by a signal. The
// descriptor is closed on every return path.
support::Result<std::vector<uint8_t>> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::Error::New("read portal screenshot " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return support::Error::New("read portal screenshot " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::optional<std::string> filePathFromURI(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    // A '%' needs two more characters, so a truncated escape such as a trailing "%4" is malformed.
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int hi = hexValue(encoded[i + 1]), lo = hexValue(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // A "%00" escape would cut the path short when it is passed to open(), so such a path is
  // refused.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

support::Result<image::RgbaImage> portalScreenshot(const support::Context& ctx, std::chrono::milliseconds timeout) {
  // A context that has already ended costs no bus connection.
  if (auto err = ctx.Err()) return *err;
  sd_bus* rawBus = nullptr;
  // Each screenshot opens its own session bus connection, and BusPtr closes it on every return.
  if (int r = sd_bus_open_user(&rawBus); r < 0) return busError("cannot connect to the session bus", r);
  BusPtr bus(rawBus);
  const char* unique = nullptr;
  if (int r = sd_bus_get_unique_name(bus.get(), &unique); r < 0) return busError("session bus", r);

  const std::string token = "talvane" + std::to_string(++nextToken);
  // The portal derives the request path from the caller's unique name and handle_token, so the
  // path is known before the call is sent.
  const std::string expected = requestPath(unique, token);
  Exchange ex;
  std::vector<SlotPtr> slots;
  // Subscribed before the call, so a fast portal's answer cannot slip past.
  if (auto err = addResponseMatch(bus.get(), expected, ex, slots)) return *err;

  sd_bus_message* rawCall = nullptr;
  if (int r = sd_bus_message_new_method_call(bus.get(), &rawCall, kPortalService, kPortalObject,
                                             "org.freedesktop.portal.Screenshot", "Screenshot");
      r < 0) {
    return busError("screenshot request", r);
  }
  MessagePtr call(rawCall);
  // The arguments are an empty parent window and an options dictionary of three entries: the
  // handle token and two false booleans.
  if (int r = sd_bus_message_append(call.get(), "sa{sv}", "", 3, "handle_token", "s", token.c_str(), "modal", "b", 0,
                                    "interactive", "b", 0);
      r < 0) {
    return busError("screenshot request", r);
  }
  // Example: the default 30 s gives 30,000,000 µs here, and 31 s for the bus's own reply limit
  // below.
  const uint64_t timeoutMicros = static_cast<uint64_t>(timeout.count()) * 1000u;
  // The bus's own limit on the reply lies past ours, so a silent portal meets this function's
  // deadline and its error.
  sd_bus_slot* callSlot = nullptr;
  if (int r = sd_bus_call_async(bus.get(), &callSlot, call.get(), onReply, &ex, timeoutMicros + 1000000u); r < 0) {
    return busError("screenshot request", r);
  }
  // The pending call's slot is kept with the match slots, so the reply callback stays registered
  // until the function returns.
  slots.emplace_back(callSlot);

  // Closes the portal's request when this call gives up, so the portal stops working on it.
  auto abandon = [&] {
    // Before the reply arrives, ex.handle is empty and the path predicted from the token is closed
    // instead.
    const std::string& handle = ex.handle.empty() ? expected : ex.handle;
    // Close is sent without waiting for its reply, because the function is about to return.
    sd_bus_call_method_async(bus.get(), nullptr, kPortalService, handle.c_str(), kRequestInterface, "Close", nullptr,
                             nullptr, "");
    // Flushing pushes the Close out now rather than only when the bus is closed.
    sd_bus_flush(bus.get());
  };

  // Its Fd, when not negative, is polled along with the bus so that cancelling the context wakes
  // the wait.
  support::CancelWake cancelled(ctx);
  // The deadline is the earlier of `timeout` and the context's deadline. Example: timeout 30 s
  // with 2 s left on the context gives now + 2 s, and a past context deadline counts as 0.
  uint64_t deadline = monotonicMicros() + timeoutMicros;
  if (auto ctxDeadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*ctxDeadline - support::Clock::now());
    deadline = std::min(deadline, monotonicMicros() + static_cast<uint64_t>(std::max<int64_t>(left.count(), 0)));
  }
  // Ensures the handle check and any extra subscription run once, on the first pass after the
  // reply.
  bool handleWatched = false;
  for (;;) {
    // sd_bus_process handles at most one message per call and runs its callbacks. A positive
    // result means it did some work and more may be waiting.
    const int processed = sd_bus_process(bus.get(), nullptr);
    if (processed < 0) return busError("session bus", processed);
    if (ex.failure) return *ex.failure;
    if (ex.replied && !handleWatched) {
      handleWatched = true;
      // Portals older than the handle_token convention answer on a path of their own choosing.
      if (ex.handle != expected) {
        if (auto err = addResponseMatch(bus.get(), ex.handle, ex, slots)) return *err;
      }
    }
    // Responses that arrived before the reply are inspected here too, once the portal and handle
    // are known.
    if (ex.replied) {
      for (const Response& r : ex.responses) {
        // Only the portal that took the request answers it; a signal from any other peer is ignored.
        if (r.sender != ex.portal || r.path != ex.handle) continue;
        // Any non-zero response code means the portal did not take the screenshot, so the code is
        // passed on in the error.
        if (r.code != 0) {
          return support::Error::New("desktop portal declined the screenshot (response " + std::to_string(r.code) +
                                     ")");
        }
        if (!r.uri) return support::Error::New("desktop portal answered without a file URI");
        auto path = filePathFromURI(*r.uri);
        if (!path) return support::Error::New("desktop portal answered without a file URI: " + *r.uri);
        auto bytes = readWholeFile(*path);
        if (!bytes.ok()) return bytes.error();
        ::unlink(path->c_str());  // the portal's file is ours to dispose of once read
        auto image = image::DecodePNG(*bytes);
        if (!image.ok()) return image.error().Wrap("decode portal screenshot");
        // Each return between reading the file and this point ends the call. Later responses are
        // not looked at.
        return image;
      }
    }
    // Checked after every message, so a stream of unrelated traffic cannot hold the call past
    // its end.
    if (auto err = ctx.Err()) {
      abandon();
      return *err;
    }
    // Checked before waiting, so a loop kept busy by messages still ends at the deadline.
    const uint64_t now = monotonicMicros();
    if (now >= deadline) {
      abandon();
      return support::Error::New("desktop portal did not answer within " + support::DurationText(timeout));
    }
    // Only an idle bus leads to a poll, so queued messages are drained first.
    if (processed > 0) continue;  // more may be queued
    uint64_t wakeAt = deadline;
    uint64_t busTimeout = 0;
    // The bus's own next timeout, such as the pending call's reply limit, can come before the
    // deadline. The min also covers a bus with no timeout.
    if (sd_bus_get_timeout(bus.get(), &busTimeout) >= 0) wakeAt = std::min(wakeAt, busTimeout);
    const int events = sd_bus_get_events(bus.get());
    if (events < 0) return busError("session bus", events);
    pollfd fds[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(events), 0}, {cancelled.Fd(), POLLIN, 0}};
    const uint64_t waitMicros = wakeAt > now ? wakeAt - now : 0;
    // Microseconds round up to whole milliseconds (1500 µs waits 2 ms) so poll never wakes early
    // and spins. The cap of 60 s bounds a single wait.
    const int waitMs = static_cast<int>(std::min<uint64_t>((waitMicros + 999) / 1000, 60000));
    // EINTR just restarts the loop, which rechecks the context and the deadline.
    if (::poll(fds, cancelled.Fd() >= 0 ? 2 : 1, waitMs) < 0 && errno != EINTR) {
      return support::Error::New(std::string("desktop portal: wait: ") + std::strerror(errno));
    }
  }
}

}  // namespace talvane::wayland
