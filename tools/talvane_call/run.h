// One run of talvane-call: the private desktop if asked for, the plugin as host, the calls, and an orderly end.
#pragma once

#include <string>

#include "support/context.h"
#include "talvane_call/command_line.h"

namespace talvane::call {

// Exit statuses of talvane-call.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a call failed, or the plugin or the desktop did
inline constexpr int kExitUsage = 2;   // unknown option, tool or parameter, bad value

struct RunEnvironment {
  // Cancelled by SIGINT/SIGTERM/SIGHUP: the current call is cancelled and everything stops.
  support::Context ctx = support::Context::Background();
  // Readable when the run is cancelled (interrupts waiting for a line of -i); -1 for none.
  int wakeFd = -1;
  // The path of this program, to find the plugin beside it.
  std::string self;
};

// Runs the options' calls (or --list, TOOL --help, -i) and returns the exit status. Prints
// results on standard output and one line per failure on standard error. Whatever happens,
// the plugin is unloaded and closed and the private desktop stopped before it returns.
int Run(const Options& options, const RunEnvironment& env);

}  // namespace talvane::call
