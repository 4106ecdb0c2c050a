// talvane-call: drives the talvane plugin from a shell, on the current desktop or a private headless one.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "host/version.h"
#include "support/sigpipe_guard.h"
#include "talvane_call/command_line.h"
#include "talvane_call/run.h"
#include "talvane_call/signals.h"

namespace {

std::string selfPath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvane::call;
  auto options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "talvane-call: %s\nTry 'talvane-call --help'.\n", options.error().Message().c_str());
    return kExitUsage;
  }
  if (options->version) {
    std::fputs(talvane::host::VersionText("talvane-call").c_str(), stdout);
    return kExitOk;
  }
  if (options->help) {
    std::fputs(UsageText().c_str(), stdout);
    return kExitOk;
  }
  // A reader that goes away (talvane-call --list | head) ends the output, not the process, so
  // the plugin and the desktop are still stopped in order.
  talvane::support::IgnoreSigpipe();
  SignalCancel signals;
  const int status = Run(*options, RunEnvironment{.ctx = signals.Context(), .wakeFd = signals.WakeFd(), .self = selfPath()});
  if (const int sig = signals.Caught(); sig != 0) return 128 + sig;
  return status;
}
