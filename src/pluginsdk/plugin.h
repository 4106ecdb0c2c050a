// What a plugin is: the capability interfaces the SDK asks for at run time, and the handler types behind tools and hooks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pluginsdk/records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace talvane::pluginsdk {

// A tool call's outcome: a result, an error, both or neither. The SDK decides
// what each combination means on the wire.
struct ExecuteResult {
  std::optional<ToolResult> result;
  support::Status err;
};

// A hook's outcome: its decision, or an error (the decision then is empty).
struct HookOutcome {
  HookDecision decision;
  support::Status err;
};

// A transmission's outcome.
struct SendOutcome {
  std::optional<SendResult> result;
  support::Status err;
};

using ToolHandler = std::function<ExecuteResult(const support::Context&, const support::Json::Object& args)>;
using HookHandler = std::function<HookOutcome(const support::Context&, const HookEvent&)>;
using EventHandler = std::function<void(const support::Context&, const RuntimeEvent&)>;

// A registered tool: its announced definition and the handler that runs it.
struct Tool {
  ToolDef Definition;
  ToolHandler Handler;
};

// Every plugin. Implementations must be safe to call from several threads.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // Called with the host's configuration each time the plugin is loaded.
  virtual support::Status OnLoad(const support::Context&, const support::Json::Object& config) = 0;
  virtual support::Status OnUnload(const support::Context&) = 0;
  virtual std::string PluginID() const = 0;
};

// A plugin that offers tools to the host.
class ToolPlugin : public virtual Plugin {
 public:
  virtual ExecuteResult Execute(const support::Context&, const std::string& name,
                                const support::Json::Object& args) = 0;
  virtual std::vector<ToolDef> GetTools() const = 0;
};

// A plugin that offers hooks to the host.
class HookPlugin : public virtual Plugin {
 public:
  virtual HookOutcome ExecuteHook(const support::Context&, const std::string& id, const HookEvent& event) = 0;
  virtual std::vector<HookDefinition> GetHooks() const = 0;
};

// A platform transmission plugin: sends messages to a chat platform and
// reports what it perceives there.
class PTPlugin : public virtual Plugin {
 public:
  virtual std::string PlatformName() const = 0;
  virtual SendOutcome SendMessage(const support::Context&, const TransmissionTarget&, const UnifiedMessage&) = 0;
  virtual support::Status StartPerception(const support::Context&,
                                          std::function<void(const support::Json::Object&)> emit) = 0;
  virtual support::Status StopPerception(const support::Context&) = 0;
};

// A plugin whose load can be taken back. The SDK loads it through LoadRevertibly (also for a
// configuration update, unless it is Configurable) and, when a later step of that load fails
// (the host refuses or never gets the registration), calls the returned undo, so the failed
// step leaves the plugin as it stood before. Stands alone, like Configurable.
class RevertibleLoad {
 public:
  virtual ~RevertibleLoad() = default;
  // Loads as OnLoad does, and on success returns what puts back the state this load replaced.
  // The undo leaves alone a state that a later load has installed since.
  virtual support::Result<std::function<void()>> LoadRevertibly(const support::Context&,
                                                                const support::Json::Object& config) = 0;
};

// A plugin that accepts configuration changes while loaded. Stands alone; it is
// only asked of an object that is already a Plugin (by dynamic_cast).
class Configurable {
 public:
  virtual ~Configurable() = default;
  virtual support::Status OnConfigUpdate(const support::Context&, const support::Json::Object& config) = 0;
};

}  // namespace talvane::pluginsdk
