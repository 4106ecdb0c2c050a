// The application base: a tool plugin base plus the host SDK bound into it, and the stdio entry that serves it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pluginsdk/plugin.h"
#include "pluginsdk/sdk.h"
#include "pluginsdk/tool_plugin_base.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace talvane::applicationsdk {

// A plugin that wants to reach the SDK serving it. NewSDK binds the new SDK
// into any plugin that implements this.
class HostSDKBinder {
 public:
  virtual ~HostSDKBinder() = default;
  virtual void BindHostSDK(std::shared_ptr<pluginsdk::SDK> sdk) = 0;
};

// The base of applications served over stdio: every plugin operation is the
// shared ToolPluginBase's, and the serving SDK is kept in a slot of its own.
// The slot holds the SDK weakly: the SDK owns the plugin, so a strong
// reference back would keep both alive for ever. HostSDK() therefore gives
// the SDK only while its owner (NewSDK's caller) still holds it.
// Thread-safe.
class Application : public pluginsdk::ToolPlugin, public pluginsdk::HookPlugin, public HostSDKBinder {
 public:
  explicit Application(std::shared_ptr<pluginsdk::ToolPluginBase> base);

  // The shared tool plugin base (tool registry, stored configuration).
  pluginsdk::ToolPluginBase& Base() const;

  // Plugin: answered by the base. OnLoad stores the configuration and never
  // fails; OnUnload does nothing. Extending classes that replace them can
  // still reach Base().OnLoad(...).
  std::string PluginID() const override;
  support::Status OnLoad(const support::Context& ctx, const support::Json::Object& config) override;
  support::Status OnUnload(const support::Context& ctx) override;
  void SetConfig(const support::Json::Object& config);

  // ToolPlugin and HookPlugin: answered by the base.
  std::vector<pluginsdk::ToolDef> GetTools() const override;
  pluginsdk::ExecuteResult Execute(const support::Context& ctx, const std::string& name,
                                   const support::Json::Object& args) override;
  std::vector<pluginsdk::HookDefinition> GetHooks() const override;
  pluginsdk::HookOutcome ExecuteHook(const support::Context& ctx, const std::string& id,
                                     const pluginsdk::HookEvent& event) override;
  bool RemoveHook(const std::string& id);

  // Stores `sdk` as the host SDK, replacing any bound before.
  void BindHostSDK(std::shared_ptr<pluginsdk::SDK> sdk) override;
  // The bound SDK, or nullptr when none is bound (or it has been destroyed).
  std::shared_ptr<pluginsdk::SDK> HostSDK() const;

  // Pushes a perception to the host through the bound SDK; ErrConnectionClosed
  // when no SDK is bound, else what SDK::EmitPerception returns.
  support::Status EmitPerception(const support::Context& ctx, const support::Json::Object& message);
  // Withdraws one hook from the host through the bound SDK and, once the host
  // has accepted, removes it from the base so a later update does not announce
  // it again. ErrConnectionClosed when no SDK is bound.
  support::Status UnregisterHook(const support::Context& ctx, const std::string& id);

 private:
  const std::shared_ptr<pluginsdk::ToolPluginBase> base;
  mutable std::shared_mutex sdkMu;  // guards sdk
  std::weak_ptr<pluginsdk::SDK> sdk;
};

// Makes the SDK for `plugin` (SDK::New) and, when the plugin is a
// HostSDKBinder, binds the SDK into it before returning.
std::shared_ptr<pluginsdk::SDK> NewSDK(std::shared_ptr<pluginsdk::Plugin> plugin);

// Serves `plugin` on the process's standard input and output, asking for the
// eight default capabilities followed by `extraCapabilities` (empty names and
// repeats dropped, first occurrence kept). Returns what SDK::ServeRW returns:
// an error only when the handshake fails.
support::Status ServeStdioWithCapabilities(const support::Context& ctx, std::shared_ptr<pluginsdk::Plugin> plugin,
                                           const std::vector<std::string>& extraCapabilities);

}  // namespace talvane::applicationsdk
