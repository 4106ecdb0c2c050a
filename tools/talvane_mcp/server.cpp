// Serves MCP requests: initialize and version negotiation, ping, logging level, tools/list and tools/call on threads of their own, cancellation, batches.
#include "talvane_mcp/server.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "host/version.h"
#include "support/log.h"
#include "talvane_mcp/argument_check.h"
#include "talvane_mcp/coordinate_mapping.h"
#include "talvane_mcp/progress_reporter.h"
#include "talvane_mcp/request_meta.h"
#include "talvane_mcp/tool_content.h"
#include "talvane_mcp/tool_schema.h"

namespace talvane::mcp {
namespace {

using support::Json;

// Every log line of this file carries component=mcp.
support::Logger logger() { return support::DefaultLogger().With("component", "mcp"); }

constexpr std::string_view kInstructions =
    "Controls the graphical desktop (X11) through the talvane plugin: screenshots, pixel colours, pointer, "
    "keyboard, clipboard, windows, processes and launching programs. Coordinates are pixels of one global "
    "desktop plane and may be negative; screen_info lists the displays. screenshot saves image files and "
    "returns them as images too.";
// Appended by instructions() only when scaleTarget asks for scaling.
constexpr std::string_view kScaledInstructions =
    " Screenshots are scaled down for you, and every coordinate you send or receive is in the scaled "
    "screenshot's pixels: click where you see a thing in the picture.";

// The replies to the messages of one batch, written as one array once the last is in.
struct BatchReplies {
  // pending counts the batch messages whose reply callback has not run yet; replies holds the
  // answers already in.
  std::mutex mu;  // guards both fields
  size_t pending = 0;
  Json::Array replies;
};

// Strips only ASCII spaces, tabs, CR and LF, so a line of nothing else is ignored.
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

// A parse error or an empty batch is answered at once, with no id. A single value replies through
// the channel directly. A batch sends one array after every element's callback has run. If every
// element was a notification, or a cancelled request, nothing is sent.
void Server::HandleLine(std::string_view line) {
  line = trimmed(line);
  if (line.empty()) return;
  auto value = support::ParseJson(line);
  if (!value) {
    (void)channel_.Send(ErrorReply(nullptr, kParseError, "Parse error: " + value.error().Message()));
    return;
  }
  const NotifyFn notify = [this](const Json& notification) { (void)channel_.Send(notification); };
  if (!value->IsArray()) {
    handleValue(
        *value,
        [this](std::optional<Json> reply) {
          if (reply) (void)channel_.Send(*reply);
        },
        notify);
    return;
  }
  const Json::Array& batch = value->AsArray();
  if (batch.empty()) {
    (void)channel_.Send(ErrorReply(nullptr, kInvalidRequest, "Invalid Request: an empty batch"));
    return;
  }
  auto replies = std::make_shared<BatchReplies>();
  replies->pending = batch.size();
  // Every path through handleValue calls its reply exactly once, which is what lets pending reach
  // zero. For a batch of a request and a notification, pending starts at 2. The notification
  // brings it to 1; the request's worker later adds its answer, brings it to 0 and sends a
  // one-element array.
  const ReplyFn collect = [this, replies](std::optional<Json> reply) {
    Json::Array all;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(replies->mu);
      if (reply) replies->replies.push_back(std::move(*reply));
      last = --replies->pending == 0;
      if (last) all = std::move(replies->replies);
    }
    // Replies sit in the order they completed, which may differ from the order of the batch.
    if (last && !all.empty()) (void)channel_.Send(Json(std::move(all)));
  };
  for (const Json& element : batch) handleValue(element, collect, notify);
}

// The same path as one non-batch value, but through the caller's own reply and notify callbacks.
void Server::HandleMessage(const Json& value, ReplyFn reply, NotifyFn notify) { handleValue(value, reply, notify); }

void Server::HandleOverlongLine(size_t limit) {
  (void)channel_.Send(ErrorReply(nullptr, kParseError,
                                 "Parse error: a message longer than " + std::to_string(limit) + " bytes was dropped"));
}

void Server::handleValue(const Json& value, const ReplyFn& reply, const NotifyFn& notify) {
  auto read = ReadMessage(value);
  if (auto* error = std::get_if<ProtocolError>(&read)) {
    // A broken notification still calls reply, with nothing, so a batch's count goes down.
    reply(error->reply ? std::optional(ErrorReply(error->id, error->code, error->message)) : std::nullopt);
    return;
  }
  const Message& message = std::get<Message>(read);
  switch (message.kind) {
    case MessageKind::kRequest:
      handleRequest(message, reply, notify);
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

// Routing order matters. A non-stateless initialize comes first. Then server/discover and anything
// naming a version in _meta. Then ping, which needs no session. The remaining three methods
// require initialize to have succeeded.
void Server::handleRequest(const Message& message, const ReplyFn& reply, const NotifyFn& notify) {
  const std::string& method = message.method;
  const Json& id = message.id;
  const bool namesStateless = [&] {
    if (!NamesProtocolVersion(message.params)) return false;
    // Both finds are safe: NamesProtocolVersion has just shown that _meta is an object holding
    // that key.
    const Json* version = message.params.Find("_meta")->Find(kMetaProtocolVersion);
    return version->IsString() && IsStatelessProtocolVersion(version->AsString());
  }();
  // A client of the stateless revision asking for initialize: that revision has none.
  if (method == "initialize" && !namesStateless) {
    Json answer = initialize(message);
    const bool ok = answer.Find("result") != nullptr;
    reply(std::move(answer));
    // Logging to the client starts only after a successful initialize reply has been handed on.
    if (ok) channel_.StartLogging();
    return;
  }
  // A request that names its version in _meta is served on its own terms, without a handshake;
  // server/discover always is, since a client probes with it before it knows which era it talks to.
  if (method == "server/discover" || NamesProtocolVersion(message.params)) {
    auto read = ReadRequestProtocol(id, message.params);
    if (auto* refusal = std::get_if<Json>(&read)) {
      reply(std::move(*refusal));
      return;
    }
    const std::string& version = std::get<RequestProtocol>(read).version;
    // server/discover is served statelessly even when its _meta names a handshake version.
    if (IsStatelessProtocolVersion(version) || method == "server/discover") {
      handleStateless(message, version, reply, notify);
      return;
    }
    // A handshake version named in _meta: served as part of the session, once there is one.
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
    // Only initialize sets this flag; notifications/initialized is not required before calls are
    // served.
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
    // Runs on a worker thread because Tools may wait for the plugin to start or restart.
    spawn(message, reply, std::nullopt, [this, id, listParams](const support::Context& ctx, const std::string& version) {
      return listTools(ctx, id, listParams, version);
    });
    return;
  }
  // Only tools/call is left at this point.
  startCall(message, reply, notify, std::nullopt);
}

void Server::handleStateless(const Message& message, const std::string& version, const ReplyFn& reply,
                             const NotifyFn& notify) {
  const std::string& method = message.method;
  // Only the discovery result and the tool list get the caching hints ttlMs and cacheScope; a tool
  // call's result never does.
  const bool cacheable = method == "server/discover" || method == "tools/list";
  // Wraps each answer in the stateless fields. A nothing, from a cancelled request, passes through
  // unchanged.
  const ReplyFn stateless = [reply, cacheable](std::optional<Json> answer) {
    if (answer) answer = StatelessReply(std::move(*answer), cacheable);
    reply(std::move(answer));
  };
  if (method == "server/discover") {
    stateless(discover(message.id));
    return;
  }
  if (method == "tools/list") {
    const Json listParams = message.params;
    spawn(message, stateless, version, [this, id = message.id, listParams](const support::Context& ctx, const std::string& v) {
      return listTools(ctx, id, listParams, v);
    });
    return;
  }
  if (method == "tools/call") {
    startCall(message, stateless, notify, version);
    return;
  }
  // ping, logging/setLevel and the handshake are not part of this revision.
  reply(ErrorReply(message.id, kMethodNotFound, "Method not found: " + method));
}

// Malformed params are refused before a place in line is taken, so they never hold up later calls.
void Server::startCall(const Message& message, const ReplyFn& reply, const NotifyFn& notify,
                       std::optional<std::string> version) {
  const Json& id = message.id;
  const Json* params = message.params.IsObject() ? &message.params : nullptr;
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
  // A missing or null arguments becomes an empty object.
  Json::Object args = arguments != nullptr && arguments->IsObject() ? arguments->ToObject() : Json::Object{};
  Json progressToken;
  // Only a string or number token counts; any other type means no progress notifications, with no
  // error.
  if (const Json* meta = params->Find("_meta"); meta != nullptr && meta->IsObject()) {
    if (const Json* token = meta->Find("progressToken"); token != nullptr && (token->IsString() || token->IsNumber())) {
      progressToken = *token;
    }
  }
  // The place in line is taken here, on the reading thread, in arrival order. It is left with the
  // work: after the call's reply is written, or at once if the request is refused.
  struct Place {
    // Enter runs here, on the reading thread, so numbers follow arrival. The destructor runs Leave
    // when the last holder drops the Place. In a worker that happens after the reply is sent; if
    // spawn refuses, it happens when startCall returns.
    explicit Place(CallOrder& line) : order(line), number(line.Enter()) {}
    ~Place() { order.Leave(number); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    CallOrder& order;
    const uint64_t number;
  };
  auto turn = std::make_shared<Place>(calls_);
  spawn(message, reply, std::move(version),
        [this, id, tool = name->AsString(), args = std::move(args), turn, progressToken, notify](
            const support::Context& ctx, const std::string& v) {
          return callTool(ctx, id, tool, args, turn->number, v, progressToken, notify);
        });
}

void Server::handleNotification(const Message& message) {
  if (message.method == "notifications/initialized") {
    std::lock_guard<std::mutex> lock(mu_);
    // An initialized notification that arrives before initialize is ignored.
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
      // The flag makes the worker drop its answer instead of replying. The cancel itself runs
      // outside the lock.
      it->second.cancelledByClient = true;
      cancel = it->second.cancel;
    }
    cancel();
    return;
  }
  // Other notifications (roots, progress) concern capabilities this server does not use.
}

// A missing or non-string protocolVersion is refused before initialized_ is set, so the client may
// try again. Of two initialize requests, only the first to take the lock succeeds.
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
  // params is an object here, since protocolVersion was found in it.
  if (const Json* info = message.params.Find("clientInfo"); info != nullptr && info->IsObject()) {
    const Json* name = info->Find("name");
    const Json* clientVersion = info->Find("version");
    if (name != nullptr && name->IsString()) client = name->AsString();
    if (clientVersion != nullptr && clientVersion->IsString()) client += " " + clientVersion->AsString();
  }
  logger().Info("mcp.initialize", {{"client", client}, {"asked", requested->AsString()}, {"version", version}});

  // serverInfo carries a title only when the negotiated version is recent enough.
  return ResultReply(
      message.id,
      Json::MakeRecord({
          {"protocolVersion", version},
          {"capabilities", Json::MakeRecord({{"logging", Json::MakeObject()},
                                             {"tools", Json::MakeRecord({{"listChanged", false}})}})},
          {"serverInfo", ServerImplementation(VersionAtLeast(version, "2025-06-18"))},
          {"instructions", instructions()},
      }));
}

// Needs no session and no plugin, so it answers on the reading thread.
Json Server::discover(const Json& id) {
  Json::Array versions;
  for (std::string_view version : SupportedProtocolVersions()) versions.emplace_back(version);
  // Logging is deprecated in this revision and nothing here is logged per request, so only tools are offered.
  return ResultReply(id, Json::MakeRecord({
                             {"supportedVersions", std::move(versions)},
                             {"capabilities", Json::MakeRecord({{"tools", Json::MakeRecord({{"listChanged", false}})}})},
                             {"instructions", instructions()},
                         }));
}

std::string Server::instructions() const {
  return std::string(kInstructions) + std::string(options_.scaleTarget.Any() ? kScaledInstructions : std::string_view());
}

// Finished workers are reaped first. A request is refused when the server is shutting down, when
// its id is already running, or when maxRunning requests are in progress. For example, with
// maxRunning 4 and four running, the fifth gets -32000 "4 requests are in progress". Otherwise it
// is registered in running_ and run on its own thread.
void Server::spawn(const Message& message, const ReplyFn& reply, std::optional<std::string> version,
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
      // done is the worker's last action, so this join waits only for the thread's exit.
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
      running_[key] = Running{cancel, false};
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread thread([this, key, reply, work = std::move(work), ctx = ctx, cancel = cancel,
                            version = version ? std::move(*version) : version_, done]() mutable {
          Json answer = work(ctx, version);
          bool cancelled = false;
          {
            std::lock_guard<std::mutex> lock(mu_);
            if (auto it = running_.find(key); it != running_.end()) {
              cancelled = it->second.cancelledByClient;
              running_.erase(it);
            }
          }
          // Releases the derived context once the work is over.
          cancel();
          reply(cancelled ? std::nullopt : std::optional(std::move(answer)));
          // What the work holds (a tool call's place in line) goes only once the reply is out, so
          // calls that run in arrival order also answer in it.
          work = nullptr;
          done->store(true);
        });
        workers_.push_back(Worker{std::move(thread), done});
      } catch (const std::system_error& e) {
        running_.erase(key);
        cancel();
        refusal = ErrorReply(message.id, kInternalError, std::string("Internal error: no thread for the request: ") + e.what());
      }
    }
  }
  // A refusal is sent outside the lock, from the calling thread.
  if (refusal) reply(std::move(*refusal));
}

