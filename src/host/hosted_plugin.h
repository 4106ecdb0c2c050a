// A plugin run as a child over pipes and driven as its host: handshake, load, tool calls, cancellation, unload, close.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/child_process.h"
#include "host/plugin_calls.h"
#include "pluginbus/conn.h"
#include "pluginbus/hello.h"
#include "pluginsdk/records.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace talvane::host {

using namespace std::chrono_literals;

// Recognised with Error::Is through any wrapping: the plugin process ended (or closed its
// output) while the host needed it, and the plugin did not answer in time.
const support::Error& ErrPluginExited();
const support::Error& ErrPluginNotAnswering();

struct PluginOptions {
  std::string binary;              // path of the plugin executable, or a name on PATH
  std::vector<std::string> args;   // none for talvane
  EnvChanges env;                  // over this process's environment
  // When the plugin has ended, kill what is left of its process group: the programs it launched
  // (they inherit its group). For a plugin on a private desktop, which must leave nothing behind.
  bool endProgramsAtExit = false;
  // Capabilities granted in the handshake; nullopt grants exactly what the plugin asks for.
  std::optional<std::vector<std::string>> grant;
  std::chrono::milliseconds helloTimeout = 10s;  // from start to the plugin's system.hello
  // Default limit of each request to the plugin; zero or less: none. A tool call that takes
  // longer (the wait tool pauses up to 60 s) needs its own limit.
  std::chrono::milliseconds callTimeout = 90s;
  std::chrono::milliseconds closeTimeout = 5s;   // for the plugin to exit once its input closes
  // Sees every envelope read ("in") or written ("out"), on the task that moves it.
  pluginbus::EnvelopeObserver observer;
  // Sees the plugin's standard error as it arrives (it is kept in any case, see Stderr).
  std::function<void(std::string_view chunk)> stderrSink;
  PerceptionHandler onPerception;
  PluginLogHandler onLog;
};

// The plugin's answer to "lifecycle.load".
struct LoadReply {
  std::vector<pluginsdk::ToolDef> tools;
  std::vector<pluginsdk::HookDefinition> hooks;
};

// A running plugin and this host's side of its connection. The host answers the plugin's own
// calls (system.hello, registrations, perceptions) on the connection's read task, so requests
// may be made from any number of threads at once, also while a load waits for its tool
// registration. Every failure is an error value: the plugin's ERROR replies as
// "<method>: <code>: <message>", a plugin that ends as ErrPluginExited and one that stays silent
// past its limit as ErrPluginNotAnswering, both with the tail of its standard error appended.
// Cancelling a request's context sends a CANCEL and returns "context canceled" at once.
// Thread-safe. The destructor closes the plugin as Close does, killing it when it will not exit.
class HostedPlugin {
 public:
  // Starts the plugin and completes the handshake. Fails when the program cannot be started,
  // ends or sends no system.hello within helloTimeout (nothing is left running then).
  static support::Result<std::unique_ptr<HostedPlugin>> Start(const support::Context& ctx, PluginOptions options);
  ~HostedPlugin();
  HostedPlugin(const HostedPlugin&) = delete;
  HostedPlugin& operator=(const HostedPlugin&) = delete;

  // The plugin's system.hello and what it was granted.
  pluginbus::HelloRequest Hello() const;
  std::vector<std::string> Granted() const;
  // The name used in error texts: the plugin ID, or the program's file name.
  const std::string& Name() const { return name_; }
  pid_t Pid() const { return child_->Pid(); }

  // "lifecycle.load" with `config`. The plugin registers its tools while the load is
  // outstanding; they are in Tools() when this returns.
  support::Result<LoadReply> Load(const support::Context& ctx, const support::Json::Object& config);
  // "lifecycle.config.update": the plugin rebuilds its state and re-registers its tools.
  support::Status UpdateConfig(const support::Context& ctx, const support::Json::Object& config);
  // "lifecycle.config.get": the configuration the plugin keeps.
  support::Result<support::Json::Object> Config(const support::Context& ctx);
  // "tool.execute". A tool that fails is a ToolResult with Success false, not an error; errors are
  // for requests that got no ToolResult. `timeout` overrides callTimeout when given.
  support::Result<pluginsdk::ToolResult> Execute(const support::Context& ctx, std::string_view tool,
                                                 const support::Json::Object& args,
                                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // "lifecycle.unload", then waits until the plugin has withdrawn what it registered.
  support::Status Unload(const support::Context& ctx);
  // Closes the plugin's standard input (the host has gone) and waits up to closeTimeout for it
  // to exit; then SIGTERM, then SIGKILL. Returns how it ended. Repeating it is harmless.
  support::Result<ExitStatus> Close(const support::Context& ctx);

  // Any request; the reply envelope, errors as above.
  support::Result<pluginbus::Envelope> Request(const support::Context& ctx, const std::string& method,
                                               support::Json params,
                                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // What the plugin has registered with this host, as of now.
  std::vector<pluginsdk::ToolDef> Tools() const { return calls_.Tools(); }
  std::optional<pluginsdk::ToolDef> Tool(std::string_view name) const { return calls_.Tool(name); }
  std::vector<pluginsdk::HookDefinition> Hooks() const { return calls_.Hooks(); }
  std::vector<support::Json::Object> Perceptions() const { return calls_.Perceptions(); }

  // How the plugin ended, or nullopt while it runs.
  std::optional<ExitStatus> Exited() const { return child_->Exited(); }
  // The last 64 KiB of its standard error.
  std::string Stderr() const;

 private:
  class PipeStream;
  explicit HostedPlugin(PluginOptions options);

  void handleIncoming(const pluginbus::Envelope& envelope);
  void answer(const pluginbus::Envelope& request, const CallAnswer& answer);
  void drainStderr();
  void watchExit();
  // The error of a request that got no reply: the plugin's exit or silence, with its stderr.
  support::Error noReplyError(const std::string& what, const support::Error& cause,
                              std::optional<std::chrono::milliseconds> limit);
  std::string stderrTail();

  const PluginOptions options_;
  std::string name_;
  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<PipeStream> stream_;
  std::shared_ptr<pluginbus::Conn> conn_;
  std::shared_ptr<support::ByteStream> stderrStream_;
  PluginCalls calls_;

  std::shared_ptr<support::WaitPoint> point_ = std::make_shared<support::WaitPoint>();
  // point_->mu guards the fields below.
  bool helloSeen_ = false;
  bool readEnded_ = false;
  bool stderrEnded_ = false;
  int answering_ = 0;  // calls of the plugin being answered on the read task
  std::string stderr_;
  pluginbus::HelloRequest hello_;
  std::vector<std::string> granted_;

  std::thread readLoop_;
  std::thread stderrReader_;
  std::thread exitWatcher_;
};

}  // namespace talvane::host
