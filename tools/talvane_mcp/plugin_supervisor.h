// Keeps the talvane plugin running for the MCP server: the private desktop, start and load, restart after the plugin dies, orderly stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/hosted_plugin.h"
#include "host/private_desktop.h"
#include "pluginsdk/records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"
#include "talvane_mcp/client_channel.h"

namespace talvane::mcp {

struct SupervisorOptions {
  std::string binary;           // the plugin executable
  support::Json::Object config;  // of every lifecycle.load
  bool privateDesktop = false;
  host::PrivateDesktopOptions desktop;
  std::chrono::milliseconds callTimeout = std::chrono::seconds(120);
  bool trace = false;  // plugin frames on standard error
  // What the client and the log should hear about the plugin's life (restarts, failures):
  // a level, a log message key and a sentence. Called from any thread.
  std::function<void(ClientLogLevel, std::string_view key, std::string_view text)> report;
  // One line of the plugin's standard error (already copied to ours), with its level.
  std::function<void(ClientLogLevel, std::string_view line)> pluginLog;
};

// Owns the plugin (and the private desktop) for the whole server. Start runs once; every
// call waits for it. A plugin that has ended is replaced by a new, loaded one on the next call
// that needs it, and `report` says so once, at warning level; a plugin that failed to start is
// tried again the same way. A private desktop that has gone fails every later call, and no
// plugin is started onto it. Thread-safe.
class PluginSupervisor {
 public:
  explicit PluginSupervisor(SupervisorOptions options);
  ~PluginSupervisor();
  PluginSupervisor(const PluginSupervisor&) = delete;
  PluginSupervisor& operator=(const PluginSupervisor&) = delete;

  // Starts the private desktop when asked for, then the plugin, and loads it. Call once, from
  // the thread that lives longest: the desktop's programs die with the thread that started them.
  void Start(const support::Context& ctx);
  // The tools the plugin registered.
  support::Result<std::vector<pluginsdk::ToolDef>> Tools(const support::Context& ctx);
  // Runs one tool. Errors are for calls that got no ToolResult: the plugin could not be
  // started, ended during the call (ErrPluginExited), did not answer in time, or ctx ended.
  support::Result<pluginsdk::ToolResult> Execute(const support::Context& ctx, const std::string& tool,
                                                 const support::Json::Object& args);
  // Unloads and closes the plugin, then stops the desktop. Later calls fail. Call from the
  // thread that called Start, after every caller of Tools and Execute has returned.
  void Stop();

 private:
  struct Running {
    std::shared_ptr<host::HostedPlugin> plugin;
    std::vector<pluginsdk::ToolDef> tools;
  };
  support::Result<Running> startPlugin(const support::Context& ctx);
  // The running plugin, started or restarted first when needed.
  support::Result<std::shared_ptr<host::HostedPlugin>> ensure(const support::Context& ctx);

  const SupervisorOptions options_;
  std::unique_ptr<host::PrivateDesktop> desktop_;  // set and stopped by the Start thread only

  std::shared_ptr<support::WaitPoint> point_ = std::make_shared<support::WaitPoint>();
  // point_->mu guards the fields below.
  bool started_ = false;  // Start has finished, whatever its outcome
  bool busy_ = false;     // a restart is in progress
  bool stopped_ = false;
  std::optional<support::Error> desktopError_;  // the private desktop did not start: nothing can run
  std::optional<support::Error> startError_;    // the last start of the plugin failed
  bool desktopGoneReported_ = false;            // the private desktop's end was reported
  host::EnvChanges env_;
  std::shared_ptr<host::HostedPlugin> plugin_;
  std::vector<pluginsdk::ToolDef> tools_;
};

}  // namespace talvane::mcp
