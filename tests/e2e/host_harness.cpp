// The end-to-end host: process spawning on pipes, its own frame codec, and the host's side of the protocol.
#include "e2e/host_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace talvane::e2e {
namespace {

using support::Error;
using support::Json;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxFrame = 16u << 20;

Error sysError(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

// Environment of the child: ours, without the desktop session, with the requested changes.
std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto it = env.begin(); it != env.end();) {
    const std::string& k = it->first;
    if (k == "DISPLAY" || k == "WAYLAND_DISPLAY" || k == "XDG_SESSION_TYPE" || k.rfind("YARVEX_", 0) == 0) {
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v; else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::string frameBytes(const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + payload;
}

Json envelope(std::vector<std::pair<std::string, Json>> members) {
  members.emplace_back("flags", Json::MakeObject());
  members.emplace_back("meta", Json::MakeObject());
  return Json::MakeRecord(std::move(members));
}

}  // namespace

std::string Frame::Kind() const {
  const Json& v = Member("kind");
  return v.IsString() ? v.AsString() : "";
}
std::string Frame::Method() const {
  const Json& v = Member("method");
  return v.IsString() ? v.AsString() : "";
}
std::string Frame::ID() const {
  const Json& v = Member("id");
  return v.IsString() ? v.AsString() : "";
}
const Json& Frame::Member(std::string_view key) const {
  static const Json kNull;
  const Json* v = envelope.Find(key);
  return v == nullptr ? kNull : *v;
}

support::Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const Options& options) {
  // A plugin that dies must fail our writes, not kill the host.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return sysError("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return sysError("pipe");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return sysError("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> env = childEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = options.binary;
  char* argv[] = {binary.data(), nullptr};

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return Error::New("spawn " + binary + ": " + std::strerror(rc));
  }
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  p->pid_ = pid;
  p->stdin_ = in[1];
  p->stdout_ = out[0];
  p->stderr_fd_ = err[0];
  return p;
}

PluginProcess::~PluginProcess() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_ >= 0) ::close(stdout_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

support::Status PluginProcess::Send(const Json& envelope) {
  auto text = support::WriteJson(envelope, support::JsonStyle::kCompact);
  if (!text.ok()) return text.error();
  if (observer_) observer_(true, *text);
  return SendRaw(frameBytes(*text));
}

support::Status PluginProcess::SendRaw(const std::string& bytes) {
  if (stdin_ < 0) return Error::New("stdin is closed");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write to plugin");
    done += static_cast<size_t>(n);
  }
  return {};
}

support::Status PluginProcess::SendRawWithin(const std::string& bytes, std::chrono::milliseconds timeout,
                                             size_t* written) {
  if (stdin_ < 0) return Error::New("stdin is closed");
  const int flags = ::fcntl(stdin_, F_GETFL);
  (void)::fcntl(stdin_, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = Clock::now() + timeout;
  size_t done = 0;
  support::Status err;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      err = sysError("write to plugin");
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      err = Error::New("the plugin stopped reading its input");
      break;
    }
    pollfd fd{stdin_, POLLOUT, 0};
    (void)::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
  (void)::fcntl(stdin_, F_SETFL, flags);
  if (written != nullptr) *written = done;
  return err;
}

size_t PluginProcess::StdinUnread() const {
  int unread = 0;
  if (stdin_ < 0 || ::ioctl(stdin_, FIONREAD, &unread) != 0) return 0;
  return static_cast<size_t>(unread);
}

support::Status PluginProcess::SetStdinPipeBytes(int bytes) {
  if (stdin_ < 0) return Error::New("stdin is closed");
  if (::fcntl(stdin_, F_SETPIPE_SZ, bytes) < 0) return sysError("F_SETPIPE_SZ");
  return {};
}

void PluginProcess::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

bool PluginProcess::pump(Clock::time_point deadline) {
  pollfd fds[2];
  nfds_t n = 0;
  if (stdout_ >= 0) fds[n++] = {stdout_, POLLIN, 0};
  if (stderr_fd_ >= 0) fds[n++] = {stderr_fd_, POLLIN, 0};
  if (n == 0) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  const int ready = ::poll(fds, n, static_cast<int>(left));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[65536];
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      (fds[i].fd == stdout_ ? out_ : stderr_).append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      if (fds[i].fd == stdout_) {
        ::close(stdout_), stdout_ = -1, stdoutEnded_ = true;
      } else {
        ::close(stderr_fd_), stderr_fd_ = -1;
      }
    }
  }
  return true;
}

