// The desktop application: its session per load, the frame every tool call runs in, and the tool handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "applicationsdk/application.h"
#include "pluginsdk/plugin.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"
#include "talvane/app/accessibility_backend.h"
#include "talvane/app/backend.h"
#include "talvane/app/computer_session.h"
#include "talvane/image/image.h"

namespace talvane::app {

// Whether a tool call changes the desktop; kWrite calls are refused in a read-only session.
enum class Access { kRead, kWrite };

// The work of one tool call: reads its arguments, drives the session's backend,
// returns the tool's value (a map, or a record as ToJson(record)) or an error.
using SessionAction = std::function<support::Result<support::Json>(computerSession&)>;

// The plugin the host loads. Each load or configuration update builds a new
// computerSession; tool calls run against the current one through withSession.
// Thread-safe: tool calls come from concurrent request tasks.
class computerApplication : public applicationsdk::Application, public pluginsdk::RevertibleLoad {
 public:
  // `accessibility` may be null: the element tools then fail with "accessibility is not available in this build".
  computerApplication(std::shared_ptr<pluginsdk::ToolPluginBase> base, std::shared_ptr<desktopBackend> backend,
                      std::shared_ptr<accessibilityBackend> accessibility = nullptr);

  // Stores the configuration on the base, then builds a new session from it.
  // On failure the previous session (or none) and configuration stay and the error is returned.
  support::Status OnLoad(const support::Context& ctx, const support::Json::Object& config) override;
  // OnLoad, returning what puts the session and configuration before it back (no session after
  // an unload), unless another load has replaced them since. The SDK calls it when the host
  // does not accept the load's registration.
  support::Result<std::function<void()>> LoadRevertibly(const support::Context& ctx,
                                                        const support::Json::Object& config) override;
  // Drops the session; later tool calls fail with "talvane session is not loaded". Then releases
  // every key and button the session left pressed (see releaseHeldInput); unloading succeeds even
  // when the desktop can no longer be reached for that.
  support::Status OnUnload(const support::Context& ctx) override;

  // Releases every key and button the backend holds pressed. Takes the action lock first, so it
  // never interleaves with a running desktop operation (also one on a session already replaced or
  // dropped), but waits for it at most kReleaseLockWait: a call stuck on the desktop must not keep
  // a modifier held, so the release then goes ahead without it. For the end of input and for
  // SIGTERM/SIGINT; thread-safe.
  support::Status releaseHeldInput(const support::Context& ctx);
  static constexpr std::chrono::milliseconds kReleaseLockWait{1000};

  // The current session, or "talvane session is not loaded".
  support::Result<std::shared_ptr<computerSession>> currentSession() const;

  // The frame of every tool call: take the current session, hold its action
  // lock, refuse kWrite calls in a read-only session (after the lock, so a
  // refused call still waits its turn), run `action`, and shape its value with
  // structuredResult while the lock is still held. An error of any step is
  // returned as the error, with no result. `name` is the operation name of
  // the read-only refusal.
  pluginsdk::ExecuteResult withSession(const support::Context& ctx, Access access, std::string_view name,
                                       const SessionAction& action);

  // The tool handlers in registration order; each (ctx, args) -> ExecuteResult.
  pluginsdk::ExecuteResult status(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult permissions(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult screenInfo(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult screenshot(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult pixelColor(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult mousePosition(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult mouseMove(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult mouseClick(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult mouseButton(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult mouseDrag(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult mouseScroll(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult typeText(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult keyPress(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult keyToggle(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult clipboard(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult listWindows(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult activeWindow(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult windowAction(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult listProcesses(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult launchApplication(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult terminateProcess(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult wait(const support::Context& ctx, const support::Json::Object& args);
  // The element tools over the accessibility tree.
  pluginsdk::ExecuteResult findElements(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult elementTree(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult elementAction(const support::Context& ctx, const support::Json::Object& args);
  // The tools that wait on the desktop, after the 22.
  pluginsdk::ExecuteResult waitForChange(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult waitForWindow(const support::Context& ctx, const support::Json::Object& args);
  pluginsdk::ExecuteResult waitForElement(const support::Context& ctx, const support::Json::Object& args);

  // What a waiting tool does once the action lock is released: waits, and returns the tool's value.
  using SessionWait = std::function<support::Result<support::Json>()>;
  // The frame of the tools that wait on the desktop (read-only, so allowed in a read-only
  // session): take the current session and its action lock, run `start` (argument checks and
  // the start of the watch, which must see every change from then on), release the lock, then
  // run the wait it returns and shape its value with structuredResult. A wait of minutes holds
  // no lock: other tools act meanwhile (a click that the wait is to see, a screenshot), and
  // the watch uses an X connection of its own from the one waiting thread.
  pluginsdk::ExecuteResult withSessionThenWait(const support::Context& ctx,
                                               const std::function<support::Result<SessionWait>(computerSession&)>& start);

 private:
  friend std::shared_ptr<computerApplication> newComputerApplicationWithBackends(
      std::shared_ptr<desktopBackend>, std::shared_ptr<accessibilityBackend>);

  // Adds the tools to the base in registration order; aborts on failure
  // (the definitions are fixed, so a failure is a programming error).
  void registerTools();

  const std::shared_ptr<desktopBackend> backend_;  // shared by every session
  const std::shared_ptr<accessibilityBackend> accessibility_;  // null when the build has none
  // The action lock of every session this application builds: one for the process, so desktop
  // actions stay one at a time across loads and updates, and the backend's state with them.
  const std::shared_ptr<std::mutex> actionMu_ = std::make_shared<std::mutex>();
  mutable std::shared_mutex mu_;                   // guards session_ only; never held with actionMu_
  std::shared_ptr<computerSession> session_;       // none before the first load and after unload
};

// A new application with plugin ID "talvane", all its tools registered, no
// session and no host SDK bound yet.
std::shared_ptr<computerApplication> newComputerApplicationWithBackend(std::shared_ptr<desktopBackend> backend);
// The same with the accessibility tree behind the element tools.
std::shared_ptr<computerApplication> newComputerApplicationWithBackends(std::shared_ptr<desktopBackend> backend,
                                                                       std::shared_ptr<accessibilityBackend> accessibility);

// Moves the pointer to `target`, at once when durationMs <= 0, else in
// clamp(durationMs/10, 2, 240) straight-line steps with cancellable pauses between them.
support::Status movePointer(const support::Context& ctx, desktopBackend& backend, point target, int64_t durationMs);

// Trimmed, lower-cased, aliased (ctrl->control, meta/super/win/windows->cmd,
// option->alt) modifier names; empty ones dropped, first occurrences kept in order.
std::vector<std::string> normalizeModifiers(const std::vector<std::string>& names);

}  // namespace talvane::app
