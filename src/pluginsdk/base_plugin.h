// The common core of a plugin: its ID and the configuration it was last given.
#pragma once

#include <shared_mutex>
#include <string>
#include <utility>

#include "pluginsdk/plugin.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace talvane::pluginsdk {

// Answers PluginID, OnLoad and OnUnload for plugins that keep nothing but their
// configuration. Thread-safe.
class BasePlugin : public virtual Plugin {
 public:
  explicit BasePlugin(std::string id) : ID(std::move(id)) {}
  BasePlugin(const BasePlugin&) = delete;
  BasePlugin& operator=(const BasePlugin&) = delete;

  // The plugin ID; set when the plugin is made and not changed afterwards.
  std::string ID;

  std::string PluginID() const override;
  // Stores the configuration (as SetConfig) and always succeeds.
  support::Status OnLoad(const support::Context& ctx, const support::Json::Object& config) override;
  // Does nothing and succeeds.
  support::Status OnUnload(const support::Context& ctx) override;

  // Replaces the stored configuration with a private copy of `config`; later
  // changes to the caller's object do not reach it. Empty gives an empty object.
  void SetConfig(const support::Json::Object& config);
  // A copy of the stored configuration.
  support::Json::Object Config() const;

 private:
  mutable std::shared_mutex mu;  // guards config
  support::Json::Object config;
};

}  // namespace talvane::pluginsdk
