// talvane-call's command line: options, configuration flags and the calls, with the usage text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/json.h"
#include "talvane_call/call_arguments.h"

namespace talvane::call {

enum class XvfbMode {
  kOff,   // run on the desktop named by DISPLAY
  kOn,    // always on a private headless desktop
  kAuto,  // on a private desktop only when DISPLAY is not set
};

struct Options {
  std::optional<std::string> plugin;  // --plugin PATH
  // The configuration of lifecycle.load: --config, then the single-key flags over it.
  support::Json::Object config;
  bool help = false;         // --help with no tool: the usage text
  bool toolHelp = false;     // TOOL --help: that tool's usage (calls[0])
  bool list = false;         // --list
  bool trace = false;        // --trace
  bool interactive = false;  // -i
  bool json = false;         // --json
  XvfbMode xvfb = XvfbMode::kOff;
  int xvfbWidth = 1280;
  int xvfbHeight = 800;
  std::chrono::milliseconds timeout = std::chrono::seconds(120);  // --timeout, per call
  std::vector<CallSpec> calls;
};

// Reads the arguments after the program name. Options may stand anywhere; the first other
// word names a tool, the words after it are its arguments up to "--then", which starts the next
// call. Errors are usage errors (exit status 2), for example "unknown option --foo" or
// "--max-type-chars needs a positive integer".
support::Result<Options> ParseCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string UsageText();

}  // namespace talvane::call
