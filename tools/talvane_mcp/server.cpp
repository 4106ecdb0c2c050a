// Serves MCP requests: initialize and version negotiation, ping, logging level, tools/list and tools/call on threads of their own, cancellation, batches.
#include "talvane_mcp/server.h"

#include <system_error>
#include <utility>

#include "host/version.h"
#include "support/log.h"
#include "talvane_mcp/tool_content.h"
#include "talvane_mcp/tool_schema.h"

namespace talvane::mcp {
namespace {

using support::Json;

support::Logger logger() { return support::DefaultLogger().With("component", "mcp"); }

constexpr std::string_view kInstructions =
    "Controls the graphical desktop (X11) through the talvane plugin: screenshots, pixel colours, pointer, "
    "keyboard, clipboard, windows, processes and launching programs. Coordinates are pixels of one global "
    "desktop plane and may be negative; screen_info lists the displays. screenshot saves image files and "
    "returns them as images too.";

// The replies to the messages of one batch, written as one array once the last is in.
struct batchReplies {
  std::mutex mu;  // guards both fields
  size_t pending = 0;
  Json::Array replies;
};

std::string_view trimmed(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace

Server::Server(ServerOptions options, PluginSupervisor& plugin, ClientChannel& channel, support::Context ctx)
    : options_(options), plugin_(plugin), channel_(channel), ctx_(std::move(ctx)) {}

Server::~Server() { Shutdown(); }

void Server::HandleLine(std::string_view line) {
  line = trimmed(line);
  if (line.empty()) return;
  auto value = support::ParseJson(line);
  if (!value) {
    (void)channel_.Send(ErrorReply(nullptr, kParseError, "Parse error: " + value.error().Message()));
    return;
  }
  if (!value->IsArray()) {
    handleValue(*value, [this](std::optional<Json> reply) {
      if (reply) (void)channel_.Send(*reply);
    });
    return;
  }
  const Json::Array& batch = value->AsArray();
  if (batch.empty()) {
    (void)channel_.Send(ErrorReply(nullptr, kInvalidRequest, "Invalid Request: an empty batch"));
    return;
  }
  auto replies = std::make_shared<batchReplies>();
  replies->pending = batch.size();
  const replyFn collect = [this, replies](std::optional<Json> reply) {
    Json::Array all;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(replies->mu);
      if (reply) replies->replies.push_back(std::move(*reply));
      last = --replies->pending == 0;
      if (last) all = std::move(replies->replies);
    }
    if (last && !all.empty()) (void)channel_.Send(Json(std::move(all)));
  };
  for (const Json& element : batch) handleValue(element, collect);
}

void Server::HandleOverlongLine(size_t limit) {
  (void)channel_.Send(ErrorReply(nullptr, kParseError,
                                 "Parse error: a message longer than " + std::to_string(limit) + " bytes was dropped"));
}

void Server::handleValue(const Json& value, const replyFn& reply) {
  auto read = ReadMessage(value);
  if (auto* error = std::get_if<ProtocolError>(&read)) {
    reply(error->reply ? std::optional(ErrorReply(error->id, error->code, error->message)) : std::nullopt);
    return;
  }
  const Message& message = std::get<Message>(read);
  switch (message.kind) {
    case MessageKind::kRequest:
      handleRequest(message, reply);
      return;
    case MessageKind::kNotification:
      handleNotification(message);
      break;
    case MessageKind::kResponse:
      // This server sends no requests, so no answer is awaited.
      logger().Debug("mcp.unexpected_response", {{"id", IdKey(message.id)}});
      break;
  }
  reply(std::nullopt);
}

void Server::handleRequest(const Message& message, const replyFn& reply) {
  const std::string& method = message.method;
  const Json& id = message.id;
  if (method == "initialize") {
    Json answer = initialize(message);
    const bool ok = answer.Find("result") != nullptr;
    reply(std::move(answer));
    if (ok) channel_.StartLogging();
    return;
  }
  if (method == "ping") {
    reply(ResultReply(id, Json::MakeObject()));
    return;
  }
  if (method != "tools/list" && method != "tools/call" && method != "logging/setLevel") {
    reply(ErrorReply(id, kMethodNotFound, "Method not found: " + method));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialized_) {
      reply(ErrorReply(id, kInvalidRequest, "Invalid Request: the server is not initialized; send initialize first"));
      return;
    }
  }

