// A fake host for SDK tests: the far end of a socketpair that records every frame the plugin writes and answers or sends on cue.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pluginbus/envelope.h"
#include "pluginbus/frame_writer.h"
#include "pluginsdk/sdk.h"
#include "support/context.h"
#include "support/json.h"
#include "support/json_record.h"
#include "support/log.h"
#include "support/stream.h"

namespace talvane::pluginsdk::testing {

using namespace std::chrono_literals;
using support::Json;

inline Json ParseOrDie(std::string_view text) {
  auto parsed = support::ParseJson(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Json();
}

// One frame as the plugin wrote it: the payload text, the decoded envelope
// and the payload as a JSON value (to check which members are present).
struct Frame {
  std::string raw;
  pluginbus::Envelope env;
  Json json;
};

// The text of the top-level member `key` exactly as the frame carries it
// (member order of records preserved), or "<none>".
inline std::string RawMember(const Frame& f, std::string_view key) {
  const std::string& t = f.raw;
  size_t i = 1;  // past the opening brace
  auto skipString = [&](size_t at) {  // returns the index past the closing quote
    for (size_t k = at + 1; k < t.size(); ++k) {
      if (t[k] == '\\') ++k;
      else if (t[k] == '"') return k + 1;
    }
    return t.size();
  };
  while (i < t.size() && t[i] == '"') {
    size_t keyEnd = skipString(i);
    std::string_view name(t.data() + i + 1, keyEnd - i - 2);
    size_t start = keyEnd + 1;  // past the colon
    size_t end = start;
    int depth = 0;
    while (end < t.size()) {
      char c = t[end];
      if (c == '"') {
        end = skipString(end);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
      ++end;
    }
    if (name == key) return t.substr(start, end - start);
    i = end + 1;
  }
  return "<none>";
}

// The text of a reply frame's "result" member as the frame carries it.
inline std::string resultText(const Frame& f) { return RawMember(f, "result"); }

// A stream over a descriptor whose Close does nothing, like standard input
// and output: serving over it ends only when the host closes its end.
class NoCloseStream : public support::ByteStream {
 public:
  explicit NoCloseStream(std::shared_ptr<support::ByteStream> inner) : inner_(std::move(inner)) {}
  support::Result<size_t> Read(char* buffer, size_t size) override { return inner_->Read(buffer, size); }
  support::Status Write(const char* data, size_t size) override { return inner_->Write(data, size); }
  support::Status Close() override { return {}; }

 private:
  std::shared_ptr<support::ByteStream> inner_;
};

class FakeHost {
 public:
  FakeHost() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    hostFd_ = sv[1];
    pluginFd_ = sv[0];
    host_ = std::make_shared<support::FdStream>(sv[1], sv[1], support::CloseFds::kYes);
    writer_ = std::make_unique<pluginbus::FrameWriter>(host_);
    reader_ = std::thread([this] { readLoop(); });
  }
  ~FakeHost() {
    Close();
    ResumeReading();
    reader_.join();
    if (pluginFd_ >= 0) ::close(pluginFd_);
  }

  // The plugin's end of the socketpair as a stream (made on first use).
  std::shared_ptr<support::ByteStream> PluginStream() {
    if (!plugin_) {
      plugin_ = std::make_shared<support::FdStream>(pluginFd_, pluginFd_, support::CloseFds::kYes);
      pluginFd_ = -1;
    }
    return plugin_;
  }
  // The plugin's end as a raw descriptor, now owned by the caller (for a
  // child process). Only before PluginStream.
  int TakePluginFd() {
    int fd = pluginFd_;
    pluginFd_ = -1;
    return fd;
  }
  int HostFd() const { return hostFd_; }

  // Answers every later REQUEST with `method` at once, from the reading thread
  // (the frame is still recorded).
  void Answer(const std::string& method, Json result) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[method] = Answer_{std::move(result), std::nullopt};
  }
  void AnswerError(const std::string& method, std::string code, std::string message) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[method] = Answer_{Json(), pluginbus::EnvelopeErrorPayload{std::move(code), std::move(message), false, {}}};
  }

