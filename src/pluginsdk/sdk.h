// The SDK that serves one plugin over one byte stream: handshake, request dispatch, host registrations, events, shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pluginsdk/plugin.h"
#include "pluginsdk/records.h"
#include "pluginsdk/request_pool.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"
#include "support/log.h"
#include "support/stream.h"

namespace talvane::pluginbus {
class Conn;
struct Envelope;
}  // namespace talvane::pluginbus

namespace talvane::pluginsdk {

// The time limit of every call the SDK makes to the host.
inline constexpr std::chrono::nanoseconds kHostCallTimeout = std::chrono::seconds(30);

// Once serving ends, how long work that is still running may take to finish:
// a request, event or perception that ignores its cancelled context, or a
// reply blocked because the host stopped reading, is abandoned after it.
inline constexpr std::chrono::nanoseconds kStopGrace = std::chrono::seconds(2);

// Threads of this process's SDKs that serving abandoned (see kStopGrace) and
// that are still running. While any remain, a process that is about to end
// should flush its output and leave with _Exit: running static destructors
// under a live thread is unsafe. Thread-safe.
size_t AbandonedTaskThreads();

// A stream whose Close leaves its descriptors open (standard input and output)
// implements this so that serving can still end: once serving is over,
// ServeRW calls InterruptRead and the read loop's blocked Read returns.
class ReadInterruptible {
 public:
  virtual ~ReadInterruptible() = default;
  // Makes the pending and every later Read return at once. Thread-safe.
  virtual void InterruptRead() = 0;
};

// A stream that can tell, without reading, that the host has closed its end of the input.
// Reading stops while the host does not read what the plugin writes (see RequestLimits::
// answerBacklog); serving then looks here, so the end of input still ends serving.
class InputEndVisible {
 public:
  virtual ~InputEndVisible() = default;
  // True once the writer of the input has gone, even while unread bytes remain. Never waits;
  // thread-safe.
  virtual bool InputEnded() const = 0;
};

// The plugin side of the host protocol for one plugin over one stream.
// Made only by New and owned by shared_ptr; all operations are thread-safe.
//
// Threads: ServeRW has the connection read on the request pool's call-lane
// threads (RequestPool::StartReading; on a thread of its own when none can be
// started), so a tool call read while the lane is idle runs where it was read.
// Host requests run on a few workers per lane (RequestPool: tool calls and the
// lifecycle apart, each lane with a bounded queue), and every delivered event
// and perception on a thread of its own; each of these threads holds a
// reference to the SDK. ServeRW joins them before it
// returns (after the shutdown has cancelled the requests), waiting at most
// kStopGrace for them; a thread still running then (a plugin call that
// ignores its cancelled context, a reply the host does not read) is detached
// and counted in AbandonedTaskThreads until it ends. The destructor joins any
// that are left.
class SDK : public std::enable_shared_from_this<SDK> {
 public:
  static std::shared_ptr<SDK> New(std::shared_ptr<Plugin> plugin);
  ~SDK();
  SDK(const SDK&) = delete;
  SDK& operator=(const SDK&) = delete;

  // A new object with a copy of the top-level entries of the configuration
  // the host last gave (nested values shared); empty before any.
  support::Json::Object Config() const;
  // Replaces the stored configuration with a copy of `config`.
  void SetConfig(const support::Json::Object& config);
  // The capabilities to ask for in the handshake. When none are set, the
  // comma-separated YARVEX_PLUGIN_CAPS is used, else the built-in list.
  void SetCapsWanted(const std::vector<std::string>& caps);
  // The limit of each call to the host (handshake, registrations, perceptions,
  // subscriptions); kHostCallTimeout unless changed. Set it before serving.
  void SetHostCallTimeout(std::chrono::nanoseconds timeout);
  // How many host requests run at once and wait; RequestLimits' defaults unless
  // changed. Set it before serving.
  void SetRequestLimits(const RequestLimits& limits);

  // Serves the plugin over `rw` until the stream ends or `ctx` ends, then
  // shuts down once and returns no error, abandoning after kStopGrace what
  // still runs. Errors: "nil plugin connection"
  // without a stream; "system.hello: <cause>" or "decode hello: <cause>" when
  // the handshake fails (the connection is closed, no shutdown runs). Call it
  // once per SDK. With a stream whose Close does nothing and that is not
  // ReadInterruptible, returning waits for the stream to end.
  support::Status ServeRW(const support::Context& ctx, std::shared_ptr<support::ByteStream> rw);

