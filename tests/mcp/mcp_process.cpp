// Runs talvane-mcp on pipes for the protocol tests: line reading, replies by id, exit and children.
#include "mcp/mcp_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace talvane::mcptest {

using support::Json;

std::string McpBinary() { return TALVANE_MCP_BINARY; }

std::unique_ptr<McpProcess> McpProcess::Start(const std::vector<std::string>& args, host::EnvChanges env) {
  // The tests run without a desktop unless they ask for --xvfb.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "YARVEX_APPLICATION_INSTANCE_ID"}) {
    env.try_emplace(name, std::nullopt);
  }
  host::ChildOptions options{.env = env,
                             .in = host::ChildStream::kPipe,
                             .out = host::ChildStream::kPipe,
                             .err = host::ChildStream::kPipe};
  options.argv.push_back(McpBinary());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto child = host::ChildProcess::Start(options);
  if (!child) {
    ADD_FAILURE() << "start talvane-mcp: " << child.error().Message();
    return nullptr;
  }
  std::unique_ptr<McpProcess> p(new McpProcess());
  p->child_ = std::move(*child);
  p->in_ = p->child_->TakeStdinFd();
  p->out_ = p->child_->TakeStdoutFd();
  p->err_ = p->child_->TakeStderrFd();
  p->outReader_ = std::thread([raw = p.get()] { raw->readLines(); });
  p->errReader_ = std::thread([raw = p.get()] { raw->readStderr(); });
  return p;
}

McpProcess::~McpProcess() {
  CloseInput();
  if (!WaitExit(15s)) child_->Stop(SIGKILL, 0ms);
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  ::close(out_);
  ::close(err_);
}

void McpProcess::readLines() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      auto parsed = support::ParseJson(line);
      {
        std::lock_guard<std::mutex> lock(point_->mu);
        if (parsed && (parsed->IsObject() || parsed->IsArray())) {
          messages_.push_back(std::move(*parsed));
        } else {
          badLines_.push_back(line);
        }
      }
      point_->cv.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(point_->mu);
  if (!buffer.empty()) badLines_.push_back("(unterminated) " + buffer);
  outEnded_ = true;
  point_->cv.notify_all();
}

void McpProcess::readStderr() {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(point_->mu);
    stderr_.append(chunk, static_cast<size_t>(n));
  }
}

void McpProcess::SendLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write to talvane-mcp failed";
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void McpProcess::Send(const Json& message) {
  auto text = support::WriteJson(message);
  ASSERT_TRUE(text.ok());
  SendLine(*text);
}

void McpProcess::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<Json> McpProcess::Next(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), timeout);
  std::unique_lock<std::mutex> lock(point_->mu);
  (void)support::WaitUntil(ctx, point_, lock, [this] { return !messages_.empty() || outEnded_; });
  cancel();
  if (messages_.empty()) return std::nullopt;
  Json message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::optional<Json> McpProcess::Reply(const Json& id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = Next(left);
    if (!message) return std::nullopt;
    const Json* got = message->Find("id");
    if (got != nullptr && *got == id && message->Find("method") == nullptr) return message;
    seen_.push_back(std::move(*message));
  }
}

std::optional<Json> McpProcess::Request(const Json& id, const std::string& method, Json params,
                                        std::chrono::milliseconds timeout) {
  Send(Json::MakeRecord({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}));
  return Reply(id, timeout);
}

Json McpProcess::Initialize(const std::string& version) {
  auto reply = Request("init", "initialize",
                       Json::Object{{"protocolVersion", version},
                                    {"capabilities", Json::MakeObject()},
                                    {"clientInfo", Json::Object{{"name", "mcp-protocol-test"}, {"version", "1"}}}});
  if (!reply || reply->Find("result") == nullptr) {
    ADD_FAILURE() << "initialize failed; stderr:\n" << Stderr();
    return Json();
  }
  Send(Json::Object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  return *reply->Find("result");
}

std::vector<Json> McpProcess::Drain(std::chrono::milliseconds quiet) {
  std::vector<Json> got;
  while (auto message = Next(quiet)) got.push_back(std::move(*message));
  return got;
}

std::optional<host::ExitStatus> McpProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), timeout);
  auto status = child_->Wait(ctx);
  cancel();
  if (!status) return std::nullopt;
  return *status;
}

std::string McpProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(point_->mu);
  return stderr_;
}

std::vector<std::string> McpProcess::BadLines() const {
  std::lock_guard<std::mutex> lock(point_->mu);
  return badLines_;
}

std::vector<pid_t> McpProcess::Children() const {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid()) + "/task", ec)) {
    std::ifstream file(task.path() / "children");
    pid_t pid = 0;
    while (file >> pid) children.push_back(pid);
  }
  return children;
}

}  // namespace talvane::mcptest
