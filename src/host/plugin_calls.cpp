// The host's answers to a plugin's calls and the record of its registered tools, hooks and perceptions.
#include "host/plugin_calls.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "support/json_record.h"

namespace talvane::host {

// The params of the plugin's calls, as the host reads them.
struct RegisterToolsParams {
  // Filled by support::FromJson through the JsonRecord specialisations below, which map each field
  // to its lower-case JSON key, here "tools".
  std::vector<pluginsdk::ToolDef> Tools;
};
struct UnregisterToolsParams {
  std::vector<std::string> Names;
};
struct RegisterHooksParams {
  std::vector<pluginsdk::HookDefinition> Hooks;
};
struct UnregisterHooksParams {
  // Optional so that an absent "ids" can be told apart from a list; unregisterHooks treats an
  // absent list and an empty one alike, as every hook.
  std::optional<std::vector<std::string>> IDs;
};
struct EmitPerceptionParams {
  support::Json::Object Message;
};

}  // namespace talvane::host

namespace talvane::support {

// Each specialisation gives the record a name and lists its fields as (JSON key, member) pairs for
// support::FromJson.
template <>
struct JsonRecord<host::RegisterToolsParams> {
  using T = host::RegisterToolsParams;
  static constexpr std::string_view kName = "registerToolsParams";
  static constexpr auto kFields = std::make_tuple(Field("tools", &T::Tools));
};
template <>
struct JsonRecord<host::UnregisterToolsParams> {
  using T = host::UnregisterToolsParams;
  static constexpr std::string_view kName = "unregisterToolsParams";
  static constexpr auto kFields = std::make_tuple(Field("names", &T::Names));
};
template <>
struct JsonRecord<host::RegisterHooksParams> {
  using T = host::RegisterHooksParams;
  static constexpr std::string_view kName = "registerHooksParams";
  static constexpr auto kFields = std::make_tuple(Field("hooks", &T::Hooks));
};
template <>
struct JsonRecord<host::UnregisterHooksParams> {
  using T = host::UnregisterHooksParams;
  static constexpr std::string_view kName = "unregisterHooksParams";
  static constexpr auto kFields = std::make_tuple(Field("ids", &T::IDs));
};
template <>
struct JsonRecord<host::EmitPerceptionParams> {
  using T = host::EmitPerceptionParams;
  static constexpr std::string_view kName = "emitPerceptionParams";
  static constexpr auto kFields = std::make_tuple(Field("message", &T::Message));
};

}  // namespace talvane::support