  // Calls to the host. Each waits for the host's reply up to the host-call
  // limit; ErrConnectionClosed without a connection. Failures are wrapped with
  // "register tools: ", "register hooks: ", "unregister tools: " and
  // "unregister hooks: "; EmitPerception's are not. The records of registered
  // names change only when the host accepts.
  //
  // Empty list: nothing is sent. Records the non-empty names of `tools`.
  support::Status RegisterTools(const support::Context& ctx, const std::vector<ToolDef>& tools);
  // Empty list: nothing is sent. Adds the new non-empty IDs to the record.
  support::Status RegisterHooks(const support::Context& ctx, const std::vector<HookDefinition>& hooks);
  // Empty list: nothing is sent. Removes every recorded entry named in `names`.
  support::Status UnregisterTools(const support::Context& ctx, const std::vector<std::string>& names);
  // Always sent; an empty list withdraws, and forgets, every recorded hook.
  support::Status UnregisterHooks(const support::Context& ctx, const std::vector<std::string>& ids);
  support::Status EmitPerception(const support::Context& ctx, const support::Json::Object& message);

  // Runtime event subscriptions. Subscribing calls "event.subscribe" (or
  // "agent.event.subscribe") with {"topic": topic}; the host answers with
  // {"subscription_id": id}, and every "event.deliver" naming that ID then
  // runs `handler` on a thread of its own with the serving context. Errors:
  // "subscribe event: <cause>" / "subscribe agent events: <cause>", including
  // "host returned no subscription_id". Unsubscribing calls "event.unsubscribe"
  // (or "agent.event.unsubscribe") with {"topic": topic, "subscription_id": id}
  // for each subscription of that topic and drops its handler once the host
  // accepts; a topic without subscriptions sends nothing. Errors:
  // "unsubscribe event: <cause>" / "unsubscribe agent events: <cause>".
  support::Status SubscribeEvent(const support::Context& ctx, const std::string& topic, EventHandler handler);
  support::Status UnsubscribeEvent(const support::Context& ctx, const std::string& topic);
  support::Status SubscribeAgentEvents(const support::Context& ctx, const std::string& topic, EventHandler handler);
  support::Status UnsubscribeAgentEvents(const support::Context& ctx, const std::string& topic);

 private:
  friend class SDKTestPeer;  // tests reach the internal operations through it

  SDK(std::shared_ptr<Plugin> plugin, support::Logger log);

  // One event subscription.
  struct Subscription {
    std::string topic;
    bool agent = false;
  };

  // Accessors of the connection (connMu).
  void setConnection(std::shared_ptr<pluginbus::Conn> conn);
  std::shared_ptr<pluginbus::Conn> connection() const;

  // Handshake and capabilities.
  support::Status hello(const support::Context& ctx);
  std::vector<std::string> resolveCapsWanted() const;

  // Dispatch of what the host sends (read loop thread), of each request (a
  // worker of the request pool), and the answer to a request that does not run
  // (the pool's answer thread).
  void handleIncoming(pluginbus::Envelope& envelope);
  void runRequest(HostRequest& request);
  void refuseRequest(const pluginbus::Envelope& request, const support::Error& refusal);
  support::Result<support::Json> handleLifecycleLoad(const support::Context& ctx, const pluginbus::Envelope& envelope);
  support::Result<support::Json> handleConfigUpdate(const support::Context& ctx, const pluginbus::Envelope& envelope);
  support::Result<support::Json> handleToolExecute(const support::Context& ctx, const pluginbus::Envelope& envelope);
  support::Result<support::Json> handleHookExecute(const support::Context& ctx, const pluginbus::Envelope& envelope);
  support::Result<support::Json> handleTransmissionSend(const support::Context& ctx, const pluginbus::Envelope& envelope);
  // Loads the plugin with `config` (update: through OnConfigUpdate when it is Configurable):
  // the undo a RevertibleLoad returned, an empty one for any other plugin, or the error.
  support::Result<std::function<void()>> loadPlugin(const support::Context& ctx, const support::Json::Object& config,
                                                    bool update);
  // Stores `config` like SetConfig and returns its generation, for restoreConfig.
  uint64_t setConfigCounted(const support::Json::Object& config);
  // Puts `previous` back as the configuration unless another was stored after `generation`.
  void restoreConfig(support::Json::Object previous, uint64_t generation);
  // Takes the outcome: a result is moved into the reply, not copied.
  void sendReply(const pluginbus::Envelope& request, support::Result<support::Json> outcome);
  void sendError(const pluginbus::Envelope& request, pluginbus::EnvelopeErrorPayload error);
  // Sends the reply to `request`; one the writer refuses is answered with that refusal instead.
  void deliver(const pluginbus::Envelope& request, const pluginbus::Envelope& reply);
  void startPerception(const support::Context& requestCtx, PTPlugin& pt);
  // Stops the service; the body runs once with `ctx`. Later and concurrent
  // callers wait for it to finish, or until `waitCtx` ends.
  void shutdown(const support::Context& ctx, const support::Context& waitCtx = support::Context::Background());
  void shutdownBody(const support::Context& ctx);
  // Runs one call into plugin code whose outcome is ignored; a fault escaping
  // it is logged as "pluginsdk.plugin_fault" with `op` instead of propagating.
  void ignoringFaults(const char* op, const std::function<void()>& call) const;

