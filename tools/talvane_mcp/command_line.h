// talvane-mcp's command line: the plugin's configuration flags, the private desktop, limits, and the usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/plugin_flags.h"
#include "support/error.h"
#include "support/json.h"
#include "talvane_mcp/coordinate_scale.h"
#include "talvane_mcp/http_access.h"
#include "talvane_mcp/tool_schema.h"

namespace talvane::mcp {

using host::XvfbMode;

// The shared plugin flags (--plugin, --xvfb, --config, --read-only, --timeout, ...) and the bridge's own.
struct Options : host::PluginFlags {
  int64_t maxImageBytes = 3 * 1024 * 1024;                       // --max-image-bytes
  bool lenient = false;                                          // --lenient
  Descriptions descriptions = Descriptions::kEnglish;            // --descriptions english|plugin
  ScaleTarget scaleTarget;                                       // --scale-to WxH, --max-edge N
  bool saveScaled = false;                                       // --save-scaled
  std::optional<ListenAddress> http;                             // --http [ADDR:]PORT
  std::string tokenFile;                                         // --token-file PATH
  std::vector<std::string> allowedOrigins;                       // --allow-origin ORIGIN...
  bool allowRemote = false;                                      // --allow-remote
  bool noToken = false;                                          // --no-token
  bool help = false;     // --help
  bool version = false;  // --version
};

// Reads the arguments after the program name. Errors are usage errors (exit status 2), such as
// "unknown option --foo" or "--max-type-chars needs a positive integer, got \"x\"".
support::Result<Options> ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace talvane::mcp
