// talvane-call's command line: options, configuration flags and the calls, with the usage text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/plugin_flags.h"
#include "support/error.h"
#include "support/json.h"
#include "talvane_call/call_arguments.h"
#include "talvane_call/output_text.h"

namespace talvane::call {

using host::XvfbMode;

// The shared plugin flags (--plugin, --xvfb, --config, --read-only, --timeout, ...) and the calls.
struct Options : host::PluginFlags {
  bool help = false;         // --help with no tool: the usage text
  bool toolHelp = false;     // TOOL --help: that tool's usage (calls[0])
  bool list = false;         // --list
  bool interactive = false;  // -i
  bool json = false;         // --json
  bool version = false;      // --version
  Descriptions descriptions = Descriptions::kEnglish;  // --descriptions english|plugin
  std::vector<WrittenCall> calls;
};

// Reads the arguments after the program name. Options may stand anywhere; the first other
// word names a tool, the words after it are its arguments up to "--then", which starts the next
// call. Errors are usage errors (exit status 2), for example "unknown option --foo" or
// "--max-type-chars needs a positive integer".
support::Result<Options> ParseCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string UsageText();

}  // namespace talvane::call