  // Host calls and their bookkeeping.
  support::Status callHost(const support::Context& ctx, const char* method, support::Json params,
                           support::Json* result = nullptr);
  std::vector<std::string> registeredToolNames() const;
  std::vector<std::string> registeredHookIDs() const;
  void setRegisteredToolNames(const std::vector<ToolDef>& tools);
  void clearRegisteredToolNames(const std::vector<std::string>& names);
  void addRegisteredHookIDs(const std::vector<HookDefinition>& hooks);
  void clearRegisteredHookIDs(const std::vector<std::string>& ids);
  void handleEvent(const pluginbus::Envelope& envelope);
  support::Status subscribe(const support::Context& ctx, const std::string& topic, EventHandler handler, bool agent);
  support::Status unsubscribe(const support::Context& ctx, const std::string& topic, bool agent);

  // The serving context, or a never-ending one before serving.
  support::Context serviceContext() const;

  // Owned threads of request workers, events and perceptions. False when no
  // thread could be started (the body then never runs).
  bool startTask(std::function<void()> body);
  // Joins every task, however long they take.
  void joinTasks();
  // Joins the tasks that end before `ctx` does and abandons the others.
  void joinTasksWithin(const support::Context& ctx);

  const std::shared_ptr<Plugin> plugin;
  const support::Logger log;

  mutable std::mutex mu;  // guards cfg, cfgGeneration, toolNames, hookIDs, capsWanted, capsGranted, eventHandlers, subscriptions, hostCallTimeout, requestLimits
  support::Json::Object cfg;
  uint64_t cfgGeneration = 0;  // counts the configurations stored
  std::vector<std::string> toolNames;
  std::vector<std::string> hookIDs;
  std::vector<std::string> capsWanted;
  std::vector<std::string> capsGranted;
  std::map<std::string, EventHandler> eventHandlers;
  std::map<std::string, Subscription> subscriptions;  // by subscription ID
  std::chrono::nanoseconds hostCallTimeout = kHostCallTimeout;
  RequestLimits requestLimits;

  // Written by ServeRW before the read loop starts, then fixed.
  std::optional<support::Context> serviceCtx;
  support::CancelFunc serviceCancel;
  std::shared_ptr<support::ByteStream> rw;
  // The host requests being queued and run, by ID; holds its own lock.
  std::unique_ptr<RequestPool> requests;

  mutable std::shared_mutex connMu;  // guards conn
  std::shared_ptr<pluginbus::Conn> conn;

  std::atomic<bool> stopStarted{false};  // set by the first shutdown
  support::Event stopDone;               // raised when the shutdown body has run

  // A started thread and where it stands: running, ended, or abandoned while
  // still running. The phase lives apart from the SDK, so a thread's last
  // steps never touch the SDK, which that thread may have been the last to hold.
  struct TaskPhase;
  struct Task {
    std::thread thread;
    std::shared_ptr<TaskPhase> phase;
  };
  std::mutex tasksMu;  // guards tasks and startFailures
  std::vector<Task> tasks;
  // Threads that could not be started. While the process is at a limit every request fails to
  // start one, so the first failure is logged and then a count, at most one line a second.
  struct StartFailures {
    std::chrono::steady_clock::time_point lastLine;
    bool logged = false;
    size_t unlogged = 0;  // failures since the last line
  } startFailures;
  // Notified whenever a task ends.
  const std::shared_ptr<support::WaitPoint> taskEnded = std::make_shared<support::WaitPoint>();
};

// The texts between commas, trimmed of white space, empty ones left out;
// repeats stay.
std::vector<std::string> splitCSV(std::string_view text);

// The capabilities asked for when none were set and YARVEX_PLUGIN_CAPS is empty.
const std::vector<std::string>& builtinCapabilities();

}  // namespace talvane::pluginsdk
