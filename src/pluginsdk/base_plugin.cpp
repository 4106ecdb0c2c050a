// The common core of a plugin: its ID and the configuration it was last given.
#include "pluginsdk/base_plugin.h"

#include <mutex>

namespace talvane::pluginsdk {

std::string BasePlugin::PluginID() const { return ID; }

support::Status BasePlugin::OnLoad(const support::Context&, const support::Json::Object& config) {
  SetConfig(config);
  return {};
}

support::Status BasePlugin::OnUnload(const support::Context&) { return {}; }

void BasePlugin::SetConfig(const support::Json::Object& config) {
  // Copy before locking so the lock covers only the swap.
  support::Json::Object copy = config;
  std::unique_lock lock(mu);
  this->config.swap(copy);
}

support::Json::Object BasePlugin::Config() const {
  std::shared_lock lock(mu);
  return config;
}

}  // namespace talvane::pluginsdk
