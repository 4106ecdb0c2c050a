// Starts, restarts and stops the hosted plugin and the private desktop it runs on, and relays the plugin's standard error.
#include "talvane_mcp/plugin_supervisor.h"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "pluginbus/envelope.h"
#include "support/json_record.h"

namespace talvane::mcp {
namespace {

using namespace std::chrono_literals;
using support::Context;
using support::Error;

// A function-local mutex serialises every write to descriptor 2, so relayed plugin output and
// trace lines from different threads never interleave mid-line. The loop resumes after partial
// writes; on an error or a zero-byte write the rest of the text is dropped.
void writeStderr(std::string_view text) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The level of one of the plugin's log lines ("time=... level=WARN msg=..."); debug for others.
ClientLogLevel lineLevel(std::string_view line) {
  // The level is the word after " level=", up to the next space or the end of the line. For
  // "time=1 level=WARN msg=x", at+7 is where "WARN" starts, so the result is kWarning. DEBUG, any
  // unknown word and lines without the key all map to debug.
  const size_t at = line.find(" level=");
  if (at == std::string_view::npos) return ClientLogLevel::kDebug;
  const std::string_view level = line.substr(at + 7, line.find(' ', at + 7) - (at + 7));
  if (level == "INFO") return ClientLogLevel::kInfo;
  if (level == "WARN") return ClientLogLevel::kWarning;
  if (level == "ERROR") return ClientLogLevel::kError;
  return ClientLogLevel::kDebug;
}

// Cuts the plugin's standard error into lines; owned by one plugin's stderr reader.
struct LineSplitter {
  // Holds the text after the last newline seen, which is joined with the next chunk.
  std::string pending;
};

}  // namespace

PluginSupervisor::PluginSupervisor(SupervisorOptions options) : options_(std::move(options)) {}

// Stop returns at once when it has already run and released the plugin and desktop, so an explicit
// Stop before destruction is harmless.
PluginSupervisor::~PluginSupervisor() { Stop(); }

// Builds the host options, starts the plugin process and loads the configuration. A load failure
// closes the started process before returning the wrapped error. On success, returns the plugin
// together with the tools it registered.
support::Result<PluginSupervisor::Running> PluginSupervisor::startPlugin(const Context& ctx) {
  // On a private desktop the programs the plugin launched end with it, also those that are not X clients.
  host::PluginOptions plugin{.binary = options_.binary,
                             .endProgramsAtExit = options_.privateDesktop,
                             .callTimeout = options_.callTimeout};
  {
    // env_ is written by Start under the same mutex, so it is copied under the lock.
    std::lock_guard<std::mutex> lock(point_->mu);
    plugin.env = env_;
  }
  // Each chunk is first echoed raw to standard error, then cut into whole lines for pluginLog. The
  // shared splitter gives each plugin its own carry-over buffer. For example, "a\nb" logs "a" and
  // keeps "b" for the next chunk. Empty lines are not logged.
  plugin.stderrSink = [splitter = std::make_shared<LineSplitter>(), log = options_.pluginLog](std::string_view chunk) {
    writeStderr(chunk);
    if (!log) return;
    splitter->pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = splitter->pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(splitter->pending.data() + start, nl - start);
      if (!line.empty()) log(lineLevel(line), line);
    }
    splitter->pending.erase(0, start);
    if (splitter->pending.size() > 64 * 1024) splitter->pending.clear();  // a line without end is dropped
  };
  // With tracing on, every envelope is written as JSON, prefixed "--> " when outgoing and "<-- "
  // otherwise.
  if (options_.trace) {
    plugin.observer = [](pluginbus::EnvelopeDirection direction, const pluginbus::Envelope& envelope) {
      auto text = support::EncodeJson(envelope);
      writeStderr(std::string(direction == pluginbus::EnvelopeDirection::kOut ? "--> " : "<-- ") +
                  (text.ok() ? *text : "<unwritable envelope>") + "\n");
    };
  }
  auto started = host::HostedPlugin::Start(ctx, std::move(plugin));
  if (!started) return started.error().Wrap("start the talvane plugin");
  std::shared_ptr<host::HostedPlugin> hosted = std::move(*started);
  if (auto loaded = hosted->Load(ctx, options_.config); !loaded) {
    (void)hosted->Close(Context::Background());
    return loaded.error().Wrap("load the talvane plugin");
  }
  return Running{hosted, hosted->Tools()};
}

// Starts the private desktop first, if one is wanted; if it fails, no plugin is started. Both
// outcomes are then published together with started_ under the lock. notify_all wakes ensure and
// Tools callers blocked until started_ is set.
void PluginSupervisor::Start(const Context& ctx) {
  std::optional<Error> desktopError;
  if (options_.privateDesktop) {
    auto desktop = host::PrivateDesktop::Start(ctx, options_.desktop);
    if (!desktop) {
      desktopError = desktop.error().Wrap("private desktop");
    } else {
      desktop_ = std::move(*desktop);
      if (!desktop_->WindowManagerNote().empty() && options_.report) {
        options_.report(ClientLogLevel::kNotice, "mcp.desktop_note", desktop_->WindowManagerNote());
      }
      std::lock_guard<std::mutex> lock(point_->mu);
      env_ = desktop_->Env();
    }
  }
  std::optional<Running> started;
  std::optional<Error> startError;
  if (!desktopError) {
    auto plugin = startPlugin(ctx);
    if (plugin) {
      started = std::move(*plugin);
    } else {
      startError = plugin.error();
    }
  }
  {
    std::lock_guard<std::mutex> lock(point_->mu);
    started_ = true;
    desktopError_ = desktopError;
    startError_ = startError;
    if (started) {
      plugin_ = std::move(started->plugin);
      tools_ = std::move(started->tools);
    }
  }
  point_->cv.notify_all();
  // Failures are not reported once ctx is done.
  if (options_.report && !ctx.Done()) {
    if (desktopError) options_.report(ClientLogLevel::kError, "mcp.desktop_failed", desktopError->Message());
    if (startError) options_.report(ClientLogLevel::kError, "mcp.plugin_start_failed", startError->Message());
  }
}

