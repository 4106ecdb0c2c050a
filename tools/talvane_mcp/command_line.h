// talvane-mcp's command line: the plugin's configuration flags, the private desktop, limits, and the usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace talvane::mcp {

enum class XvfbMode {
  kOff,   // the desktop named by DISPLAY
  kOn,    // always a private headless desktop
  kAuto,  // a private desktop only when DISPLAY is not set
};

struct Options {
  std::optional<std::string> plugin;  // --plugin PATH
  // The configuration of lifecycle.load: --config, then the single-key flags over it.
  support::Json::Object config;
  XvfbMode xvfb = XvfbMode::kOff;
  int xvfbWidth = 1280;
  int xvfbHeight = 800;
  std::chrono::milliseconds timeout = std::chrono::seconds(120);  // --timeout, per tool call
  int64_t maxImageBytes = 3 * 1024 * 1024;                       // --max-image-bytes
  bool trace = false;    // --trace: plugin frames on standard error
  bool help = false;     // --help
  bool version = false;  // --version
};

// Reads the arguments after the program name. Errors are usage errors (exit status 2), such as
// "unknown option --foo" or "--max-type-chars needs a positive integer, got \"x\"".
support::Result<Options> ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace talvane::mcp