  const Json* params = message.params.IsObject() ? &message.params : nullptr;
  if (method == "logging/setLevel") {
    const Json* level = params != nullptr ? params->Find("level") : nullptr;
    auto parsed = level != nullptr && level->IsString() ? ParseClientLogLevel(level->AsString()) : std::nullopt;
    if (!parsed) {
      reply(ErrorReply(id, kInvalidParams,
                       "Invalid params: level must be one of debug, info, notice, warning, error, critical, alert, "
                       "emergency"));
      return;
    }
    channel_.SetLogLevel(*parsed);
    reply(ResultReply(id, Json::MakeObject()));
    return;
  }
  if (method == "tools/list") {
    const Json listParams = message.params;
    spawn(message, reply, [this, id, listParams](const support::Context& ctx, const std::string& version) {
      return listTools(ctx, id, listParams, version);
    });
    return;
  }
  // tools/call
  const Json* name = params != nullptr ? params->Find("name") : nullptr;
  if (name == nullptr || !name->IsString() || name->AsString().empty()) {
    reply(ErrorReply(id, kInvalidParams, "Invalid params: name must be the name of a tool"));
    return;
  }
  const Json* arguments = params->Find("arguments");
  if (arguments != nullptr && !arguments->IsNull() && !arguments->IsObject()) {
    reply(ErrorReply(id, kInvalidParams, "Invalid params: arguments must be an object"));
    return;
  }
  Json::Object args = arguments != nullptr && arguments->IsObject() ? arguments->ToObject() : Json::Object{};
  // The place in line is taken here, on the reading thread, in arrival order. It is left with the
  // work: after the call's reply is written, or at once if the request is refused.
  struct place {
    explicit place(callOrder& line) : order(line), number(line.Enter()) {}
    ~place() { order.Leave(number); }
    place(const place&) = delete;
    place& operator=(const place&) = delete;
    callOrder& order;
    const uint64_t number;
  };
  auto turn = std::make_shared<place>(calls_);
  spawn(message, reply,
        [this, id, tool = name->AsString(), args = std::move(args), turn](const support::Context& ctx,
                                                                          const std::string& version) {
          return callTool(ctx, id, tool, args, turn->number, version);
        });
}

void Server::handleNotification(const Message& message) {
  if (message.method == "notifications/initialized") {
    std::lock_guard<std::mutex> lock(mu_);
    if (initialized_) clientReady_ = true;
    return;
  }
  if (message.method == "notifications/cancelled") {
    const Json* requestId = message.params.IsObject() ? message.params.Find("requestId") : nullptr;
    if (requestId == nullptr || !(requestId->IsString() || requestId->IsNumber())) return;
    support::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = running_.find(IdKey(*requestId));
      // Unknown or finished requests are no error: the reply may have crossed the notification.
      if (it == running_.end()) return;
      it->second.cancelledByClient = true;
      cancel = it->second.cancel;
    }
    cancel();
    return;
  }
  // Other notifications (roots, progress) concern capabilities this server does not use.
}

Json Server::initialize(const Message& message) {
  const Json* requested = message.params.IsObject() ? message.params.Find("protocolVersion") : nullptr;
  if (requested == nullptr || !requested->IsString()) {
    return ErrorReply(message.id, kInvalidParams, "Invalid params: protocolVersion must be a string");
  }
  const std::string version = NegotiateProtocolVersion(requested->AsString());
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (initialized_) return ErrorReply(message.id, kInvalidRequest, "Invalid Request: initialize was already received");
    initialized_ = true;
    version_ = version;
  }
  std::string client = "unknown";
  if (const Json* info = message.params.Find("clientInfo"); info != nullptr && info->IsObject()) {
    const Json* name = info->Find("name");
    const Json* clientVersion = info->Find("version");
    if (name != nullptr && name->IsString()) client = name->AsString();
    if (clientVersion != nullptr && clientVersion->IsString()) client += " " + clientVersion->AsString();
  }
  logger().Info("mcp.initialize", {{"client", client}, {"asked", requested->AsString()}, {"version", version}});

  Json::Members serverInfo{{"name", kServerName}};
  if (VersionAtLeast(version, "2025-06-18")) serverInfo.emplace_back("title", "Talvane desktop control");
  serverInfo.emplace_back("version", std::string(host::Version()));
  return ResultReply(
      message.id,
      Json::MakeRecord({
          {"protocolVersion", version},
          {"capabilities", Json::MakeRecord({{"logging", Json::MakeObject()},
                                             {"tools", Json::MakeRecord({{"listChanged", false}})}})},
          {"serverInfo", Json::MakeRecord(std::move(serverInfo))},
          {"instructions", kInstructions},
      }));
}