namespace talvane::host {
namespace {

using support::Json;

// An ERROR answer: the result is a null Json, and the payload carries the code and message with
// its last two fields left false and empty.
CallAnswer failure(std::string_view code, std::string message) {
  return {Json(), pluginbus::EnvelopeErrorPayload{std::string(code), std::move(message), false, {}}};
}

CallAnswer accepted() { return {Json(Json::Object{{"accepted", true}}), std::nullopt}; }

// Returns an answer only on failure, so callers write `if (auto bad = decode(...)) return *bad;`.
// A null params is passed on to FromJson; an array, string or number is refused here before
// decoding, and any decoding error's message becomes the INVALID_PARAMS text.
template <class T>
std::optional<CallAnswer> decode(const Json& params, T& out) {
  if (!params.IsNull() && !params.IsObject()) return failure(kCodeInvalidParams, "params must be an object");
  if (auto err = support::FromJson(params, out)) return failure(kCodeInvalidParams, err->Message());
  return std::nullopt;
}

// A registration replaces what was registered under the same key and appends the rest in order.
template <class T, class Key>
void registerAll(std::vector<T>& registered, std::vector<T>& incoming, Key key) {
  // Each item is compared against the list as it grows, so a key repeated within one call ends
  // with the later item. Example: registered [a, b] and incoming [b2, c, c2] give [a, b2, c2]. The
  // incoming items are moved from.
  for (auto& item : incoming) {
    auto it = std::find_if(registered.begin(), registered.end(), [&](const T& r) { return key(r) == key(item); });
    if (it != registered.end()) {
      *it = std::move(item);
    } else {
      registered.push_back(std::move(item));
    }
  }
}

}  // namespace

PluginCalls::PluginCalls(PerceptionHandler onPerception, PluginLogHandler onLog)
    : onPerception_(std::move(onPerception)), onLog_(std::move(onLog)) {}

CallAnswer PluginCalls::Serve(const std::string& method, const Json& params, const std::vector<std::string>& granted) {
  using Handler = CallAnswer (PluginCalls::*)(const Json&);
  static const std::pair<std::string_view, Handler> kServed[] = {
      {"tool.register", &PluginCalls::registerTools},     {"tool.unregister", &PluginCalls::unregisterTools},
      {"hook.register", &PluginCalls::registerHooks},     {"hook.unregister", &PluginCalls::unregisterHooks},
      {"perception.emit", &PluginCalls::emitPerception},
  };
  // The method is checked against what this host serves before the grant is checked, so an
  // unserved method answers UNKNOWN_METHOD even when not granted. A served method that is not
  // granted, such as "perception.emit", gets FORBIDDEN before its params are looked at.
  const bool known = method == "system.ping" || method == "system.log" ||
                     std::any_of(std::begin(kServed), std::end(kServed), [&](const auto& s) { return s.first == method; });
  if (!known) return failure(kCodeUnknownMethod, "unknown method: " + method);
  if (std::find(granted.begin(), granted.end(), method) == granted.end()) {
    return failure(kCodeForbidden, "capability not granted: " + method);
  }
  if (method == "system.ping") return {Json(Json::Object{{"pong", true}}), std::nullopt};
  if (method == "system.log") {
    if (onLog_) onLog_(params);
    return accepted();
  }
  // Each table handler decodes and validates its own params.
  for (const auto& [name, handler] : kServed) {
    if (name == method) return (this->*handler)(params);
  }
  return failure(kCodeUnknownMethod, "unknown method: " + method);
}

CallAnswer PluginCalls::registerTools(const Json& params) {
  RegisterToolsParams p;
  if (auto bad = decode(params, p)) return *bad;
  // Every name is checked before the lock is taken, so a batch with one nameless tool is refused
  // whole and leaves the registered tools unchanged.
  for (const auto& tool : p.Tools) {
    if (tool.Name.empty()) return failure(kCodeInvalidParams, "a tool has no name");
  }
  {
    std::lock_guard<std::mutex> lock(point_->mu);
    registerAll(tools_, p.Tools, [](const pluginsdk::ToolDef& t) -> const std::string& { return t.Name; });
  }
  // Runs after the lock is released and wakes every WaitFor, so a caller waiting for
  // registrations, such as a load, re-checks its condition.
  Wake();
  return accepted();
}

CallAnswer PluginCalls::unregisterTools(const Json& params) {
  UnregisterToolsParams p;
  if (auto bad = decode(params, p)) return *bad;
  {
    std::lock_guard<std::mutex> lock(point_->mu);
    // Names that are not registered are ignored, and an empty list withdraws nothing, unlike
    // hook.unregister.
    std::erase_if(tools_, [&](const auto& t) { return std::find(p.Names.begin(), p.Names.end(), t.Name) != p.Names.end(); });
  }
  Wake();
  return accepted();
}

CallAnswer PluginCalls::registerHooks(const Json& params) {
  RegisterHooksParams p;
  if (auto bad = decode(params, p)) return *bad;
  for (const auto& hook : p.Hooks) {
    if (hook.ID.empty()) return failure(kCodeInvalidParams, "a hook has no id");
  }
  {
    std::lock_guard<std::mutex> lock(point_->mu);
    registerAll(hooks_, p.Hooks, [](const pluginsdk::HookDefinition& h) -> const std::string& { return h.ID; });
  }
  Wake();
  return accepted();
}

CallAnswer PluginCalls::unregisterHooks(const Json& params) {
  UnregisterHooksParams p;
  if (auto bad = decode(params, p)) return *bad;
  {
    std::lock_guard<std::mutex> lock(point_->mu);
    // The plugin sends an empty or absent list to withdraw every hook it registered.
    if (!p.IDs || p.IDs->empty()) {
      hooks_.clear();
    } else {
      std::erase_if(hooks_, [&](const auto& h) { return std::find(p.IDs->begin(), p.IDs->end(), h.ID) != p.IDs->end(); });
    }
  }
  Wake();
  return accepted();
}

CallAnswer PluginCalls::emitPerception(const Json& params) {
  EmitPerceptionParams p;
  if (auto bad = decode(params, p)) return *bad;
  {
    std::lock_guard<std::mutex> lock(point_->mu);
    perceptions_.push_back(p.Message);
    // A sliding window: the 1001st perception raises the count to 1001 and the oldest is dropped,
    // leaving 1000.
    if (perceptions_.size() > kKeptPerceptions) perceptions_.pop_front();
  }
  Wake();
  // The handler runs outside the lock, after the record already holds the message, so a handler
  // that reads Perceptions() sees it.
  if (onPerception_) onPerception_(p.Message);
  return accepted();
}

std::vector<pluginsdk::ToolDef> PluginCalls::Tools() const {
  std::lock_guard<std::mutex> lock(point_->mu);
  return tools_;
}

std::optional<pluginsdk::ToolDef> PluginCalls::Tool(std::string_view name) const {
  std::lock_guard<std::mutex> lock(point_->mu);
  for (const auto& t : tools_) {
    // Returns a copy of the first tool with that name; registerAll replaces by name, so there is
    // at most one.
    if (t.Name == name) return t;
  }
  return std::nullopt;
}

std::vector<pluginsdk::HookDefinition> PluginCalls::Hooks() const {
  std::lock_guard<std::mutex> lock(point_->mu);
  return hooks_;
}

std::vector<Json::Object> PluginCalls::Perceptions() const {
  std::lock_guard<std::mutex> lock(point_->mu);
  // Copies the deque into a vector under the lock, oldest first.
  return {perceptions_.begin(), perceptions_.end()};
}

support::Status PluginCalls::WaitFor(const support::Context& ctx, const std::function<bool(const PluginCalls&)>& done) const {
  std::unique_lock<std::mutex> lock(point_->mu);
  // `done` runs with point_->mu held, so it must read the record through EmptyLocked or other
  // unlocking accessors; Tools(), Hooks() or Perceptions() would lock the same std::mutex again on
  // this thread.
  return support::WaitUntil(ctx, point_, lock, [&] { return done(*this); });
}

}  // namespace talvane::host