  // The next frame the plugin wrote; fails the test when none comes in time.
  Frame Next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !frames_.empty(); })) {
      ADD_FAILURE() << "no frame from the plugin within " << limit.count() << " ms";
      return Frame{};
    }
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  // The first frame, waiting if need be, that `match` accepts; the frames
  // before it stay queued.
  Frame NextMatching(const std::function<bool(const Frame&)>& match, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Frame> found;
    auto take = [&] {
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (match(*it)) {
          found = std::move(*it);
          frames_.erase(it);
          return true;
        }
      }
      return false;
    };
    if (!cv_.wait_for(lock, limit, take)) {
      ADD_FAILURE() << "no matching frame from the plugin within " << limit.count() << " ms";
      return Frame{};
    }
    return std::move(*found);
  }
  // The first REQUEST of `method`.
  Frame NextCall(const std::string& method) {
    return NextMatching([&](const Frame& f) { return f.env.Kind == pluginbus::kKindRequest && f.env.Method == method; });
  }
  // Forgets the frames received so far.
  void Drain() {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.clear();
  }
  // True when the plugin writes nothing for `quiet`.
  bool Quiet(std::chrono::milliseconds quiet = 50ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, quiet, [&] { return !frames_.empty(); });
  }
  // True once the plugin's end of the stream has been closed.
  bool WaitEnd(std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

  void Send(pluginbus::Envelope env) {
    if (env.JSONRPC.empty()) env.JSONRPC = "2.0";
    EXPECT_FALSE(writer_->WriteEnvelope(env).has_value());
  }
  // Sends a REQUEST and returns its ID.
  std::string Request(const std::string& method, Json params = Json()) {
    pluginbus::Envelope env;
    env.ID = "req-" + std::to_string(++nextID_);
    env.Kind = pluginbus::kKindRequest;
    env.Method = method;
    env.Params = std::move(params);
    Send(env);
    return env.ID;
  }
  void Reply(const Frame& call, Json result) {
    pluginbus::Envelope env;
    env.ID = call.env.ID;
    env.Kind = pluginbus::kKindResponse;
    env.Result = std::move(result);
    Send(env);
  }
  void ReplyError(const Frame& call, std::string code, std::string message) {
    pluginbus::Envelope env;
    env.ID = call.env.ID;
    env.Kind = pluginbus::kKindError;
    env.Error = pluginbus::EnvelopeErrorPayload{std::move(code), std::move(message), false, {}};
    Send(env);
  }
  void Cancel(const std::string& id) {
    pluginbus::Envelope env;
    env.ID = id;
    env.ReplyTo = id;
    env.Kind = pluginbus::kKindCancel;
    Send(env);
  }
  void Event(const std::string& method, Json params) {
    pluginbus::Envelope env;
    env.Kind = pluginbus::kKindEvent;
    env.Method = method;
    env.Params = std::move(params);
    Send(env);
  }
  // Closes the host's end: the plugin reads the end of the stream.
  void Close() { (void)host_->Close(); }
  // Ends only what the host writes: the plugin reads the end of the stream,
  // while its own writes still go to a host that may not read them.
  void CloseWrite() { ::shutdown(hostFd_, SHUT_WR); }

  // One frame holding `env`, as a writer would send it.
  static std::string FrameOf(pluginbus::Envelope env) {
    if (env.JSONRPC.empty()) env.JSONRPC = "2.0";
    std::string payload = support::EncodeJson(env).value();
    return FrameOfPayload(payload);
  }
  // One frame holding `payload` as it is.
  static std::string FrameOfPayload(std::string_view payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    frame.append(payload);
    return frame;
  }
  // Writes `bytes` (whole frames, say) to the plugin in one go.
  void SendRaw(std::string_view bytes) {
    EXPECT_FALSE(host_->Write(bytes.data(), bytes.size()).has_value());
  }

  // While paused the host reads nothing more, so the plugin's writes fill the
  // stream and then block, as with a host that stopped reading.
  void PauseReading() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
  }
  void ResumeReading() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }

 private:
  struct Answer_ {
    Json result;
    std::optional<pluginbus::EnvelopeErrorPayload> error;
  };

  // Reads raw frames so tests can see exactly which members were written.
  void readLoop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !paused_; });
      }
      std::string header(4, '\0');
      if (!readFull(header.data(), 4)) break;
      uint32_t length = (uint32_t(uint8_t(header[0])) << 24) | (uint32_t(uint8_t(header[1])) << 16) |
                        (uint32_t(uint8_t(header[2])) << 8) | uint32_t(uint8_t(header[3]));
      std::string payload(length, '\0');
      if (!readFull(payload.data(), length)) break;
      Frame f;
      f.raw = payload;
      f.json = ParseOrDie(payload);
      auto env = support::DecodeJson<pluginbus::Envelope>(payload);
      EXPECT_TRUE(env.ok()) << payload;
      if (env.ok()) f.env = *env;

      std::optional<Answer_> answer;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (f.env.Kind == pluginbus::kKindRequest) {
          auto it = answers_.find(f.env.Method);
          if (it != answers_.end()) answer = it->second;
        }
        frames_.push_back(f);
      }
      cv_.notify_all();
      if (answer) {
        if (answer->error) {
          ReplyError(f, answer->error->Code, answer->error->Message);
        } else {
          Reply(f, answer->result);
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  bool readFull(char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      auto n = host_->Read(out + done, size - done);
      if (!n.ok() || *n == 0) return false;
      done += *n;
    }
    return true;
  }

  int hostFd_ = -1;
  int pluginFd_ = -1;  // owned until PluginStream or TakePluginFd
  std::shared_ptr<support::FdStream> plugin_;
  std::shared_ptr<support::FdStream> host_;
  std::unique_ptr<pluginbus::FrameWriter> writer_;
  int nextID_ = 0;  // test thread only

  std::mutex mu_;  // guards frames_, answers_, ended_ and paused_
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  std::map<std::string, Answer_> answers_;
  bool ended_ = false;
  bool paused_ = false;

  std::thread reader_;
};