// Any cursor that is not null is refused, because the whole list is always sent in one page.
Json Server::listTools(const support::Context& ctx, const Json& id, const Json& params, const std::string& version) {
  if (const Json* cursor = params.IsObject() ? params.Find("cursor") : nullptr; cursor != nullptr && !cursor->IsNull()) {
    return ErrorReply(id, kInvalidParams, "Invalid params: unknown cursor (every tool is listed at once)");
  }
  auto tools = plugin_.Tools(ctx);
  if (!tools) return ErrorReply(id, kInternalError, "Internal error: " + tools.error().Message());
  Json::Array list;
  for (const auto& tool : *tools) list.push_back(McpTool(tool, version, SchemaOptions{.descriptions = options_.descriptions}));
  return ResultReply(id, Json::MakeRecord({{"tools", std::move(list)}}));
}

// Order of steps: find the tool, check arguments, wait for the call's turn, work out the scale,
// convert coordinates, report progress, run the call. Argument errors return before the wait, so
// they do not queue behind running calls.
Json Server::callTool(const support::Context& ctx, const Json& id, const std::string& name, const Json::Object& args,
                      uint64_t place, const std::string& version, const Json& progressToken,
                      const NotifyFn& notify) {
  auto tools = plugin_.Tools(ctx);
  if (!tools) return ErrorReply(id, kInternalError, "Internal error: " + tools.error().Message());
  const pluginsdk::ToolDef* tool = nullptr;
  for (const auto& candidate : *tools) {
    // The loop does not stop at the first match, so among tools with the same name the last one is
    // used.
    if (candidate.Name == name) tool = &candidate;
  }
  if (tool == nullptr) return ErrorReply(id, kInvalidParams, "Invalid params: unknown tool " + support::QuoteText(name));
  // Bad arguments are the model's mistake: it reads why and tries again, and nothing happens on
  // the desktop, so the refusal need not wait for its turn.
  if (!options_.lenient) {
    if (auto problem = CheckArguments(InputSchema(*tool, SchemaOptions{.descriptions = options_.descriptions}), args)) {
      return ResultReply(id, ErrorToolResult("invalid arguments for " + name + ": " + *problem));
    }
  }
  // The wait fails only when ctx ends, that is on a cancel or at shutdown, before the call reaches
  // the desktop.
  if (auto err = calls_.WaitTurn(ctx, place)) {
    return ErrorReply(id, kInternalError, "Internal error: cancelled before it ran: " + err->Message());
  }

  const CoordinateScale scale = coordinateScale(ctx);
  Json::Object desktopArgs = args;
  bool saveScaled = options_.saveScaled;
  // This screenshot option is read and removed here, so the plugin never sees it. A non-bool value
  // leaves the default in place but is still removed; other tools keep the key.
  if (auto own = desktopArgs.find(std::string(kSaveScaled)); name == "screenshot" && own != desktopArgs.end()) {
    if (own->second.IsBool()) saveScaled = own->second.AsBool();
    desktopArgs.erase(own);
  }
  ArgumentsToDesktop(name, desktopArgs, scale);
  std::optional<ProgressReporter> progress;
  if (!progressToken.IsNull()) {
    // Durations come from the arguments as the client sent them, since scaling changes only
    // coordinates.
    progress.emplace(progressToken, ExpectedMilliseconds(name, args),
                     [notify](Json notification) { notify(notification); }, ctx);
  }
  auto result = plugin_.Execute(ctx, name, desktopArgs);
  // The final progress notification goes out before the reply is returned.
  if (progress) progress->Finish();
  if (!result) {
    const support::Error& err = result.error();
    // The call reached the plugin and failed there: the model reads why, as with any failed tool.
    if (err.Is(host::ErrPluginExited())) {
      return ResultReply(id, ErrorToolResult(err.Message() + "\n(talvane-mcp starts the plugin again on the next call)" +
                                             displayHint(err.Message())));
    }
    if (err.Is(host::ErrPluginNotAnswering())) return ResultReply(id, ErrorToolResult(err.Message() + displayHint(err.Message())));
    return ErrorReply(id, kInternalError, "Internal error: " + err.Message());
  }
  if (!result->Success) result->Error += displayHint(result->Error);
  // Defaults to 90 and is clamped to 1..100: 150 becomes 100, and 0.5 becomes 1.
  int quality = 90;
  if (auto it = args.find("quality"); it != args.end() && it->second.IsNumber()) {
    quality = static_cast<int>(std::clamp(it->second.AsDouble(), 1.0, 100.0));
  }
  // structuredContent is included only for protocol versions recent enough to have it.
  return ResultReply(id, CallToolResult(name, *result,
                                        ContentOptions{.maxImageBytes = options_.maxImageBytes,
                                                       .structuredContent = VersionAtLeast(version, "2025-06-18"),
                                                       .scale = scale,
                                                       .saveScaled = saveScaled,
                                                       .quality = quality}));
}

