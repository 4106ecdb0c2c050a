// The host's answers to the calls a plugin makes (registrations, withdrawals, perceptions, ping, log) and the record of what it registered.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pluginbus/envelope.h"
#include "pluginsdk/records.h"
#include "support/context.h"
#include "support/json.h"

namespace talvane::host {

// Error codes this host answers a plugin's call with.
inline constexpr std::string_view kCodeForbidden = "FORBIDDEN";            // capability not granted
inline constexpr std::string_view kCodeInvalidParams = "INVALID_PARAMS";   // params of the wrong shape
inline constexpr std::string_view kCodeUnknownMethod = "UNKNOWN_METHOD";   // a subject this host does not serve

// A perception pushed by the plugin; called on the connection's read task, so it must return
// promptly and must not make requests to the same plugin.
using PerceptionHandler = std::function<void(const support::Json::Object& message)>;
// A "system.log" record of the plugin, as sent; same rules as PerceptionHandler.
using PluginLogHandler = std::function<void(const support::Json& params)>;

// The reply to one call of the plugin: a result, or an error payload.
struct CallAnswer {
  support::Json result;
  std::optional<pluginbus::EnvelopeErrorPayload> error;
};

// What a plugin has registered with this host and the perceptions it pushed, updated as its
// calls arrive. Thread-safe.
class PluginCalls {
 public:
  PluginCalls(PerceptionHandler onPerception, PluginLogHandler onLog);

  // Serves one call: "tool.register" {"tools"} adds or replaces tools by name,
  // "tool.unregister" {"names"} withdraws them, "hook.register" {"hooks"} and
  // "hook.unregister" {"ids"} (null or empty: all) do the same for hooks, "perception.emit"
  // {"message"} records and hands on a perception, "system.ping" and "system.log" answer at once.
  // A method missing from `granted` is refused with FORBIDDEN, params of the wrong shape with
  // INVALID_PARAMS, any other subject with UNKNOWN_METHOD.
  CallAnswer Serve(const std::string& method, const support::Json& params, const std::vector<std::string>& granted);

  // The registered tools and hooks, in order of first registration.
  std::vector<pluginsdk::ToolDef> Tools() const;
  std::optional<pluginsdk::ToolDef> Tool(std::string_view name) const;
  std::vector<pluginsdk::HookDefinition> Hooks() const;
  // The most recent perceptions (at most kKeptPerceptions), oldest first.
  std::vector<support::Json::Object> Perceptions() const;
  static constexpr size_t kKeptPerceptions = 1000;

  // Waits until `done` (called under the record's lock) holds or `ctx` ends.
  support::Status WaitFor(const support::Context& ctx, const std::function<bool(const PluginCalls&)>& done) const;
  // Whether nothing is registered; for use inside WaitFor.
  bool EmptyLocked() const { return tools_.empty() && hooks_.empty(); }
  // Wakes WaitFor to look at its condition again (when something outside the record changed).
  void Wake() const { point_->NotifyAll(); }

 private:
  CallAnswer registerTools(const support::Json& params);
  CallAnswer unregisterTools(const support::Json& params);
  CallAnswer registerHooks(const support::Json& params);
  CallAnswer unregisterHooks(const support::Json& params);
  CallAnswer emitPerception(const support::Json& params);

  const PerceptionHandler onPerception_;
  const PluginLogHandler onLog_;
  std::shared_ptr<support::WaitPoint> point_ = std::make_shared<support::WaitPoint>();
  // point_->mu guards tools_, hooks_ and perceptions_.
  std::vector<pluginsdk::ToolDef> tools_;
  std::vector<pluginsdk::HookDefinition> hooks_;
  std::deque<support::Json::Object> perceptions_;
};

}  // namespace talvane::host
