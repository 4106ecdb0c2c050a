// The host's side of one plugin: the child on pipes, the handshake, requests and their failures, the plugin's own calls.
#include "host/hosted_plugin.h"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <tuple>
#include <utility>

#include "pluginbus/protocol_version.h"
#include "support/duration_text.h"
#include "support/json_record.h"
#include "support/stream.h"
#include "support/timestamp.h"

namespace talvane::support {

template <>
struct JsonRecord<host::LoadReply> {
  using T = host::LoadReply;
  static constexpr std::string_view kName = "LoadReply";
  static constexpr auto kFields = std::make_tuple(Field("tools", &T::tools), Field("hooks", &T::hooks));
};

}  // namespace talvane::support

namespace talvane::host {
namespace {

using pluginbus::Envelope;
using support::Context;
using support::Error;
using support::Json;

constexpr size_t kStderrKept = 64 * 1024;
constexpr size_t kStderrShown = 4 * 1024;  // in error texts
constexpr int64_t kMaxFrameBytes = 16 * 1024 * 1024;
// How long the host lets the last frames and error text of an ended plugin drain.
constexpr auto kDrainGrace = 1s;

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

support::Timestamp now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  support::Timestamp t;
  t.unixSeconds = seconds.count();
  t.nanos = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  return t;
}

}  // namespace

const Error& ErrPluginExited() {
  static const Error err = Error::New("plugin exited");
  return err;
}

const Error& ErrPluginNotAnswering() {
  static const Error err = Error::New("plugin is not answering");
  return err;
}

// The child's standard output (read) and standard input (write) as one byte stream; the input
// can be closed on its own, which tells the plugin that its host has gone. The host's end of the
// input pipe is its own (the child holds the other end), so it is made non-blocking: a request
// is then written at once, without first polling for room (see FdStream::Write).
class HostedPlugin::PipeStream : public support::ByteStream {
 public:
  PipeStream(int outFd, int inFd)
      : out_(outFd, outFd, support::CloseFds::kYes), in_(inFd, nonBlocking(inFd), support::CloseFds::kYes) {}
  support::Result<size_t> Read(char* buffer, size_t size) override { return out_.Read(buffer, size); }
  support::Status Write(const char* data, size_t size) override { return in_.Write(data, size); }
  support::Status Close() override {
    auto in = in_.Close();
    auto out = out_.Close();
    return in ? in : out;
  }
  void CloseInput() { (void)in_.Close(); }

 private:
  // `fd` with O_NONBLOCK set; unchanged when that fails (writes then poll first, as before).
  static int nonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
  }

  support::FdStream out_;
  support::FdStream in_;
};

HostedPlugin::HostedPlugin(PluginOptions options)
    : options_(std::move(options)), name_(baseName(options_.binary)), calls_(options_.onPerception, options_.onLog) {}

support::Result<std::unique_ptr<HostedPlugin>> HostedPlugin::Start(const Context& ctx, PluginOptions options) {
  std::unique_ptr<HostedPlugin> plugin(new HostedPlugin(std::move(options)));
  HostedPlugin& p = *plugin;
  ChildOptions child{.env = p.options_.env,
                     .in = ChildStream::kPipe,
                     .out = ChildStream::kPipe,
                     .err = ChildStream::kPipe,
                     .endGroupAtExit = p.options_.endProgramsAtExit};
  child.argv.push_back(p.options_.binary);
  child.argv.insert(child.argv.end(), p.options_.args.begin(), p.options_.args.end());
  auto started = ChildProcess::Start(child);
  if (!started) return started.error();
  p.child_ = std::move(*started);

  p.stream_ = std::make_shared<PipeStream>(p.child_->TakeStdoutFd(), p.child_->TakeStdinFd());
  const int errFd = p.child_->TakeStderrFd();
  p.stderrStream_ = std::make_shared<support::FdStream>(errFd, errFd, support::CloseFds::kYes);
  p.conn_ = pluginbus::Conn::NewConn("host-" + p.name_, p.stream_,
                                     [raw = &p](const Envelope& envelope) { raw->handleIncoming(envelope); });
  if (p.options_.observer) p.conn_->SetObserver(p.options_.observer);

  p.stderrReader_ = std::thread([raw = &p] { raw->drainStderr(); });
  p.readLoop_ = std::thread([raw = &p] {
    raw->conn_->ReadLoop(Context::Background());
    {
      std::lock_guard<std::mutex> lock(raw->point_->mu);
      raw->readEnded_ = true;
    }
    raw->point_->cv.notify_all();
  });
  p.exitWatcher_ = std::thread([raw = &p] { raw->watchExit(); });

  auto [helloCtx, cancel] = support::WithTimeout(ctx, p.options_.helloTimeout);
  support::Status waited;
  bool seen = false;
  {
    std::unique_lock<std::mutex> lock(p.point_->mu);
    waited = support::WaitUntil(helloCtx, p.point_, lock, [&p] { return p.helloSeen_ || p.readEnded_; });
    seen = p.helloSeen_;
  }
  cancel();
  if (seen) return plugin;

  // No handshake: nothing of this plugin may be left running.
  Error failure = [&] {
    if (auto err = ctx.Err()) return err->Wrap("system.hello");
    if (waited) {
      return p.noReplyError("system.hello", *waited, p.options_.helloTimeout);
    }
    return p.noReplyError("system.hello", pluginbus::ErrConnectionClosed(), std::nullopt);
  }();
  p.child_->Stop(SIGKILL, 0ms);
  return failure;
}

