// Host requests: routing by kind into the request pool, the seven subjects, the reply envelopes, the answers of requests that do not run, and the one-time shutdown.
#include <exception>
#include <utility>

#include "pluginbus/conn.h"
#include "pluginsdk/payload.h"
#include "pluginsdk/sdk.h"
#include "support/json_record.h"

namespace talvane::pluginsdk {

using support::Json;

namespace {

// The lifecycle subjects wait and run apart from tool calls, so an unload or a configuration
// change never waits behind them.
RequestLane laneOf(const std::string& subject) {
  if (subject == "lifecycle.load" || subject == "lifecycle.unload" || subject == "lifecycle.config.get" ||
      subject == "lifecycle.config.update") {
    return RequestLane::kLifecycle;
  }
  return RequestLane::kCalls;
}

}  // namespace

void SDK::handleIncoming(pluginbus::Envelope& envelope) {
  if (envelope.Kind == pluginbus::kKindEvent) {
    handleEvent(envelope);
  } else if (envelope.Kind == pluginbus::kKindCancel) {
    if (requests) requests->Cancel(envelope.ID);
  } else if (envelope.Kind == pluginbus::kKindRequest) {
    // Registered here, before the read loop reads on, so that a CANCEL right
    // behind the request finds it. The work runs on one of the pool's workers,
    // because reading must stay free to deliver replies: either a queued
    // request's worker, or this thread once another has taken over reading.
    if (requests) {
      const RequestLane lane = laneOf(envelope.Method);
      auto c = connection();
      const size_t frameBytes = c ? c->IncomingFrameBytes() : 0;
      if (requests->Admit(std::move(envelope), serviceContext(), lane, frameBytes) && c) c->YieldReading();
    }
  }
  // ACK and unknown kinds are ignored.
}

void SDK::runRequest(HostRequest& request) {
  const pluginbus::Envelope& envelope = request.envelope;
  const support::Context& ctx = request.ctx;
  bool unload = false;
  support::Result<Json> outcome = Json();
  const std::string& subject = envelope.Method;
  // This thread is the boundary of plugin code: a fault escaping a plugin
  // operation becomes the request's failure instead of ending the process.
  try {
    if (subject == "hook.execute") {
      outcome = handleHookExecute(ctx, envelope);
    } else if (subject == "tool.execute") {
      outcome = handleToolExecute(ctx, envelope);
    } else if (subject == "lifecycle.load") {
      outcome = handleLifecycleLoad(ctx, envelope);
    } else if (subject == "lifecycle.unload") {
      outcome = Json(Json::Object{});
      unload = true;
    } else if (subject == "transmission.send") {
      outcome = handleTransmissionSend(ctx, envelope);
    } else if (subject == "lifecycle.config.get") {
      outcome = Json(Json::Object{{"config", Json(Config())}});
    } else if (subject == "lifecycle.config.update") {
      outcome = handleConfigUpdate(ctx, envelope);
    } else {
      outcome = support::Error::New("unknown subject: " + subject);
    }
  } catch (const std::exception& fault) {
    outcome = support::Error::New(subject + " failed: " + fault.what());
  } catch (...) {
    outcome = support::Error::New(subject + " failed: unknown fault");
  }

  sendReply(envelope, std::move(outcome));
  if (unload) ignoringFaults("shutdown", [&] { shutdown(support::Context::Background()); });
}

void SDK::refuseRequest(const pluginbus::Envelope& request, const support::Error& refusal) {
  if (refusal.Is(ErrPluginBusy())) {
    sendError(request, pluginbus::EnvelopeErrorPayload{"BUSY", refusal.Message(), true, {}});
    return;
  }
  // Cancelled before it ran: the reply the request would have sent had its
  // context ended before its first step, so the host sees the same either way.
  if (request.Method == "tool.execute" && dynamic_cast<ToolPlugin*>(plugin.get()) != nullptr) {
    ToolResult result;
    result.Error = refusal.Message();
    sendReply(request, support::ToJson(result));
  } else if (request.Method == "transmission.send" && dynamic_cast<PTPlugin*>(plugin.get()) != nullptr) {
    SendResult result;
    result.Error = refusal.Message();
    sendReply(request, support::ToJson(result));
  } else {
    sendReply(request, refusal);
  }
}

void SDK::sendReply(const pluginbus::Envelope& request, support::Result<Json> outcome) {
  if (!outcome.ok()) {
    sendError(request, pluginbus::EnvelopeErrorPayload{"INTERNAL", outcome.error().Message(), false, {}});
    return;
  }
  pluginbus::Envelope reply;
  reply.JSONRPC = "2.0";
  reply.ID = request.ID;
  reply.Kind = pluginbus::kKindResponse;
  reply.Result = std::move(outcome).value();
  deliver(request, reply);
}

void SDK::sendError(const pluginbus::Envelope& request, pluginbus::EnvelopeErrorPayload error) {
  pluginbus::Envelope reply;
  reply.JSONRPC = "2.0";
  reply.ID = request.ID;
  reply.Kind = pluginbus::kKindError;
  reply.Error = std::move(error);
  deliver(request, reply);
}

void SDK::deliver(const pluginbus::Envelope& request, const pluginbus::Envelope& reply) {
  auto c = connection();
  if (!c) return;
  auto err = c->Send(reply);
  // A broken stream loses the reply: nothing can reach the host any more. A
  // reply the writer refused before writing a byte (larger than a frame, or
  // not encodable) is answered with that refusal instead, so the host's call
  // still ends.
  if (!err || c->Broken()) return;
  log.Warn("pluginsdk.reply_refused", {{"id", request.ID}, {"method", request.Method}, {"err", err->Message()}});
  pluginbus::Envelope refusal;
  refusal.JSONRPC = "2.0";
  refusal.ID = request.ID;
  refusal.Kind = pluginbus::kKindError;
  refusal.Error = pluginbus::EnvelopeErrorPayload{"INTERNAL", err->Message(), false, {}};
  (void)c->Send(refusal);
}

support::Result<std::function<void()>> SDK::loadPlugin(const support::Context& ctx, const Json::Object& config,
                                                       bool update) {
  if (update) {
    if (auto* configurable = dynamic_cast<Configurable*>(plugin.get())) {
      if (auto err = configurable->OnConfigUpdate(ctx, config)) return *err;
      return std::function<void()>();
    }
  }
  if (auto* revertible = dynamic_cast<RevertibleLoad*>(plugin.get())) return revertible->LoadRevertibly(ctx, config);
  if (auto err = plugin->OnLoad(ctx, config)) return *err;
  return std::function<void()>();
}

support::Result<Json> SDK::handleLifecycleLoad(const support::Context& ctx, const pluginbus::Envelope& envelope) {
  LoadParams params;
  if (auto err = decodePayload(envelope.Params, params)) return *err;
  Json::Object previous = Config();
  const uint64_t generation = setConfigCounted(params.Config);
  // A failed step leaves the plugin as it was: a load after an unload stays unloaded, and a
  // reload that the host does not accept keeps the session before it.
  std::function<void()> undo;
  auto failed = [&](const support::Error& err) -> support::Result<Json> {
    if (undo) ignoringFaults("undo load", undo);
    restoreConfig(std::move(previous), generation);
    return err;
  };
  auto loaded = loadPlugin(ctx, params.Config, false);
  if (!loaded) return failed(loaded.error());
  undo = std::move(*loaded);

  Json::Object result;
  if (auto* tools = dynamic_cast<ToolPlugin*>(plugin.get())) {
    std::vector<ToolDef> defs = tools->GetTools();
    result["tools"] = support::ToJson(defs);
    if (auto err = RegisterTools(ctx, defs)) return failed(*err);
  }
  if (auto* hooks = dynamic_cast<HookPlugin*>(plugin.get())) {
    std::vector<HookDefinition> defs = hooks->GetHooks();
    result["hooks"] = support::ToJson(defs);
    if (auto err = RegisterHooks(ctx, defs)) return failed(*err);
  }
  if (auto* pt = dynamic_cast<PTPlugin*>(plugin.get())) {
    result["platform_name"] = pt->PlatformName();
    startPerception(ctx, *pt);
  }
  return Json(std::move(result));
}

void SDK::startPerception(const support::Context& requestCtx, PTPlugin& pt) {
  support::Context perceptionCtx = serviceCtx ? *serviceCtx : requestCtx;
  // The plugin may keep `emit` beyond the SDK's life; it then reaches nothing.
  std::weak_ptr<SDK> weak = weak_from_this();
  support::Logger logger = log;
  auto emit = [weak, perceptionCtx, logger](const Json::Object& message) {
    auto self = weak.lock();
    support::Status err = self ? self->EmitPerception(perceptionCtx, message) : support::Status(pluginbus::ErrConnectionClosed());
    if (err) logger.Warn("pluginsdk.emit_failed", {{"err", err->Message()}});
  };
  startTask([keep = plugin, &pt, perceptionCtx, logger, emit] {
    support::Status err = pt.StartPerception(perceptionCtx, emit);
    if (err && !perceptionCtx.Err()) logger.Warn("pluginsdk.perception_failed", {{"err", err->Message()}});
  });
}

support::Result<Json> SDK::handleConfigUpdate(const support::Context& ctx, const pluginbus::Envelope& envelope) {
  ConfigUpdateParams params;
  if (auto err = decodePayload(envelope.Params, params)) return *err;
  Json::Object previous = Config();
  const uint64_t generation = setConfigCounted(params.NewConfig);
  // As for a load: an update that fails keeps the configuration and session before it.
  std::function<void()> undo;
  auto failed = [&](const support::Error& err) -> support::Result<Json> {
    if (undo) ignoringFaults("undo update", undo);
    restoreConfig(std::move(previous), generation);
    return err;
  };
  auto loaded = loadPlugin(ctx, params.NewConfig, true);
  if (!loaded) return failed(loaded.error());
  undo = std::move(*loaded);

  if (auto* tools = dynamic_cast<ToolPlugin*>(plugin.get())) {
    std::vector<std::string> names = registeredToolNames();
    if (!names.empty()) (void)UnregisterTools(ctx, names);
    std::vector<ToolDef> defs = tools->GetTools();
    if (!defs.empty()) {
      if (auto err = RegisterTools(ctx, defs)) return failed(*err);
    }
  }
  if (auto* hooks = dynamic_cast<HookPlugin*>(plugin.get())) {
    std::vector<std::string> ids = registeredHookIDs();
    if (!ids.empty()) (void)UnregisterHooks(ctx, ids);
    std::vector<HookDefinition> defs = hooks->GetHooks();
    if (!defs.empty()) {
      if (auto err = RegisterHooks(ctx, defs)) return failed(*err);
    }
  }
  return Json(Json::Object{{"accepted", Json(true)}});
}

support::Result<Json> SDK::handleToolExecute(const support::Context& ctx, const pluginbus::Envelope& envelope) {
  auto* tools = dynamic_cast<ToolPlugin*>(plugin.get());
  if (tools == nullptr) return support::Error::New("plugin does not implement tools");
  ToolExecuteParams params;
  if (auto err = decodePayload(envelope.Params, params)) return *err;

  // A fault escaping the tool is the tool's failure, like an error it returns.
  ExecuteResult executed;
  try {
    executed = tools->Execute(ctx, params.Name, params.Args);
  } catch (const std::exception& fault) {
    log.Warn("pluginsdk.plugin_fault", {{"op", "tool.execute"}, {"tool", params.Name}, {"err", fault.what()}});
    executed = ExecuteResult{std::nullopt, support::Error::New(fault.what())};
  } catch (...) {
    log.Warn("pluginsdk.plugin_fault", {{"op", "tool.execute"}, {"tool", params.Name}, {"err", "unknown fault"}});
    executed = ExecuteResult{std::nullopt, support::Error::New("unknown fault")};
  }
  ToolResult result;
  if (executed.result && executed.err) {
    result = std::move(*executed.result);
    result.Success = false;
    if (result.Error.empty()) result.Error = executed.err->Message();
  } else if (executed.err) {
    result.Error = executed.err->Message();
  } else if (executed.result) {
    result = std::move(*executed.result);
  } else {
    result.Error = "nil tool result";
  }
  return support::ToJson(result);
}

support::Result<Json> SDK::handleHookExecute(const support::Context& ctx, const pluginbus::Envelope& envelope) {
  auto* hooks = dynamic_cast<HookPlugin*>(plugin.get());
  if (hooks == nullptr) return support::Error::New("plugin does not implement hooks");
  HookExecuteParams params;
  if (auto err = decodePayload(envelope.Params, params)) return *err;

  HookOutcome outcome = hooks->ExecuteHook(ctx, params.ID, params.Event);
  if (outcome.err) return *outcome.err;
  if (outcome.decision.Decision.empty()) outcome.decision.Decision = "allow";
  return support::ToJson(outcome.decision);
}

support::Result<Json> SDK::handleTransmissionSend(const support::Context& ctx, const pluginbus::Envelope& envelope) {
  auto* pt = dynamic_cast<PTPlugin*>(plugin.get());
  if (pt == nullptr) return support::Error::New("plugin does not implement PT send");
  TransmissionSendParams params;
  if (auto err = decodePayload(envelope.Params, params)) return *err;

  SendOutcome sent = pt->SendMessage(ctx, params.Target, params.Message);
  SendResult result;
  if (sent.result && sent.err) {
    result = std::move(*sent.result);
    result.Success = false;
    if (!result.Error) result.Error = sent.err->Message();
  } else if (sent.err) {
    result.Error = sent.err->Message();
  } else if (sent.result) {
    result = std::move(*sent.result);
  } else {
    result.Error = "nil send result";
  }
  return support::ToJson(result);
}

void SDK::shutdown(const support::Context& ctx, const support::Context& waitCtx) {
  if (stopStarted.exchange(true)) {
    (void)stopDone.Wait(waitCtx);
    return;
  }
  struct RaiseDone {
    support::Event& done;
    ~RaiseDone() { done.Set(); }
  } raise{stopDone};
  shutdownBody(ctx);
}

void SDK::shutdownBody(const support::Context& ctx) {
  // The calls to the host below need their replies read, also while the host reads too little
  // of what the plugin writes for the answer line to drain.
  if (requests) requests->StopThrottlingReads();
  struct ResumeThrottling {
    RequestPool* pool;
    ~ResumeThrottling() {
      if (pool) pool->ResumeThrottlingReads();
    }
  } resume{requests.get()};
  if (std::vector<std::string> ids = registeredHookIDs(); !ids.empty()) (void)UnregisterHooks(ctx, ids);
  if (std::vector<std::string> names = registeredToolNames(); !names.empty()) (void)UnregisterTools(ctx, names);

  // Queued requests are answered as cancelled without running; running ones
  // see their contexts end and still send their own replies.
  if (requests) requests->CancelAll();

  // The plugin's outcome is ignored, and so is a fault escaping it: the rest
  // of the shutdown runs either way.
  if (auto* pt = dynamic_cast<PTPlugin*>(plugin.get())) {
    ignoringFaults("StopPerception", [&] { (void)pt->StopPerception(ctx); });
  }
  ignoringFaults("OnUnload", [&] { (void)plugin->OnUnload(ctx); });

  if (serviceCtx) serviceCancel();
  if (auto c = connection()) (void)c->Close();
  if (rw) (void)rw->Close();
}

}  // namespace talvane::pluginsdk
