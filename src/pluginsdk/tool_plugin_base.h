// The tool plugin base: a registry of tools and hooks that runs them by name.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pluginsdk/base_plugin.h"
#include "pluginsdk/plugin.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace talvane::pluginsdk {

// Holds tools and hooks in registration order and dispatches calls to their
// handlers. PluginID, OnLoad, OnUnload and SetConfig are BasePlugin's.
// Thread-safe: calls may run concurrently with each other and with
// registration; handlers always run outside the registry's lock.
class ToolPluginBase : public BasePlugin, public ToolPlugin, public HookPlugin {
 public:
  explicit ToolPluginBase(std::string id) : BasePlugin(std::move(id)) {}

  // Registers `handler` under def.Name, or replaces the definition and handler
  // of a tool already there while keeping its place in the list. Fails with
  // "tool name is required" or "tool %q handler is nil"; nothing changes then.
  support::Status AddTool(ToolDef def, ToolHandler handler);
  // The definitions in first-registration order; empty when there are none.
  std::vector<ToolDef> GetTools() const override;
  // Runs the named tool's handler and passes its result and error through.
  // An unknown name gives a failed ToolResult ("unknown tool: <name>") and no
  // error.
  ExecuteResult Execute(const support::Context& ctx, const std::string& name,
                        const support::Json::Object& args) override;

  // Registers or replaces a hook under def.ID, keeping its first place. Fails
  // with "hook id is required" or "hook %q handler is nil".
  support::Status AddHook(HookDefinition def, HookHandler handler);
  // Removes the hook; reports whether there was one.
  bool RemoveHook(const std::string& id);
  // The hook definitions in registration order; empty when there are none.
  std::vector<HookDefinition> GetHooks() const override;
  // Runs the hook's handler; an unknown ID gives the error "unknown hook: <id>".
  HookOutcome ExecuteHook(const support::Context& ctx, const std::string& id, const HookEvent& event) override;

 private:
  // Distinct from BasePlugin's lock and never held together with it. Guards
  // tools, order, hooks, hookDefs and hookOrder.
  mutable std::shared_mutex mu;
  std::map<std::string, Tool> tools;
  std::vector<std::string> order;  // each name of `tools` once, first registration first
  std::map<std::string, HookHandler> hooks;
  std::map<std::string, HookDefinition> hookDefs;
  std::vector<std::string> hookOrder;  // each ID of `hooks` once, first registration first
};

// A base with the given ID, an empty configuration and the given tools, added
// in list order; a tool AddTool rejects is skipped.
std::shared_ptr<ToolPluginBase> NewToolPlugin(std::string id, std::vector<Tool> tools);

}  // namespace talvane::pluginsdk
