// sway IPC: one GET_TREE exchange over the Unix socket, bounded, and the walk of the reply's nodes.
#include "talvane/wayland/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/json.h"
#include "support/subprocess.h"

namespace talvane::wayland {
namespace {

// The i3 IPC magic, which sway uses both for requests and for replies.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// The IPC message type for asking sway for its layout tree.
constexpr uint32_t kGetTree = 4;
// 14 bytes: the magic, a 4-byte payload length and a 4-byte message type, in native byte order.
constexpr size_t kHeaderSize = sizeof kMagic + 8;
// A tree of thousands of windows is a few MiB; anything far larger is not sway's.
constexpr uint32_t kMaxReply = 64u << 20;
// One limit for the whole exchange: connect, send and receive share a single deadline.
constexpr auto kIpcLimit = std::chrono::seconds(5);

support::Error socketError(const std::string& what) { return support::Error::New("sway IPC: " + what + ": " + std::strerror(errno)); }

// Waits until `fd` is ready for `events`, the context ends or the deadline passes.
support::Status waitFor(const support::Context& ctx, int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // Its Fd, when not negative, is polled alongside the socket so that cancelling the context ends
  // the wait.
  support::CancelWake wake(ctx);
  for (;;) {
    if (auto err = ctx.Err()) return err;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The message states 5 s because the only deadline passed in comes from kIpcLimit.
    if (left.count() <= 0) return support::Error::New("sway IPC: no answer within 5s");
    pollfd fds[2] = {{fd, events, 0}, {wake.Fd(), POLLIN, 0}};
    const int n = ::poll(fds, wake.Fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return socketError("poll");
    // Any event on the socket, including an error or a hang-up, ends the wait. The following send
    // or recv then reports it.
    if (n > 0 && fds[0].revents != 0) return std::nullopt;
  }
}

// Returns 0 for a missing or non-numeric value and truncates a fractional number.
int64_t integer(const support::Json* v) { return v != nullptr && v->IsNumber() ? static_cast<int64_t>(v->AsDouble()) : 0; }
std::string text(const support::Json* v) { return v != nullptr && v->IsString() ? v->AsString() : std::string(); }

void collect(const support::Json& node, std::vector<SwayWindow>& out, int depth) {
  // The depth limit stops runaway recursion on a deeply nested reply.
  if (!node.IsObject() || depth > 256) return;
  const int64_t pid = integer(node.Find("pid"));
  const std::string type = text(node.Find("type"));
  // Only containers that carry a pid count as windows. Workspaces, outputs and the root are just
  // walked through.
  if (pid > 0 && (type == "con" || type == "floating_con")) {
    SwayWindow w;
    w.conID = integer(node.Find("id"));
    w.pid = pid;
    w.appID = text(node.Find("app_id"));
    // Falls back to the window_properties class when app_id is empty.
    if (w.appID.empty()) {
      if (const auto* props = node.Find("window_properties"); props != nullptr && props->IsObject()) {
        w.appID = text(props->Find("class"));
      }
    }
    w.title = text(node.Find("name"));
    if (const auto* r = node.Find("rect"); r != nullptr && r->IsObject()) {
      w.x = integer(r->Find("x"));
      w.y = integer(r->Find("y"));
      w.width = integer(r->Find("width"));
      w.height = integer(r->Find("height"));
    }
    const auto* focused = node.Find("focused");
    w.focused = focused != nullptr && focused->IsBool() && focused->AsBool();
    out.push_back(std::move(w));
  }
  // Tiled children are visited before floating ones, depth-first, so windows appear in tree order.
  for (const char* key : {"nodes", "floating_nodes"}) {
    const auto* children = node.Find(key);
    if (children == nullptr || !children->IsArray()) continue;
    for (const auto& child : children->AsArray()) collect(child, out, depth + 1);
  }
}

}  // namespace

support::Result<std::vector<SwayWindow>> swayWindowsFromTree(std::string_view json) {
  auto tree = support::ParseJson(json);
  // A reply whose top level is not an object is treated as malformed, the same as unparsable JSON.
  if (!tree.ok() || !tree->IsObject()) return support::Error::New("sway IPC: malformed reply");
  std::vector<SwayWindow> out;
  collect(*tree, out, 0);
  return out;
}

support::Result<std::vector<SwayWindow>> swayWindows(const support::Context& ctx, const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL, which the zeroed address already holds.
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
    return support::Error::New("sway IPC: unusable socket path \"" + socketPath + "\"");
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  // A non-blocking socket, so each step waits through waitFor and obeys the deadline and the
  // context.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return socketError("socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto deadline = std::chrono::steady_clock::now() + kIpcLimit;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A connect that cannot finish at once waits until the socket is writable.
    if (errno != EINPROGRESS && errno != EAGAIN) return socketError("connect to " + socketPath);
    if (auto err = waitFor(ctx, fd, POLLOUT, deadline)) return *err;
  }
  char request[kHeaderSize];
  std::memcpy(request, kMagic, sizeof kMagic);
  // GET_TREE carries no payload, so the length is 0.
  const uint32_t length = 0;
  std::memcpy(request + sizeof kMagic, &length, 4);
  std::memcpy(request + sizeof kMagic + 4, &kGetTree, 4);
  size_t sent = 0;
  while (sent < sizeof request) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t n = ::send(fd, request + sent, sizeof request - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto err = waitFor(ctx, fd, POLLOUT, deadline)) return *err;
    } else {
      return socketError("send");
    }
  }
  std::string reply;
  // Starts at the header size, then grows to header plus payload once the header is read.
  size_t want = kHeaderSize;
  bool haveHeader = false;
  while (reply.size() < want) {
    char buf[65536];
    // Never asks for more than the rest of the expected message.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - reply.size()), 0);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return support::Error::New("sway IPC: the connection closed before the reply was complete");
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto err = waitFor(ctx, fd, POLLIN, deadline)) return *err;
      continue;
    } else {
      return socketError("receive");
    }
    if (!haveHeader && reply.size() >= kHeaderSize) {
      if (std::memcmp(reply.data(), kMagic, sizeof kMagic) != 0) return support::Error::New("sway IPC: malformed reply");
      uint32_t size = 0;
      std::memcpy(&size, reply.data() + sizeof kMagic, 4);
      // A declared length above the cap is rejected before any attempt to read that much.
      if (size > kMaxReply) return support::Error::New("sway IPC: malformed reply");
      // Example: a declared payload of 1000 bytes makes the loop read until 1014 bytes are held.
      want = kHeaderSize + size;
      haveHeader = true;
    }
  }
  // Only the payload after the header is parsed. The reply's type field is not checked.
  return swayWindowsFromTree(std::string_view(reply).substr(kHeaderSize));
}

}  // namespace talvane::wayland
