// The tool plugin base: a registry of tools and hooks that runs them by name.
#include "pluginsdk/tool_plugin_base.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace talvane::pluginsdk {

std::shared_ptr<ToolPluginBase> NewToolPlugin(std::string id, std::vector<Tool> tools) {
  auto base = std::make_shared<ToolPluginBase>(std::move(id));
  // Each entry is moved out of the by-value list, and AddTool's status is dropped, so an entry
  // with an empty name or no handler is skipped without any report.
  for (Tool& tool : tools) {
    (void)base->AddTool(std::move(tool.Definition), std::move(tool.Handler));
  }
  return base;
}

support::Status ToolPluginBase::AddTool(ToolDef def, ToolHandler handler) {
  if (def.Name.empty()) return support::Error::New("tool name is required");
  if (!handler) return support::Error::New("tool " + support::QuoteText(def.Name) + " handler is nil");
  // The name is copied first because def is moved into the new Tool while the map still needs the
  // name as its key.
  std::string name = def.Name;
  // The replaced tool is destroyed after the lock is released: its handler may
  // own state whose destruction should not run under the registry lock.
  Tool previous;
  {
    std::unique_lock lock(mu);
    auto it = tools.find(name);
    if (it == tools.end()) {
      // The name is appended only on first registration, so a replaced tool keeps its place and
      // `order` holds each key of `tools` exactly once.
      order.push_back(name);
      tools.emplace(std::move(name), Tool{std::move(def), std::move(handler)});
    } else {
      // std::exchange puts the new Tool in place and hands back the old one, which `previous`
      // keeps alive until after the lock is released.
      previous = std::exchange(it->second, Tool{std::move(def), std::move(handler)});
    }
  }
  return {};
}

std::vector<ToolDef> ToolPluginBase::GetTools() const {
  std::shared_lock lock(mu);
  std::vector<ToolDef> defs;
  defs.reserve(order.size());
  // at() always finds the name here, because `order` and `tools` change together under the same
  // exclusive lock.
  for (const std::string& name : order) defs.push_back(tools.at(name).Definition);
  return defs;
}

ExecuteResult ToolPluginBase::Execute(const support::Context& ctx, const std::string& name,
                                      const support::Json::Object& args) {
  // The handler is copied under the shared lock, so it stays alive while it runs even if AddTool
  // replaces it meanwhile.
  ToolHandler handler;
  {
    std::shared_lock lock(mu);
    if (auto it = tools.find(name); it != tools.end()) handler = it->second.Handler;
  }
  if (!handler) {
    ToolResult unknown;
    unknown.Success = false;
    unknown.Error = "unknown tool: " + name;
    return ExecuteResult{std::move(unknown), {}};
  }
  return handler(ctx, args);
}

support::Status ToolPluginBase::AddHook(HookDefinition def, HookHandler handler) {
  if (def.ID.empty()) return support::Error::New("hook id is required");
  if (!handler) return support::Error::New("hook " + support::QuoteText(def.ID) + " handler is nil");
  std::string id = def.ID;
  HookHandler previous;
  {
    std::unique_lock lock(mu);
    auto it = hooks.find(id);
    if (it == hooks.end()) {
      hookOrder.push_back(id);
      hooks.emplace(id, std::move(handler));
    } else {
      previous = std::exchange(it->second, std::move(handler));
    }
    // The definition is written on both paths, so re-registering an ID replaces its definition
    // along with its handler.
    hookDefs.insert_or_assign(std::move(id), std::move(def));
  }
  return {};
}

bool ToolPluginBase::RemoveHook(const std::string& id) {
  HookHandler removed;
  {
    std::unique_lock lock(mu);
    auto it = hooks.find(id);
    if (it == hooks.end()) return false;
    removed = std::move(it->second);
    hooks.erase(it);
    hookDefs.erase(id);
    // find always succeeds, because `hookOrder` and `hooks` are updated together under the lock.
    hookOrder.erase(std::find(hookOrder.begin(), hookOrder.end(), id));
  }
  return true;
}

std::vector<HookDefinition> ToolPluginBase::GetHooks() const {
  std::shared_lock lock(mu);
  std::vector<HookDefinition> defs;
  defs.reserve(hookOrder.size());
  for (const std::string& id : hookOrder) defs.push_back(hookDefs.at(id));
  return defs;
}

HookOutcome ToolPluginBase::ExecuteHook(const support::Context& ctx, const std::string& id,
                                        const HookEvent& event) {
  HookHandler handler;
  {
    std::shared_lock lock(mu);
    if (auto it = hooks.find(id); it != hooks.end()) handler = it->second;
  }
  // Unlike Execute, an unknown ID comes back as an error alongside a default HookDecision.
  if (!handler) return HookOutcome{HookDecision{}, support::Error::New("unknown hook: " + id)};
  return handler(ctx, event);
}

}  // namespace talvane::pluginsdk