support::Result<std::shared_ptr<host::HostedPlugin>> PluginSupervisor::ensure(const Context& ctx) {
  std::unique_lock<std::mutex> lock(point_->mu);
  // Waits until Start has finished and no restart is running, or until Stop has begun.
  if (auto err = support::WaitUntil(ctx, point_, lock, [this] { return (started_ && !busy_) || stopped_; })) {
    return *err;
  }
  if (stopped_) return Error::New("the server is shutting down");
  if (desktopError_) return *desktopError_;
  if (desktop_ != nullptr) {
    // Its display number is free once the server has gone: a plugin started now could reach
    // whatever server takes it next, so none is.
    if (auto gone = desktop_->Alive()) {
      // Reported only once, through desktopGoneReported_. The callback runs after unlocking, so it
      // never holds mu.
      const Error err = Error::New(gone->Message() + "; no plugin is started onto it: restart talvane-mcp for a new desktop");
      const bool first = !desktopGoneReported_;
      desktopGoneReported_ = true;
      lock.unlock();
      if (first && options_.report) options_.report(ClientLogLevel::kError, "mcp.desktop_gone", err.Message());
      return err;
    }
  }
  if (plugin_ != nullptr && !plugin_->Exited()) return plugin_;

  // Start anew: after a plugin that ended, or after a start that failed.
  busy_ = true;
  // busy_ keeps other callers waiting while the lock is released for the slow close and start.
  // plugin_ stays empty during that time.
  std::shared_ptr<host::HostedPlugin> old = std::move(plugin_);
  lock.unlock();
  std::string how;
  if (old != nullptr) {
    // Closed with a background context so the old process is reaped even when ctx is cancelled.
    // `how` records how it ended, for the messages below.
    auto ended = old->Close(Context::Background());
    how = ended.ok() ? ended->Describe() : "ended (" + ended.error().Message() + ")";
    old.reset();
  }
  auto started = startPlugin(ctx);
  lock.lock();
  busy_ = false;
  if (started) {
    plugin_ = started->plugin;
    tools_ = std::move(started->tools);
    startError_.reset();
  } else {
    // plugin_ stays null after a failed start, so the next ensure tries again.
    startError_ = started.error();
  }
  lock.unlock();
  point_->cv.notify_all();

  if (!started) {
    // An empty `how` means no earlier plugin existed, so the error is returned unwrapped.
    if (how.empty()) return started.error();
    return started.error().Wrap("the talvane plugin " + how + " and could not be restarted");
  }
  if (!how.empty() && options_.report) {
    options_.report(ClientLogLevel::kWarning, "mcp.plugin_restarted",
                    "the talvane plugin " + how + "; a new one was started and loaded");
  }
  return started->plugin;
}

// Returns the cached tool list without checking that the plugin is still alive. Only an empty list
// makes it call ensure, which starts a plugin, before reading tools_ again.
support::Result<std::vector<pluginsdk::ToolDef>> PluginSupervisor::Tools(const Context& ctx) {
  {
    std::unique_lock<std::mutex> lock(point_->mu);
    if (auto err = support::WaitUntil(ctx, point_, lock, [this] { return (started_ && !busy_) || stopped_; })) {
      return *err;
    }
    // The list of a plugin that has since ended still holds: its successor registers the same.
    if (!tools_.empty()) return tools_;
  }
  auto plugin = ensure(ctx);
  if (!plugin) return plugin.error();
  std::lock_guard<std::mutex> lock(point_->mu);
  return tools_;
}

support::Result<pluginsdk::ToolResult> PluginSupervisor::Execute(const Context& ctx, const std::string& tool,
                                                                 const support::Json::Object& args) {
  // Each call may first restart an ended plugin. The call itself is bounded by the configured
  // timeout.
  auto plugin = ensure(ctx);
  if (!plugin) return plugin.error();
  return (*plugin)->Execute(ctx, tool, args, options_.callTimeout);
}

void PluginSupervisor::Stop() {
  std::shared_ptr<host::HostedPlugin> plugin;
  {
    std::unique_lock<std::mutex> lock(point_->mu);
    // A repeated call returns here once nothing is left to release.
    if (stopped_ && plugin_ == nullptr && desktop_ == nullptr) return;
    stopped_ = true;
    // Wakes waiters so ensure and Tools return the shutdown error. Stop then waits for a running
    // restart to finish before taking the plugin.
    point_->cv.notify_all();
    (void)support::WaitUntil(Context::Background(), point_, lock, [this] { return !busy_; });
    plugin = std::move(plugin_);
  }
  if (plugin != nullptr) {
    if (!plugin->Exited()) {
      // The plugin withdraws its tools and ends when its input closes; neither may hold the exit up long.
      auto [ctx, cancel] = support::WithTimeout(Context::Background(), 5s);
      (void)plugin->Unload(ctx);
      cancel();
    }
    (void)plugin->Close(Context::Background());
    plugin.reset();
  }
  if (desktop_ != nullptr) {
    desktop_->Stop();
    desktop_.reset();
  }
}

}  // namespace talvane::mcp
