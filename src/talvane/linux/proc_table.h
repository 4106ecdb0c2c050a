// The process-information facility: process IDs, names and executable paths read from the proc file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace talvane::linuxos {

// The proc file system to read: the directory named by HOST_PROC, else /proc. Read afresh at
// each call.
std::string procRoot();

// The IDs of every process the proc file system shows, ascending. Fails with
// "read process list: open <dir>: <system error>" when the directory cannot be read.
support::Result<std::vector<int64_t>> processIDs();

// The process's name: its short kernel name (comm); when that is empty or 15 bytes or longer,
// the Name of its status record; a status name longer than 14 bytes gives way to the base name
// of the command line's first word when that base name begins with it. Empty when unreadable.
std::string processName(int64_t pid);

// The target of the process's exe link; empty when it cannot be read.
std::string executablePath(int64_t pid);

// The system's text for an errno value, first letter lower-cased ("no such process").
std::string systemErrorText(int errnum);

}  // namespace talvane::linuxos
