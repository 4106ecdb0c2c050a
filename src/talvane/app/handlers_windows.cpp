// The window, process, launch and wait tools: list_windows, active_window, window_action, list_processes, launch_application, terminate_process, wait.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "talvane/app/arguments.h"
#include "talvane/app/backend.h"
#include "talvane/app/computer_application.h"
#include "talvane/app/computer_session.h"
#include "talvane/app/wait_context.h"

namespace talvane::app {

// Lists windows matching an optional query as {count, windows}; a backend error ends the call with
// that error and no partial list.
pluginsdk::ExecuteResult computerApplication::listWindows(const support::Context& ctx,
                                                          const support::Json::Object& args) {
  return withSession(ctx, Access::kRead, "list_windows", [&](computerSession& s) -> support::Result<support::Json> {
    const std::string query = stringValue(args, "query", "");
    // The limit defaults to 50 and is forced into 1..200 before it reaches the backend: 0 or a
    // negative value becomes 1, and 1000 becomes 200.
    const int64_t limit = std::clamp<int64_t>(intValue(args, "limit", 50), 1, 200);
    auto windows = s.backend->Windows(ctx, query, limit);
    if (!windows) return windows.error();
    support::Json::Object out;
    // count is the size of the list the backend returned, not the requested limit.
    out["count"] = static_cast<int64_t>(windows->size());
    out["windows"] = support::ToJson(*windows);
    return support::Json(std::move(out));
  });
}

// Needs only read access and ignores its arguments; the result is the backend's window turned
// straight into JSON, without the count wrapper the list tools add.
pluginsdk::ExecuteResult computerApplication::activeWindow(const support::Context& ctx,
                                                           const support::Json::Object&) {
  return withSession(ctx, Access::kRead, "active_window", [&](computerSession& s) -> support::Result<support::Json> {
    auto window = s.backend->ActiveWindow(ctx);
    if (!window) return window.error();
    return support::ToJson(*window);
  });
}

pluginsdk::ExecuteResult computerApplication::windowAction(const support::Context& ctx,
                                                           const support::Json::Object& args) {
  // Write access is required here, as for launch and terminate; read sessions reach only the list,
  // active-window and wait tools.
  return withSession(ctx, Access::kWrite, "window_action", [&](computerSession& s) -> support::Result<support::Json> {
    const int64_t pid = intValue(args, "pid", 0);
    // A missing pid reads as 0 and is refused here, before the action name is looked at.
    if (pid <= 0) return support::Error::New("pid must be positive");
    // Unknown actions are refused by the backend, which names them.
    const std::string action = lowerASCII(stringValue(args, "action", ""));
    // The action was lower-cased first, so "Minimize" reaches the backend as "minimize", and the
    // reply echoes that lowered form with the pid.
    if (auto err = s.backend->WindowAction(ctx, pid, action)) return *err;
    support::Json::Object out;
    out["pid"] = pid;
    out["action"] = action;
    return support::Json(std::move(out));
  });
}

pluginsdk::ExecuteResult computerApplication::listProcesses(const support::Context& ctx,
                                                            const support::Json::Object& args) {
  return withSession(ctx, Access::kRead, "list_processes", [&](computerSession& s) -> support::Result<support::Json> {
    const std::string query = stringValue(args, "query", "");
    // Same clamping as list_windows over a wider range: default 100, held within 1..500.
    const int64_t limit = std::clamp<int64_t>(intValue(args, "limit", 100), 1, 500);
    // include_path defaults to false and is handed to the backend unchanged.
    const bool includePath = boolValue(args, "include_path", false);
    auto processes = s.backend->Processes(ctx, query, limit, includePath);
    if (!processes) return processes.error();
    support::Json::Object out;
    out["count"] = static_cast<int64_t>(processes->size());
    out["processes"] = support::ToJson(*processes);
    return support::Json(std::move(out));
  });
}

// Builds a launchRequest from the arguments and returns the backend's launch record as JSON; an
// empty or missing target fails before anything is started.
pluginsdk::ExecuteResult computerApplication::launchApplication(const support::Context& ctx,
                                                                const support::Json::Object& args) {
  return withSession(ctx, Access::kWrite, "launch_application",
                     [&](computerSession& s) -> support::Result<support::Json> {
                       launchRequest request;
                       request.Target = stringValue(args, "target", "");
                       if (request.Target.empty()) return support::Error::New("target is required");
                       // A failure from stringSliceValue aborts the call before the backend sees
                       // the request.
                       auto arguments = stringSliceValue(args, "arguments");
                       if (!arguments) return arguments.error();
                       request.Arguments = std::move(*arguments);
                       // An empty working_directory and a false use_system_opener are the
                       // defaults; the backend decides what each means.
                       request.WorkingDir = stringValue(args, "working_directory", "");
                       request.UseOpener = boolValue(args, "use_system_opener", false);
                       auto launched = s.backend->Launch(ctx, request);
                       if (!launched) return launched.error();
                       return support::ToJson(*launched);
                     });
}

// Besides write access, a termination must pass the session switch and the PID checks below; the
// backend is reached only after all of them.
pluginsdk::ExecuteResult computerApplication::terminateProcess(const support::Context& ctx,
                                                               const support::Json::Object& args) {
  return withSession(ctx, Access::kWrite, "terminate_process",
                     [&](computerSession& s) -> support::Result<support::Json> {
                       // The switch is checked before the PID so a disabled instance says so whatever it was asked.
                       if (!s.allowProcessTermination) {
                         return support::Error::New(
                             "process termination is disabled; reopen with config.allow_process_termination=true");
                       }
                       // A missing pid becomes 0, which the range check below refuses.
                       const int64_t pid = intValue(args, "pid", 0);
                       // Killing our own process would end the plugin mid-call; kill(0) and negative
                       // IDs would signal whole process groups. An ID beyond what pid_t holds would
                       // be cut down to one of those (4294967295 to -1: every process of the user).
                       if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() ||
                           pid == static_cast<int64_t>(::getpid())) {
                         return support::Error::New("refusing invalid or self PID " + std::to_string(pid));
                       }
                       // The parent is the host that drives this plugin: killing it ends the session
                       // the call came from (and through it the agent's own run).
                       if (pid == static_cast<int64_t>(::getppid())) {
                         return support::Error::New("refusing host PID " + std::to_string(pid) +
                                                    ": it is the parent process of this plugin");
                       }
                       // The reply echoing the pid with terminated true is built only when the
                       // backend reports no error.
                       if (auto err = s.backend->TerminateProcess(ctx, pid)) return *err;
                       support::Json::Object out;
                       out["pid"] = pid;
                       out["terminated"] = true;
                       return support::Json(std::move(out));
                     });
}

// Pauses for the requested time through waitContext and reports it; any error waitContext returns
// becomes the call's error.
pluginsdk::ExecuteResult computerApplication::wait(const support::Context& ctx, const support::Json::Object& args) {
  return withSession(ctx, Access::kRead, "wait", [&](computerSession&) -> support::Result<support::Json> {
    // The delay is held within 0..60000 ms: a negative value waits 0 and 90000 waits 60000; a
    // missing value is 0.
    const int64_t milliseconds = std::clamp<int64_t>(intValue(args, "milliseconds", 0), 0, 60000);
    if (auto err = waitContext(ctx, std::chrono::milliseconds(milliseconds))) return *err;
    support::Json::Object out;
    // waited_ms is the clamped request, not a measured duration.
    out["waited_ms"] = milliseconds;
    return support::Json(std::move(out));
  });
}

}  // namespace talvane::app
