// The application object: load and unload, the current session, and the frame every tool call runs in.
#include "talvane/app/computer_application.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "pluginsdk/tool_plugin_base.h"
#include "talvane/app/structured_result.h"

namespace talvane::app {

computerApplication::computerApplication(std::shared_ptr<pluginsdk::ToolPluginBase> base,
                                         std::shared_ptr<desktopBackend> backend,
                                         std::shared_ptr<accessibilityBackend> accessibility)
    : Application(std::move(base)), backend_(std::move(backend)), accessibility_(std::move(accessibility)) {}

support::Status computerApplication::OnLoad(const support::Context& ctx, const support::Json::Object& config) {
  auto loaded = LoadRevertibly(ctx, config);
  if (!loaded) return loaded.error();
  return {};
}

support::Result<std::function<void()>> computerApplication::LoadRevertibly(const support::Context& ctx,
                                                                           const support::Json::Object& config) {
  support::Json::Object previousConfig = Base().Config();
  SetConfig(config);
  // Built outside mu_: it creates directories.
  auto session = newComputerSession(backend_, actionMu_, config);
  if (!session) {
    // A load that fails changes nothing: the session and the configuration before it stay.
    SetConfig(previousConfig);
    return session.error();
  }
  {
    // Under the action lock like every desktop operation; a call that holds it (a configuration
    // update while one runs) has prepared the same things for itself, so this load skips it.
    std::unique_lock action(*actionMu_, std::try_to_lock);
    if (action.owns_lock()) backend_->Prepare(ctx, (*session)->maxScreenshotPixels);
  }
  std::shared_ptr<computerSession> installed = std::move(*session);
  std::shared_ptr<computerSession> previous;
  {
    std::unique_lock lock(mu_);
    previous = std::exchange(session_, installed);
  }
  // The SDK calls this while the application is alive (it holds it for its whole life).
  return std::function<void()>([this, installed, previous = std::move(previous),
                                previousConfig = std::move(previousConfig)] {
    {
      std::unique_lock lock(mu_);
      if (session_ != installed) return;  // a later load or an unload came since: it stays
      session_ = previous;
    }
    SetConfig(previousConfig);
  });
}

namespace {

// Releases the backend's held input under the action lock when it comes free within
// computerApplication::kReleaseLockWait.
support::Status releaseUnderActionLock(desktopBackend& backend, std::mutex& actionMu, const support::Context& ctx) {
  std::unique_lock<std::mutex> lock(actionMu, std::defer_lock);
  // Bounded on its own clock: the caller's context may already have ended at shutdown.
  auto [wait, cancel] = support::WithTimeout(support::Context::Background(), computerApplication::kReleaseLockWait);
  while (!lock.try_lock()) {
    if (support::SleepFor(wait, std::chrono::milliseconds(5))) break;
  }
  cancel();
  return backend.ReleaseHeldInput(ctx);
}

}  // namespace

support::Status computerApplication::OnUnload(const support::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    session_ = nullptr;
  }
  // Outside mu_, which is never held with the action lock. A desktop that cannot be reached any
  // more holds nothing of ours, so its error does not fail the unload.
  (void)releaseUnderActionLock(*backend_, *actionMu_, ctx);
  return {};
}

support::Status computerApplication::releaseHeldInput(const support::Context& ctx) {
  return releaseUnderActionLock(*backend_, *actionMu_, ctx);
}

support::Result<std::shared_ptr<computerSession>> computerApplication::currentSession() const {
  std::shared_lock lock(mu_);
  if (!session_) return support::Error::New("talvane session is not loaded");
  return session_;
}

pluginsdk::ExecuteResult computerApplication::withSession(const support::Context&, Access access,
                                                          std::string_view name, const SessionAction& action) {
  auto current = currentSession();  // mu_ is released again before actionMu is taken
  if (!current) return {std::nullopt, current.error()};
  computerSession& session = **current;

  // Waiting here ignores cancellation on purpose: a cancelled call waits its
  // turn and then stops at its first backend operation or pause.
  std::lock_guard lock(*session.actionMu);
  if (access == Access::kWrite) {
    if (auto err = session.requireWritable(name)) return {std::nullopt, err};
  }
  auto value = action(session);
  if (!value) return {std::nullopt, value.error()};
  // Built under the lock, so the value never outlives the state it describes.
  return {structuredResult(*value), std::nullopt};
}

pluginsdk::ExecuteResult computerApplication::withSessionThenWait(
    const support::Context&, const std::function<support::Result<SessionWait>(computerSession&)>& start) {
  auto current = currentSession();
  if (!current) return {std::nullopt, current.error()};
  // The session is kept alive by `current` for the whole wait, as for any call.
  support::Result<SessionWait> wait = [&] {
    std::lock_guard lock(*(*current)->actionMu);
    return start(**current);
  }();
  if (!wait) return {std::nullopt, wait.error()};
  auto value = (*wait)();
  if (!value) return {std::nullopt, value.error()};
  return {structuredResult(*value), std::nullopt};
}

std::shared_ptr<computerApplication> newComputerApplicationWithBackend(std::shared_ptr<desktopBackend> backend) {
  return newComputerApplicationWithBackends(std::move(backend), nullptr);
}

std::shared_ptr<computerApplication> newComputerApplicationWithBackends(std::shared_ptr<desktopBackend> backend,
                                                                       std::shared_ptr<accessibilityBackend> accessibility) {
  auto app = std::make_shared<computerApplication>(pluginsdk::NewToolPlugin("talvane", {}), std::move(backend),
                                                   std::move(accessibility));
  app->registerTools();
  return app;
}

}  // namespace talvane::app
