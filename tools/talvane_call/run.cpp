// One run of talvane-call: finds the plugin, starts the private desktop, hosts the plugin, runs the calls, stops everything.
#include "talvane_call/run.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "host/hosted_plugin.h"
#include "host/private_desktop.h"
#include "support/json_record.h"
#include "talvane_call/output_text.h"

namespace talvane::call {
namespace {

using host::HostedPlugin;
using support::Context;
using support::Error;
using namespace std::chrono_literals;

// Flushes after every write, so each result is visible as soon as its call ends, even when
// standard output is a pipe.
void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void err(const std::string& line) {
  const std::string text = "talvane-call: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The plugin the build tree made, found when this program runs from the build tree.
#ifdef TALVANE_BUILD_TREE_PLUGIN
constexpr const char* kBuildTreePlugin = TALVANE_BUILD_TREE_PLUGIN;
#else
// Without the build-time definition, FindPlugin is given no build-tree path.
constexpr const char* kBuildTreePlugin = nullptr;
#endif

// Reads lines from standard input; stops early when the run is cancelled.
class LineReader {
 public:
  // A wakeFd of -1 means only standard input is polled.
  explicit LineReader(int wakeFd) : wakeFd_(wakeFd) {}
  // The next line without its end, or nullopt at the end of input or on cancellation.
  std::optional<std::string> Next() {
    for (;;) {
      // Lines already in buffer_ are handed out first, so one read holding several lines yields
      // them one per call with no further poll.
      if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // After end of input, a last line without a newline is still returned once. The call after
      // that returns nullopt.
      if (ended_) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, "");
      }
      pollfd fds[2] = {{0, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      // Waits with no timeout. A signal that interrupts poll only leads to a retry.
      const int ready = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      // A readable wake descriptor wins over pending input, so a cancelled run stops even with
      // unread data on standard input.
      if (ready < 0 || (wakeFd_ >= 0 && fds[1].revents != 0)) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of file and any read error other than EINTR both end the input. The loop then returns
      // whatever is left in buffer_.
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int wakeFd_;
  std::string buffer_;
  bool ended_ = false;
};

// The calls of one run against a loaded plugin.
class Runner {
 public:
  // The options, the environment and the plugin are held by reference and must outlive the Runner.
  // desktop may be null.
  Runner(const Options& options, const RunEnvironment& env, HostedPlugin& plugin, const host::PrivateDesktop* desktop)
      : options_(options), env_(env), plugin_(plugin), desktop_(desktop) {}

  // Checks every call before the first runs, so a typing mistake runs nothing.
  int RunAll(const std::vector<WrittenCall>& calls) {
    std::vector<std::pair<std::string, support::Json::Object>> prepared;
    for (const auto& written : calls) {
      auto args = prepare(written);
      // prepare has already printed the message, so a bad call stops the run before any call has
      // run.
      if (!args) return kExitUsage;
      prepared.emplace_back(written.tool, std::move(*args));
    }
    for (const auto& [tool, args] : prepared) {
      // With several calls, each plain-text result gets a heading "== tool". JSON output has no
      // headings, so every line stays one record.
      if (prepared.size() > 1 && !options_.json) out("== " + tool + "\n");
      const int status = execute(tool, args);
      // The first failing call ends the run, and its status becomes the exit status.
      if (status != kExitOk) return status;
    }
    return kExitOk;
  }

  int Interactive() {
    LineReader lines(env_.wakeFd);
    // The prompt appears only when both standard input and standard error are terminals, so a
    // piped script gets no prompts on standard error.
    const bool prompt = ::isatty(0) != 0 && ::isatty(2) != 0;
    // worst keeps the highest status seen: a session with one usage error (2) and one failed call
    // (1) ends with 2.
    int worst = kExitOk;
    for (;;) {
      if (prompt) std::fputs("talvane> ", stderr);
      auto line = lines.Next();
      if (!line || env_.ctx.Done()) break;
      auto calls = ParseLine(*line);
      if (!calls) {
        err(calls.error().Message());
        worst = std::max(worst, kExitUsage);
        continue;
      }
      bool quit = false;
      for (const auto& written : *calls) {
        // quit, exit, list and help are handled before any tool lookup, so in this mode they never
        // reach a plugin tool of the same name.
        if (written.tool == "quit" || written.tool == "exit") {
          quit = true;
          break;
        }
        if (written.tool == "list") {
          out(ListText(plugin_.Tools(), options_.descriptions));
          continue;
        }
        if (written.tool == "help") {
          helpLine(written);
          continue;
        }
        auto args = prepare(written);
        if (!args) {
          worst = std::max(worst, kExitUsage);
          break;  // the rest of the line depended on this call
        }
        const int status = execute(written.tool, *args);
        worst = std::max(worst, status);
        // A failed call, an exited plugin or a gone desktop skips the rest of the line. The check
        // below then ends the session for the last two.
        if (status != kExitOk || dead_ || desktopGone_) break;
      }
      if (quit || dead_ || desktopGone_ || env_.ctx.Done()) break;
    }
    return worst;
  }

  bool Dead() const { return dead_; }

 private:
  void helpLine(const WrittenCall& written) {
    if (written.words.empty()) {
      out("TOOL [key=value ...] runs a tool; ';' separates calls; 'list' shows the tools, 'help TOOL' one tool, "
          "'quit' ends\n");
      return;
    }
    if (auto tool = plugin_.Tool(written.words[0])) {
      out(ToolHelpText(*tool, options_.descriptions));
    } else {
      err("unknown tool " + support::QuoteText(written.words[0]) + " (list shows the tools)");
    }
  }

  // Looks up the tool and converts its key=value words with BuildArguments. Both kinds of error
  // are printed here with a pointer to help, so callers only map nullopt to kExitUsage.
  std::optional<support::Json::Object> prepare(const WrittenCall& written) {
    auto tool = plugin_.Tool(written.tool);
    if (!tool) {
      err("unknown tool " + support::QuoteText(written.tool) + " (talvane-call --list shows the tools)");
      return std::nullopt;
    }
    auto args = BuildArguments(*tool, written.words);
    if (!args) {
      err(written.tool + ": " + args.error().Message() + " (talvane-call " + written.tool + " --help shows its parameters)");
      return std::nullopt;
    }
    return std::move(*args);
  }

  // Whether the private desktop has gone (said once): its display number is then free for any
  // other server, so no call may run any more.
  bool desktopGone() {
    // Once the desktop is gone, Alive is not asked again, so the message prints once. Without a
    // private desktop this is always false.
    if (desktop_ == nullptr || desktopGone_) return desktopGone_;
    if (auto gone = desktop_->Alive()) {
      err(gone->Message() + "; no further calls run");
      desktopGone_ = true;
    }
    return desktopGone_;
  }

  int execute(const std::string& tool, const support::Json::Object& args) {
    // Checked before every call, so no call is sent to a display number that another server may
    // now hold.
    if (desktopGone()) return kExitFailed;
    auto result = plugin_.Execute(env_.ctx, tool, args, options_.timeout);
    if (!result) {
      // Asked again after a failure, so a desktop that died during the call is reported and blocks
      // the calls after it.
      desktopGone();
      // When the run was cancelled, the call's error is not printed; Run prints "interrupted" once
      // at the end.
      if (!env_.ctx.Done()) err(result.error().Message());
      // Only the plugin's exit marks it dead. That skips Unload in Run and ends an interactive
      // session.
      if (result.error().Is(host::ErrPluginExited())) dead_ = true;
      return kExitFailed;
    }
    // With --json the record is printed for failed calls too, before the error line on standard
    // error.
    if (options_.json) out(ResultJsonLine(*result));
    if (!result->Success) {
      desktopGone();
      err(tool + ": " + result->Error);
      hintAtDisplay(result->Error);
      return kExitFailed;
    }
    if (!options_.json) out(ResultText(*result));
    return kExitOk;
  }

  // A failure that comes from having no X display gets a pointer to --xvfb.
  void hintAtDisplay(const std::string& error) {
    const char* display = std::getenv("DISPLAY");
    // The hint is given at most once, and only when no private desktop runs and DISPLAY is unset
    // or empty.
    if (hinted_ || desktop_ != nullptr || (display != nullptr && *display != '\0')) return;
    // The match is case-sensitive and can be anywhere in the error text.
    if (error.find("display") == std::string::npos && error.find("DISPLAY") == std::string::npos) return;
    hinted_ = true;
    err("DISPLAY is not set; --xvfb runs the calls on a private headless desktop");
  }

  const Options& options_;
  const RunEnvironment& env_;
  HostedPlugin& plugin_;
  const host::PrivateDesktop* desktop_;  // nullptr: the desktop named by DISPLAY
  bool dead_ = false;
  bool desktopGone_ = false;
  bool hinted_ = false;
};

}  // namespace

int Run(const Options& options, const RunEnvironment& env) {
  auto binary = host::FindPlugin(options.plugin, env.self, kBuildTreePlugin);
  if (!binary) {
    err(binary.error().Message());
    return kExitFailed;
  }

  const char* display = std::getenv("DISPLAY");
  // The --xvfb mode and whether DISPLAY is set and non-empty decide if a private desktop starts.
  const bool wantDesktop = options.WantsPrivateDesktop(display != nullptr && *display != '\0');
  std::unique_ptr<host::PrivateDesktop> desktop;
  host::PluginOptions pluginOptions{.binary = *binary, .callTimeout = options.timeout};
  if (wantDesktop) {
    auto started = host::PrivateDesktop::Start(
        env.ctx, host::PrivateDesktopOptions{.width = options.xvfbWidth, .height = options.xvfbHeight});
    if (!started) {
      err("private desktop: " + started.error().Message());
      return kExitFailed;
    }
    desktop = std::move(*started);
    // The window manager note is informational; the run goes on.
    if (!desktop->WindowManagerNote().empty()) err("note: " + desktop->WindowManagerNote());
    pluginOptions.env = desktop->Env();
    // Programs launched there end with the run, also those that are not X clients.
    pluginOptions.endProgramsAtExit = true;
  }

  // traceMu serialises the envelope observer and the plugin's stderr sink, so their lines do not
  // mix mid-line. Both lambdas capture it by reference; the plugin is destroyed before Run
  // returns, and traceMu lives until then.
  std::mutex traceMu;
  if (options.trace) {
    pluginOptions.observer = [&traceMu](pluginbus::EnvelopeDirection direction, const pluginbus::Envelope& envelope) {
      auto text = support::EncodeJson(envelope);
      const std::string line = std::string(direction == pluginbus::EnvelopeDirection::kOut ? "--> " : "<-- ") +
                               (text.ok() ? *text : "<unwritable envelope>") + "\n";
      std::lock_guard<std::mutex> lock(traceMu);
      std::fwrite(line.data(), 1, line.size(), stderr);
    };
    pluginOptions.stderrSink = [&traceMu](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(traceMu);
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    };
  }

  auto started = HostedPlugin::Start(env.ctx, pluginOptions);
  if (!started) {
    // On cancellation the start error is not printed, because the final "interrupted" line covers
    // it.
    if (!env.ctx.Done()) err(started.error().Message());
    return kExitFailed;
  }
  HostedPlugin& plugin = **started;

  int status = kExitOk;
  bool dead = false;
  if (auto loaded = plugin.Load(env.ctx, options.config); !loaded) {
    if (!env.ctx.Done()) err(loaded.error().Message());
    status = kExitFailed;
    // A plugin that exited during Load is marked dead, so Unload is skipped below.
    dead = loaded.error().Is(host::ErrPluginExited());
  } else {
    Runner calls(options, env, plugin, desktop.get());
    if (options.list) {
      out(ListText(plugin.Tools(), options.descriptions));
    } else if (options.toolHelp) {
      // For TOOL --help the tool's name is in calls[0].
      if (auto tool = plugin.Tool(options.calls[0].tool)) {
        out(ToolHelpText(*tool, options.descriptions));
      } else {
        err("unknown tool " + support::QuoteText(options.calls[0].tool) + " (talvane-call --list shows the tools)");
        // An unknown tool under --help is a usage error (status 2), not a failed call.
        status = kExitUsage;
      }
    } else if (options.interactive) {
      status = calls.Interactive();
    } else {
      status = calls.RunAll(options.calls);
    }
    dead = calls.Dead();
  }

  // The end, also after a signal: unload (the plugin withdraws its tools), close its input so it
  // exits, then stop the desktop and whatever still runs on it.
  if (!dead) {
    // Unload gets its own 10-second context from Background, so it still runs after a signal has
    // cancelled env.ctx.
    auto [endCtx, cancel] = support::WithTimeout(Context::Background(), 10s);
    // An unload error is reported only while the plugin is still running. An exit during the
    // unload is left to Close.
    if (auto unloaded = plugin.Unload(endCtx); unloaded && !plugin.Exited()) err(unloaded->Message());
    cancel();
  }
  auto ended = plugin.Close(Context::Background());
  // An unsuccessful end of the plugin turns an otherwise successful run into status 1. It is
  // ignored when a call already failed or the plugin was known dead.
  if (ended.ok() && !dead && !ended->Success() && status == kExitOk) {
    err(plugin.Name() + " " + ended->Describe());
    status = kExitFailed;
  }
  // The plugin is destroyed before the desktop stops, so it and what it started end before their X
  // server does.
  started->reset();
  if (desktop) desktop->Stop();
  // A cancelled run prints "interrupted" and returns 1. main then exits with 128+signal, so SIGINT
  // (2) gives 130.
  if (env.ctx.Done()) {
    err("interrupted");
    return kExitFailed;
  }
  return status;
}

}  // namespace talvane::call