// Serves an SDK over a FakeHost on a thread of its own.
class Served {
 public:
  explicit Served(std::shared_ptr<Plugin> plugin, std::chrono::nanoseconds hostCallLimit = 5s)
      : sdk(SDK::New(std::move(plugin))) {
    sdk->SetHostCallTimeout(hostCallLimit);
  }
  ~Served() {
    if (server_.joinable()) Finish();
  }

  // Starts ServeRW over `stream` (the plugin's end of the socketpair unless given).
  void Start(support::Context ctx = support::Context::Background(),
             std::shared_ptr<support::ByteStream> stream = nullptr) {
    if (!stream) stream = host.PluginStream();
    server_ = std::thread([this, ctx, stream] {
      auto result = sdk->ServeRW(ctx, stream);
      {
        std::lock_guard<std::mutex> lock(mu_);
        result_ = std::move(result);
        served_ = true;
      }
      cv_.notify_all();
    });
  }
  // True once ServeRW has returned, waiting up to `limit` for it.
  bool WaitServed(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return served_; });
  }
  // Reads the hello and answers it with `result`; returns the hello frame.
  Frame Handshake(Json result = ParseOrDie(R"({"caps_granted":["tool.register"]})")) {
    Frame hello = host.Next();
    EXPECT_EQ(hello.env.Method, "system.hello");
    host.Reply(hello, std::move(result));
    return hello;
  }
  // Starts, handshakes and answers the registrations at once.
  void StartServing() {
    host.Answer("tool.register", ParseOrDie("{}"));
    host.Answer("tool.unregister", ParseOrDie("{}"));
    host.Answer("hook.register", ParseOrDie("{}"));
    host.Answer("hook.unregister", ParseOrDie("{}"));
    Start();
    Handshake();
  }
  // Sends a request and returns the plugin's reply to it (waiting at most `limit`); other frames stay queued.
  Frame Call(const std::string& method, Json params = Json(), std::chrono::milliseconds limit = 5s) {
    std::string id = host.Request(method, std::move(params));
    return host.NextMatching([&](const Frame& f) { return f.env.ID == id && f.env.Kind != pluginbus::kKindRequest; },
                             limit);
  }
  // Waits for ServeRW to return (closing the host's end first) and gives its result.
  support::Status Finish(bool closeHost = true) {
    if (closeHost) host.Close();
    server_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return result_;
  }

  FakeHost host;
  std::shared_ptr<SDK> sdk;

 private:
  std::mutex mu_;  // guards result_ and served_
  std::condition_variable cv_;
  support::Status result_;
  bool served_ = false;
  std::thread server_;
};

// Collects log records while alive.
class LogCapture {
 public:
  struct Record {
    support::LogLevel level;
    std::string message;
    std::vector<support::LogAttr> attrs;
  };
  LogCapture() {
    previous_ = support::SetDefaultLogSink([this](support::LogLevel level, std::string_view message,
                                                  const std::vector<support::LogAttr>& attrs) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        records_.push_back(Record{level, std::string(message), attrs});
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() { support::SetDefaultLogSink(previous_); }
  std::vector<Record> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // Waits until a record with `message` has been logged.
  std::optional<Record> WaitFor(std::string_view message, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Record> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& r : records_) {
        if (r.message == message) found = r;
      }
      return found.has_value();
    });
    return found;
  }
  std::optional<Record> Find(std::string_view message) const {
    for (auto& r : Records()) {
      if (r.message == message) return r;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;  // guards records_
  std::condition_variable cv_;
  std::vector<Record> records_;
  support::LogSink previous_;
};

}  // namespace talvane::pluginsdk::testing

namespace talvane::pluginsdk {

// Reaches the SDK's internal operations from tests.
class SDKTestPeer {
 public:
  static std::vector<std::string> ToolNames(const SDK& sdk) { return sdk.registeredToolNames(); }
  static std::vector<std::string> HookIDs(const SDK& sdk) { return sdk.registeredHookIDs(); }
  static std::vector<std::string> CapsWanted(const SDK& sdk) { return sdk.resolveCapsWanted(); }
  static std::vector<std::string> CapsGranted(const SDK& sdk) {
    std::lock_guard<std::mutex> lock(sdk.mu);
    return sdk.capsGranted;
  }
};

}  // namespace talvane::pluginsdk