void Server::spawn(const Message& message, const replyFn& reply,
                   std::function<Json(const support::Context&, const std::string&)> work) {
  const std::string key = IdKey(message.id);
  std::optional<Json> refusal;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();  // it has finished its work; only its exit remains
      it = workers_.erase(it);
    }
    if (shuttingDown_) {
      refusal = ErrorReply(message.id, kInternalError, "Internal error: the server is shutting down");
    } else if (running_.count(key) != 0) {
      refusal = ErrorReply(message.id, kInvalidRequest, "Invalid Request: id " + key + " belongs to a request in progress");
    } else if (running_.size() >= options_.maxRunning) {
      refusal = ErrorReply(message.id, kServerBusy,
                           "Server busy: " + std::to_string(running_.size()) + " requests are in progress");
    } else {
      auto [ctx, cancel] = support::WithCancel(ctx_);
      running_[key] = running{cancel, false};
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread thread([this, key, reply, work = std::move(work), ctx = ctx, cancel = cancel, version = version_,
                            done]() mutable {
          Json answer = work(ctx, version);
          bool cancelled = false;
          {
            std::lock_guard<std::mutex> lock(mu_);
            if (auto it = running_.find(key); it != running_.end()) {
              cancelled = it->second.cancelledByClient;
              running_.erase(it);
            }
          }
          cancel();
          reply(cancelled ? std::nullopt : std::optional(std::move(answer)));
          // What the work holds (a tool call's place in line) goes only once the reply is out, so
          // calls that run in arrival order also answer in it.
          work = nullptr;
          done->store(true);
        });
        workers_.push_back(worker{std::move(thread), done});
      } catch (const std::system_error& e) {
        running_.erase(key);
        cancel();
        refusal = ErrorReply(message.id, kInternalError, std::string("Internal error: no thread for the request: ") + e.what());
      }
    }
  }
  if (refusal) reply(std::move(*refusal));
}

Json Server::listTools(const support::Context& ctx, const Json& id, const Json& params, const std::string& version) {
  if (const Json* cursor = params.IsObject() ? params.Find("cursor") : nullptr; cursor != nullptr && !cursor->IsNull()) {
    return ErrorReply(id, kInvalidParams, "Invalid params: unknown cursor (every tool is listed at once)");
  }
  auto tools = plugin_.Tools(ctx);
  if (!tools) return ErrorReply(id, kInternalError, "Internal error: " + tools.error().Message());
  Json::Array list;
  for (const auto& tool : *tools) list.push_back(McpTool(tool, version));
  return ResultReply(id, Json::MakeRecord({{"tools", std::move(list)}}));
}

Json Server::callTool(const support::Context& ctx, const Json& id, const std::string& name, const Json::Object& args,
                      uint64_t place, const std::string& version) {
  auto tools = plugin_.Tools(ctx);
  if (!tools) return ErrorReply(id, kInternalError, "Internal error: " + tools.error().Message());
  bool known = false;
  for (const auto& tool : *tools) known = known || tool.Name == name;
  if (!known) return ErrorReply(id, kInvalidParams, "Invalid params: unknown tool " + support::QuoteText(name));
  if (auto err = calls_.WaitTurn(ctx, place)) {
    return ErrorReply(id, kInternalError, "Internal error: cancelled before it ran: " + err->Message());
  }

  auto result = plugin_.Execute(ctx, name, args);
  if (!result) {
    const support::Error& err = result.error();
    // The call reached the plugin and failed there: the model reads why, as with any failed tool.
    if (err.Is(host::ErrPluginExited())) {
      return ResultReply(id, ErrorToolResult(err.Message() + "\n(talvane-mcp starts the plugin again on the next call)"));
    }
    if (err.Is(host::ErrPluginNotAnswering())) return ResultReply(id, ErrorToolResult(err.Message()));
    return ErrorReply(id, kInternalError, "Internal error: " + err.Message());
  }
  return ResultReply(id, CallToolResult(*result, ContentOptions{.maxImageBytes = options_.maxImageBytes,
                                                                .structuredContent = VersionAtLeast(version, "2025-06-18")}));
}

uint64_t Server::callOrder::Enter() {
  std::lock_guard<std::mutex> lock(point_->mu);
  waiting_.insert(next_);
  return next_++;
}

support::Status Server::callOrder::WaitTurn(const support::Context& ctx, uint64_t place) {
  std::unique_lock<std::mutex> lock(point_->mu);
  return support::WaitUntil(ctx, point_, lock, [this, place] { return *waiting_.begin() == place; });
}

void Server::callOrder::Leave(uint64_t place) {
  {
    std::lock_guard<std::mutex> lock(point_->mu);
    if (waiting_.erase(place) == 0) return;
  }
  point_->cv.notify_all();
}

void Server::Shutdown() {
  std::list<worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shuttingDown_ = true;
    workers = std::move(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

}  // namespace talvane::mcp