HostedPlugin::~HostedPlugin() {
  if (child_ != nullptr) (void)Close(Context::Background());
  if (exitWatcher_.joinable()) exitWatcher_.join();
  if (readLoop_.joinable()) readLoop_.join();
  if (stderrReader_.joinable()) stderrReader_.join();
}

pluginbus::HelloRequest HostedPlugin::Hello() const {
  std::lock_guard<std::mutex> lock(point_->mu);
  return hello_;
}

std::vector<std::string> HostedPlugin::Granted() const {
  std::lock_guard<std::mutex> lock(point_->mu);
  return granted_;
}

void HostedPlugin::handleIncoming(const Envelope& envelope) {
  // CANCELs of the plugin's own calls need nothing: every call is answered at once. Events and
  // acknowledgements from a plugin carry nothing this host acts on.
  if (envelope.Kind != pluginbus::kKindRequest) return;
  if (envelope.Method == "system.hello") {
    pluginbus::HelloRequest hello;
    if (auto err = support::FromJson(envelope.Params, hello)) {
      answer(envelope, {Json(), pluginbus::EnvelopeErrorPayload{std::string(kCodeInvalidParams), err->Message(), false, {}}});
      return;
    }
    std::vector<std::string> granted = options_.grant ? *options_.grant : hello.CapsWanted;
    pluginbus::HelloResponse response{.ProtocolVersion = pluginbus::kProtocolVersion,
                                      .ServerVersion = "talvane-host",
                                      .ServerTime = support::FormatRFC3339Nano(now()),
                                      .CapsGranted = granted,
                                      .HeartbeatInterval = 0,
                                      .MaxFrameBytes = kMaxFrameBytes};
    {
      std::lock_guard<std::mutex> lock(point_->mu);
      hello_ = std::move(hello);
      granted_ = std::move(granted);
    }
    // Answered before Start learns of it, so the handshake is over on the wire when Start returns.
    answer(envelope, {support::ToJson(response), std::nullopt});
    {
      std::lock_guard<std::mutex> lock(point_->mu);
      helloSeen_ = true;
    }
    point_->cv.notify_all();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(point_->mu);
    ++answering_;
  }
  answer(envelope, calls_.Serve(envelope.Method, envelope.Params, Granted()));
  {
    std::lock_guard<std::mutex> lock(point_->mu);
    --answering_;
  }
  point_->cv.notify_all();
}

void HostedPlugin::answer(const Envelope& request, const CallAnswer& result) {
  Envelope reply;
  reply.JSONRPC = "2.0";
  reply.ID = request.ID;
  if (result.error) {
    reply.Kind = pluginbus::kKindError;
    reply.Error = result.error;
  } else {
    reply.Kind = pluginbus::kKindResponse;
    reply.Result = result.result.IsNull() ? Json(Json::Object{}) : result.result;
  }
  // A reply that cannot be written means the plugin has gone; its exit is reported elsewhere.
  (void)conn_->Send(reply);
}

void HostedPlugin::drainStderr() {
  char buffer[4096];
  for (;;) {
    auto got = stderrStream_->Read(buffer, sizeof buffer);
    if (!got) break;
    const std::string_view chunk(buffer, *got);
    if (options_.stderrSink) options_.stderrSink(chunk);
    std::lock_guard<std::mutex> lock(point_->mu);
    stderr_.append(chunk);
    if (stderr_.size() > kStderrKept) stderr_.erase(0, stderr_.size() - kStderrKept);
  }
  {
    std::lock_guard<std::mutex> lock(point_->mu);
    stderrEnded_ = true;
  }
  point_->cv.notify_all();
}

void HostedPlugin::watchExit() {
  (void)child_->Wait(Context::Background());
  calls_.Wake();
  // The plugin's last frames and error text are normally read at once; a program it started
  // that still holds the pipes must not keep the host waiting, so both are closed after a grace.
  auto [ctx, cancel] = support::WithTimeout(Context::Background(), kDrainGrace);
  {
    std::unique_lock<std::mutex> lock(point_->mu);
    (void)support::WaitUntil(ctx, point_, lock, [this] { return readEnded_ && stderrEnded_; });
  }
  cancel();
  (void)conn_->Close();
  (void)stderrStream_->Close();
}

std::string HostedPlugin::Stderr() const {
  std::lock_guard<std::mutex> lock(point_->mu);
  return stderr_;
}

std::string HostedPlugin::stderrTail() {
  if (child_->Exited()) {
    // Let the last of the text the plugin wrote before it ended arrive.
    auto [ctx, cancel] = support::WithTimeout(Context::Background(), kDrainGrace);
    std::unique_lock<std::mutex> lock(point_->mu);
    (void)support::WaitUntil(ctx, point_, lock, [this] { return stderrEnded_; });
    cancel();
  }
  std::string text = Stderr();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return "; it wrote nothing to standard error";
  if (text.size() > kStderrShown) {
    size_t cut = text.size() - kStderrShown;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;  // whole UTF-8
    text = "..." + text.substr(cut);
  }
  return "; its standard error:\n" + text;
}

