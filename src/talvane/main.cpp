// Process entry: serves the desktop application on standard input and output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "applicationsdk/application.h"
#include "support/context.h"
#include "support/sigpipe_guard.h"
#include "talvane/app/computer_application.h"
#include "talvane/linux/termination_signals.h"
#include "talvane/platform/atspi_backend.h"
#include "talvane/platform/robot_backend.h"

int main() {
  // A host that goes away must not kill the process on the next write; the write fails instead.
  talvane::support::IgnoreSigpipe();

  int status = 0;
  auto app = talvane::app::newComputerApplicationWithBackends(talvane::platform::NewRobotBackend(),
                                                             talvane::platform::NewAtspiBackend());
  // SIGTERM and SIGINT end the process with status 0 after letting go of every key and button
  // it holds pressed, so a stopped agent leaves no modifier held on the desktop.
  if (auto err = talvane::linuxos::watchTerminationSignals([app](int) {
        (void)app->releaseHeldInput(talvane::support::Context::Background());
        std::_Exit(0);
      })) {
    const std::string line = "talvane application: " + err->Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (auto err = talvane::applicationsdk::ServeStdioWithCapabilities(talvane::support::Context::Background(), app, {})) {
    const std::string line = "talvane application: " + err->Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    status = 1;
  }
  // The end of input unloads the session, which releases what it held; this also covers an end
  // that came before any load or past a failed unload.
  (void)app->releaseHeldInput(talvane::support::Context::Background());
  // Serving ends even when work it cancelled keeps running (a desktop call
  // that does not return, a reply the host no longer reads); those threads are
  // abandoned. Static destructors must not run under them, so the process then
  // ends without running them.
  if (talvane::pluginsdk::AbandonedTaskThreads() > 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