// The scale is computed once and cached. A failed screen_info, or one with no displays, returns
// the default scale without caching it, so the next call tries again.
CoordinateScale Server::coordinateScale(const support::Context& ctx) {
  if (!options_.scaleTarget.Any()) return {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (scale_) return *scale_;
  }
  // Calls run one at a time (this one holds its turn), so no other call works it out meanwhile.
  auto info = plugin_.Execute(ctx, "screen_info", {});
  if (!info || !info->Success) return {};
  auto displays = info->Data.find("displays");
  if (displays == info->Data.end() || !displays->second.IsArray() || displays->second.AsArray().empty()) return {};
  // The extent of the global plane from its origin: every display's far edge.
  int64_t right = 0, bottom = 0;
  for (const Json& display : displays->second.AsArray()) {
    const Json* bounds = display.Find("bounds");
    if (bounds == nullptr) continue;
    const auto edge = [&](const char* start, const char* length) {
      const Json* s = bounds->Find(start);
      const Json* n = bounds->Find(length);
      return s != nullptr && n != nullptr && s->IsNumber() && n->IsNumber()
                 ? static_cast<int64_t>(s->AsDouble() + n->AsDouble())
                 : int64_t{0};
    };
    right = std::max(right, edge("x", "width"));
    bottom = std::max(bottom, edge("y", "height"));
  }
  const CoordinateScale scale = CoordinateScale::For(right, bottom, options_.scaleTarget);
  logger().Info("mcp.scale", {{"desktop", std::to_string(right) + "x" + std::to_string(bottom)},
                              {"factor", support::FormatJsonNumber(scale.Factor())}});
  std::lock_guard<std::mutex> lock(mu_);
  scale_ = scale;
  return scale;
}

