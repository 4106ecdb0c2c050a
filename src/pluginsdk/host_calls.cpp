// Calls from the plugin to the host: tool and hook registration and withdrawal, perceptions, and the record of what is registered.
#include <algorithm>
#include <utility>

#include "pluginbus/conn.h"
#include "pluginsdk/sdk.h"
#include "support/json_record.h"

namespace talvane::pluginsdk {

using support::Json;

// Sends one request to the host and waits for its answer. The timeout is copied under mu and the
// lock is dropped before the blocking call, so other SDK calls that take mu are not held up. On
// success, *result is set only when the caller passed a pointer and a reply arrived; otherwise it
// stays as it was.
support::Status SDK::callHost(const support::Context& ctx, const char* method, Json params, Json* result) {
  auto c = connection();
  if (!c) return pluginbus::ErrConnectionClosed();
  std::chrono::nanoseconds timeout;
  {
    std::lock_guard<std::mutex> lock(mu);
    timeout = hostCallTimeout;
  }
  auto call = c->CallStream(ctx, method, std::move(params), timeout);
  if (call.err) return call.err;
  if (result != nullptr && call.reply) *result = call.reply->Result;
  return {};
}

namespace {

// The single-member params object of a host call.
Json oneMember(const char* key, Json value) { return Json(Json::Object{{key, std::move(value)}}); }

}  // namespace

// An empty list succeeds without contacting the host. After the host accepts, the record is
// replaced, not merged: registering [a, b] and then [c] leaves [c]. When the call fails, the
// record is unchanged.
support::Status SDK::RegisterTools(const support::Context& ctx, const std::vector<ToolDef>& tools) {
  if (tools.empty()) return {};
  if (!connection()) return pluginbus::ErrConnectionClosed();
  if (auto err = callHost(ctx, "tool.register", oneMember("tools", support::ToJson(tools)))) {
    return err->Wrap("register tools");
  }
  setRegisteredToolNames(tools);
  return {};
}

// Hook IDs are appended to the record instead of replacing it, so registering [h1] and then [h1,
// h2] leaves [h1, h2].
support::Status SDK::RegisterHooks(const support::Context& ctx, const std::vector<HookDefinition>& hooks) {
  if (hooks.empty()) return {};
  if (!connection()) return pluginbus::ErrConnectionClosed();
  if (auto err = callHost(ctx, "hook.register", oneMember("hooks", support::ToJson(hooks)))) {
    return err->Wrap("register hooks");
  }
  addRegisteredHookIDs(hooks);
  return {};
}

support::Status SDK::UnregisterTools(const support::Context& ctx, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (!connection()) return pluginbus::ErrConnectionClosed();
  if (auto err = callHost(ctx, "tool.unregister", oneMember("names", support::ToJson(names)))) {
    return err->Wrap("unregister tools");
  }
  clearRegisteredToolNames(names);
  return {};
}

// An empty list is still sent to the host here. Once the host accepts it, clearRegisteredHookIDs
// empties the whole record.
support::Status SDK::UnregisterHooks(const support::Context& ctx, const std::vector<std::string>& ids) {
  if (!connection()) return pluginbus::ErrConnectionClosed();
  if (auto err = callHost(ctx, "hook.unregister", oneMember("ids", support::ToJson(ids)))) {
    return err->Wrap("unregister hooks");
  }
  clearRegisteredHookIDs(ids);
  return {};
}

// There is no connection check here because callHost returns ErrConnectionClosed itself.
// Perceptions are never recorded.
support::Status SDK::EmitPerception(const support::Context& ctx, const Json::Object& message) {
  return callHost(ctx, "perception.emit", oneMember("message", Json(message)));
}

// Returns a copy, so the caller can read it without holding mu while registration calls change the
// record.
std::vector<std::string> SDK::registeredToolNames() const {
  std::lock_guard<std::mutex> lock(mu);
  return toolNames;
}

std::vector<std::string> SDK::registeredHookIDs() const {
  std::lock_guard<std::mutex> lock(mu);
  return hookIDs;
}

// Tools with an empty name are left out of the record, but they were still sent to the host.
void SDK::setRegisteredToolNames(const std::vector<ToolDef>& tools) {
  std::vector<std::string> names;
  for (const ToolDef& def : tools) {
    if (!def.Name.empty()) names.push_back(def.Name);
  }
  std::lock_guard<std::mutex> lock(mu);
  toolNames = std::move(names);
}

// Names that are not in the record are ignored. Each recorded name is looked up linearly in names.
void SDK::clearRegisteredToolNames(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mu);
  std::erase_if(toolNames, [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  });
}

void SDK::addRegisteredHookIDs(const std::vector<HookDefinition>& hooks) {
  std::lock_guard<std::mutex> lock(mu);
  for (const HookDefinition& def : hooks) {
    // Empty IDs and IDs already recorded are skipped, which keeps each ID in the record at most
    // once.
    if (def.ID.empty() || std::find(hookIDs.begin(), hookIDs.end(), def.ID) != hookIDs.end()) continue;
    hookIDs.push_back(def.ID);
  }
}

void SDK::clearRegisteredHookIDs(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> lock(mu);
  // An empty list means every hook, matching what UnregisterHooks sends to the host.
  if (ids.empty()) {
    hookIDs.clear();
    return;
  }
  std::erase_if(hookIDs, [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
}

}  // namespace talvane::pluginsdk