Error HostedPlugin::noReplyError(const std::string& what, const Error& cause,
                                 std::optional<std::chrono::milliseconds> limit) {
  if (limit && cause.Is(support::ErrDeadlineExceeded())) {
    return Error::Wrapping(
        what + ": " + name_ + " did not answer within " + support::DurationText(*limit) + stderrTail(),
        ErrPluginNotAnswering());
  }
  // The connection closed or a write failed: normally the plugin has ended or is ending.
  auto [ctx, cancel] = support::WithTimeout(Context::Background(), kDrainGrace);
  auto status = child_->Wait(ctx);
  cancel();
  const std::string how = status ? name_ + " " + status->Describe() : name_ + " closed its connection (" + cause.Message() + ")";
  return Error::Wrapping(what + ": " + how + stderrTail(), ErrPluginExited());
}

support::Result<Envelope> HostedPlugin::Request(const Context& ctx, const std::string& method, Json params,
                                                std::optional<std::chrono::milliseconds> timeout) {
  const std::chrono::milliseconds limit = timeout.value_or(options_.callTimeout);
  auto call = conn_->CallStream(ctx, method, std::move(params), limit.count() > 0 ? limit : 0ms);
  if (!call.err) {
    if (!call.reply) return Error::New(method + ": no reply");
    return std::move(*call.reply);
  }
  // An ERROR reply, or the caller's own cancellation or deadline.
  if (call.reply || ctx.Err()) return call.err->Wrap(method);
  return noReplyError(method, *call.err, limit.count() > 0 ? std::optional(limit) : std::nullopt);
}

support::Result<LoadReply> HostedPlugin::Load(const Context& ctx, const Json::Object& config) {
  auto reply = Request(ctx, "lifecycle.load", Json(Json::Object{{"config", Json(config)}}));
  if (!reply) return reply.error();
  LoadReply loaded;
  if (auto err = support::FromJson(reply->Result, loaded)) return err->Wrap("lifecycle.load: read reply");
  return loaded;
}

support::Status HostedPlugin::UpdateConfig(const Context& ctx, const Json::Object& config) {
  return Request(ctx, "lifecycle.config.update", Json(Json::Object{{"new_config", Json(config)}})).status();
}

support::Result<Json::Object> HostedPlugin::Config(const Context& ctx) {
  auto reply = Request(ctx, "lifecycle.config.get", Json());
  if (!reply) return reply.error();
  const Json* config = reply->Result.Find("config");
  if (config == nullptr || !config->IsObject()) return Error::New("lifecycle.config.get: the reply carries no config");
  return config->ToObject();
}

support::Result<pluginsdk::ToolResult> HostedPlugin::Execute(const Context& ctx, std::string_view tool,
                                                             const Json::Object& args,
                                                             std::optional<std::chrono::milliseconds> timeout) {
  auto reply = Request(ctx, "tool.execute", Json(Json::Object{{"name", Json(tool)}, {"args", Json(args)}}), timeout);
  if (!reply) return reply.error();
  if (!reply->Result.IsObject()) return Error::New("tool.execute: the reply carries no tool result");
  pluginsdk::ToolResult result;
  if (auto err = support::FromJson(reply->Result, result)) return err->Wrap("tool.execute: read result");
  return result;
}

support::Status HostedPlugin::Unload(const Context& ctx) {
  if (auto reply = Request(ctx, "lifecycle.unload", Json()); !reply) return reply.error();
  // The plugin answers first and withdraws its tools and hooks afterwards.
  const auto limit = options_.callTimeout.count() > 0 ? options_.callTimeout : std::chrono::milliseconds(30s);
  auto [waitCtx, cancel] = support::WithTimeout(ctx, limit);
  auto waited = calls_.WaitFor(waitCtx, [this](const PluginCalls& c) { return c.EmptyLocked() || child_->Exited(); });
  if (!waited) {
    // The record changes before the reply leaves; the plugin is done once its reply is out.
    std::unique_lock<std::mutex> lock(point_->mu);
    waited = support::WaitUntil(waitCtx, point_, lock, [this] { return answering_ == 0 || readEnded_; });
  }
  cancel();
  if (!waited) return {};
  if (auto err = ctx.Err()) return err->Wrap("lifecycle.unload");
  return Error::Wrapping("lifecycle.unload: " + name_ + " did not withdraw its tools within " +
                             support::DurationText(limit) + stderrTail(),
                         ErrPluginNotAnswering());
}

support::Result<ExitStatus> HostedPlugin::Close(const Context& ctx) {
  stream_->CloseInput();
  auto [waitCtx, cancel] = support::WithTimeout(ctx, options_.closeTimeout);
  auto status = child_->Wait(waitCtx);
  cancel();
  if (status) return *status;
  return child_->Stop(SIGTERM, 1s);
}

}  // namespace talvane::host