std::string Server::displayHint(std::string_view errorText) {
  // Gives a hint at most once for the server's life, and only when hintDisplay is on.
  if (!options_.hintDisplay) return {};
  // Only a failure for want of a display: a refusal or a bad key has nothing to do with it.
  const auto says = [&](std::string_view words) { return errorText.find(words) != std::string_view::npos; };
  const bool noDisplay = says("no desktop displays were detected") || says("cannot open X display") ||
                         says("no X display could be opened");
  if (!noDisplay) return {};
  std::lock_guard<std::mutex> lock(mu_);
  if (hinted_) return {};
  hinted_ = true;
  return options_.displaySet ? "\n(no display is reachable at DISPLAY: set DISPLAY or use --xvfb)"
                             : "\n(no display is reachable because DISPLAY is not set: set DISPLAY or use --xvfb)";
}

// Numbers are handed out one by one from next_, each put into waiting_ under the same mutex that
// WaitTurn uses.
uint64_t Server::CallOrder::Enter() {
  std::lock_guard<std::mutex> lock(point_->mu);
  waiting_.insert(next_);
  return next_++;
}

// A call proceeds when its number is the first entry of waiting_. A number leaves only after its
// reply is sent, so calls run one at a time. For example, with places 3, 4 and 5 entered, 4 waits
// until 3 leaves.
support::Status Server::CallOrder::WaitTurn(const support::Context& ctx, uint64_t place) {
  std::unique_lock<std::mutex> lock(point_->mu);
  return support::WaitUntil(ctx, point_, lock, [this, place] { return *waiting_.begin() == place; });
}

void Server::CallOrder::Leave(uint64_t place) {
  {
    std::lock_guard<std::mutex> lock(point_->mu);
    // Leaving a number that is not waiting does nothing and wakes nobody.
    if (waiting_.erase(place) == 0) return;
  }
  // notify_all, because each waiter checks for its own number.
  point_->cv.notify_all();
}

// Sets the flag so spawn refuses new work, then waits for running workers without cancelling them.
// The joins happen outside mu_, since each worker takes mu_ before it ends. A second call finds
// workers_ empty.
void Server::Shutdown() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shuttingDown_ = true;
    workers = std::move(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

}  // namespace talvane::mcp