support::Result<Frame> PluginProcess::Read(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (out_.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(out_.data());
      const uint32_t len = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
      if (len == 0 || len > kMaxFrame) return Error::New("plugin wrote an invalid frame length " + std::to_string(len));
      if (out_.size() >= 4 + size_t{len}) {
        Frame f;
        f.payload = out_.substr(4, len);
        out_.erase(0, 4 + size_t{len});
        auto parsed = support::ParseJson(f.payload);
        if (!parsed.ok()) return parsed.error().Wrap("plugin wrote an undecodable frame");
        if (!parsed->IsObject()) return Error::New("plugin wrote a frame that is not an object: " + f.payload);
        f.envelope = std::move(*parsed);
        if (observer_) observer_(false, f.payload);
        return f;
      }
    }
    if (stdoutEnded_) {
      return Error::New(out_.empty() ? "end of stream" : "end of stream inside a frame");
    }
    if (!pump(deadline)) return Error::New("timed out waiting for a frame from the plugin");
  }
}

support::Result<ExitInfo> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return *exit_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Collect what is left on stderr; the pipe ends once every writer has gone.
      while (stderr_fd_ >= 0 && pump(Clock::now() + 1s)) {
      }
      ExitInfo info;
      info.exited = WIFEXITED(status);
      info.code = info.exited ? WEXITSTATUS(status) : WTERMSIG(status);
      exit_ = info;
      return info;
    }
    if (r < 0 && errno != EINTR) return sysError("waitpid");
    if (Clock::now() >= deadline) return Error::New("timed out waiting for the plugin to exit");
    // Keep the pipes drained so the plugin never blocks on a full one while we wait.
    pump(std::min(deadline, Clock::now() + 20ms));
    if (stdout_ < 0 && stderr_fd_ < 0) std::this_thread::sleep_for(5ms);
  }
}

Json Request(const std::string& id, const std::string& method, Json params) {
  std::vector<std::pair<std::string, Json>> members{{"jsonrpc", "2.0"}, {"id", id}, {"kind", "REQUEST"}, {"method", method}};
  if (!params.IsNull()) members.emplace_back("params", std::move(params));  // no value: member left out
  return envelope(std::move(members));
}

Json Response(const std::string& id, Json result) {
  return envelope({{"jsonrpc", "2.0"}, {"id", id}, {"kind", "RESPONSE"}, {"result", std::move(result)}});
}

Json ErrorReply(const std::string& id, const std::string& code, const std::string& message) {
  Json error = Json::MakeRecord({{"code", code}, {"message", message}, {"retryable", false}});
  return envelope({{"jsonrpc", "2.0"}, {"id", id}, {"kind", "ERROR"}, {"error", std::move(error)}});
}

support::Result<Frame> Host::ExpectRequest(const std::string& method) {
  auto f = plugin_.Read();
  if (!f.ok()) return f.error().Wrap("waiting for " + method);
  if (f->Kind() != "REQUEST" || f->Method() != method) {
    return Error::New("want a " + method + " request, got " + f->payload);
  }
  return f;
}

support::Result<Frame> Host::Handshake(const std::vector<std::string>& caps) {
  auto hello = ExpectRequest("system.hello");
  if (!hello.ok()) return hello;
  Json::Array granted(caps.begin(), caps.end());
  Json result = Json::MakeRecord({{"protocol_version", 1}, {"server_version", "e2e"}, {"caps_granted", granted}});
  if (auto err = plugin_.Send(Response(hello->ID(), std::move(result)))) return *err;
  return hello;
}

support::Result<Frame> Host::Load(const Json& config, Frame* registerFrame) {
  const std::string id = "load-" + std::to_string(nextID_++);
  if (auto err = plugin_.Send(Request(id, "lifecycle.load", Json(Json::Object{{"config", config}})))) return *err;
  auto reg = ExpectRequest("tool.register");
  if (!reg.ok()) return reg;
  if (registerFrame != nullptr) *registerFrame = *reg;
  if (auto err = plugin_.Send(Response(reg->ID(), Json(Json::Object{{"ok", true}})))) return *err;
  auto reply = plugin_.Read();
  if (!reply.ok()) return reply.error().Wrap("waiting for the load reply");
  if (reply->ID() != id) return Error::New("want the reply to " + id + ", got " + reply->payload);
  return reply;
}

support::Result<Frame> Host::Call(const std::string& method, Json params, std::chrono::milliseconds timeout) {
  const std::string id = "req-" + std::to_string(nextID_++);
  if (auto err = plugin_.Send(Request(id, method, std::move(params)))) return *err;
  auto reply = plugin_.Read(timeout);
  if (!reply.ok()) return reply.error().Wrap("waiting for the reply to " + method);
  if (reply->ID() != id || (reply->Kind() != "RESPONSE" && reply->Kind() != "ERROR")) {
    return Error::New("want the reply to " + id + ", got " + reply->payload);
  }
  return reply;
}

support::Result<Frame> Host::Execute(const std::string& tool, const Json& args, std::chrono::milliseconds timeout) {
  return Call("tool.execute", Json::MakeRecord({{"name", tool}, {"args", args}}), timeout);
}

std::string Describe(const support::Result<Frame>& frame) {
  return frame.ok() ? frame->payload : "error: " + frame.error().Message();
}

}  // namespace talvane::e2e
