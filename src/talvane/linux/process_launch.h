// Starting programs without a shell, the system opener's command line, and the kill signal.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "talvane/app/backend.h"

namespace talvane::linuxos {

// The command line that opens `target` through the system opener: "xdg-open" and the target.
// Fails with "arguments are not supported with xdg-open; launch the executable directly" when
// any arguments are given.
support::Result<std::pair<std::string, std::vector<std::string>>> systemOpenCommand(
    const std::string& target, const std::vector<std::string>& arguments);

// Starts `command` with `arguments` and returns its PID without waiting for it. No shell is
// involved: a command without a slash is looked up in the absolute directories of PATH. A
// non-empty `workingDir` becomes the program's working directory (a relative command with a
// slash is found from there). Standard input, output and error are /dev/null, no other
// descriptor of this process is passed on, signal dispositions and mask start at their
// defaults, and the environment, session and process group are this process's. A thread of
// its own waits for the program to end, so it never lingers as a zombie.
// Errors: `exec: "<command>": executable file not found in $PATH`, "chdir <dir>: <system
// error>", "start <command>: <system error>".
support::Result<int64_t> startDetached(const std::string& command, const std::vector<std::string>& arguments,
                                       const std::string& workingDir);

// Launch without the context check: expands the target (and the working directory) with
// expandHome, builds the command (the system opener when asked), starts it detached and
// describes what was started; Target is the request's target as written.
support::Result<app::launchResult> launchProgram(const app::launchRequest& request);

// The largest process ID the system's PID type holds.
int64_t maxProcessID();

// Sends SIGKILL to `pid`. Refuses, with "refusing invalid or self PID <pid>", an ID outside
// 1..maxProcessID() or this process's own: converted to the system's type such a value could
// name every process of the user, this process group, or this process. A failing signal
// returns the system's text ("no such process", "operation not permitted").
support::Status killProcess(int64_t pid);

}  // namespace talvane::linuxos
