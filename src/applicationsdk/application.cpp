// The application base: forwards every plugin operation to the shared tool plugin base and keeps the bound host SDK.
#include "applicationsdk/application.h"

#include <mutex>
#include <utility>

#include "pluginbus/conn.h"

namespace talvane::applicationsdk {

// Every plugin operation below forwards unchanged to this base, so the tool registry, hooks and
// stored configuration live there and not in Application.
Application::Application(std::shared_ptr<pluginsdk::ToolPluginBase> base) : base(std::move(base)) {}

pluginsdk::ToolPluginBase& Application::Base() const { return *base; }

std::string Application::PluginID() const { return base->PluginID(); }

support::Status Application::OnLoad(const support::Context& ctx, const support::Json::Object& config) {
  return base->OnLoad(ctx, config);
}

support::Status Application::OnUnload(const support::Context& ctx) { return base->OnUnload(ctx); }

void Application::SetConfig(const support::Json::Object& config) { base->SetConfig(config); }

std::vector<pluginsdk::ToolDef> Application::GetTools() const { return base->GetTools(); }

pluginsdk::ExecuteResult Application::Execute(const support::Context& ctx, const std::string& name,
                                              const support::Json::Object& args) {
  return base->Execute(ctx, name, args);
}

std::vector<pluginsdk::HookDefinition> Application::GetHooks() const { return base->GetHooks(); }

pluginsdk::HookOutcome Application::ExecuteHook(const support::Context& ctx, const std::string& id,
                                                const pluginsdk::HookEvent& event) {
  return base->ExecuteHook(ctx, id, event);
}

bool Application::RemoveHook(const std::string& id) { return base->RemoveHook(id); }

void Application::BindHostSDK(std::shared_ptr<pluginsdk::SDK> bound) {
  // The exclusive lock keeps HostSDK readers from seeing a half-replaced slot; storing into a
  // weak_ptr takes no ownership, so the SDK lives only as long as its owner holds it.
  std::unique_lock<std::shared_mutex> lock(sdkMu);
  sdk = std::move(bound);
}

std::shared_ptr<pluginsdk::SDK> Application::HostSDK() const {
  std::shared_lock<std::shared_mutex> lock(sdkMu);
  // lock() gives nullptr once the SDK has been destroyed, which is why both callers below check
  // the result before use.
  return sdk.lock();
}

support::Status Application::EmitPerception(const support::Context& ctx, const support::Json::Object& message) {
  // The strong copy keeps the SDK alive for the whole call even if its owner drops it meanwhile,
  // and the slot's lock is already released here.
  auto host = HostSDK();
  if (!host) return pluginbus::ErrConnectionClosed();
  return host->EmitPerception(ctx, message);
}

support::Status Application::UnregisterHook(const support::Context& ctx, const std::string& id) {
  auto host = HostSDK();
  if (!host) return pluginbus::ErrConnectionClosed();
  // The host is asked first: if it refuses, the base keeps the hook, so the local registry never
  // forgets a hook the host still holds.
  if (auto err = host->UnregisterHooks(ctx, {id})) return err;
  (void)base->RemoveHook(id);
  return {};
}

std::shared_ptr<pluginsdk::SDK> NewSDK(std::shared_ptr<pluginsdk::Plugin> plugin) {
  // The cast is taken before `plugin` is moved into SDK::New, because the pointer is empty after
  // the move; a plugin that is not a binder is served without a bound SDK.
  auto* binder = dynamic_cast<HostSDKBinder*>(plugin.get());
  auto sdk = pluginsdk::SDK::New(std::move(plugin));
  if (binder != nullptr) binder->BindHostSDK(sdk);
  return sdk;
}

}  // namespace talvane::applicationsdk
