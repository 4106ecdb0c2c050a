// The command-line flags that every front end takes to start and configure the plugin.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace talvane::host {

enum class XvfbMode {
  kOff,   // the desktop named by DISPLAY
  kOn,    // always a private headless desktop
  kAuto,  // a private desktop only when DISPLAY is not set
};

struct PluginFlags {
  std::optional<std::string> plugin;  // --plugin PATH
  // The configuration of lifecycle.load: --config, then the single-key flags over it.
  support::Json::Object config;
  XvfbMode xvfb = XvfbMode::kOff;
  int xvfbWidth = 1280;
  int xvfbHeight = 800;
  std::chrono::milliseconds timeout = std::chrono::seconds(120);  // --timeout, per tool call
  bool trace = false;                                             // --trace: every frame on standard error

  // Whether to start a private desktop, given whether DISPLAY is set.
  bool WantsPrivateDesktop(bool displaySet) const {
    return xvfb == XvfbMode::kOn || (xvfb == XvfbMode::kAuto && !displaySet);
  }
};

// Reads the shared flags out of a command line whose other words the front end reads itself.
// A value is taken as "--name value" or "--name=value". The single-key configuration flags
// (--read-only, --output-dir, ...) apply over --config whatever their order on the line.
class PluginFlagReader {
 public:
  // When args[i] is a shared flag: reads it (and its value), leaves i on the last word read and
  // returns true. Returns false for any other word, and a usage error for a bad value, such as
  // "--max-type-chars needs a positive integer, got \"x\"".
  support::Result<bool> Read(const std::vector<std::string>& args, size_t& i);

  // Writes what was read into `flags`, the configuration complete.
  void Finish(PluginFlags& flags) const;

 private:
  PluginFlags flags_;
  support::Json::Object flagConfig_;
  std::optional<support::Json::Object> configJson_;
};

// The plugin program to start: `plugin` (--plugin) looked up in PATH, else $TALVANE_PLUGIN looked
// up the same way, else "talvane" beside `self` (the running program's own path), else
// `buildTreePlugin` (the build tree's, when the front end was built with one). Errors: the lookup's,
// or "cannot find the talvane plugin (looked for <beside>); give its path with --plugin PATH".
support::Result<std::string> FindPlugin(const std::optional<std::string>& plugin, const std::string& self,
                                        const char* buildTreePlugin);

// The value of the option at args[i]: after its "=", else the next word (i then moves onto it).
support::Result<std::string> OptionValue(const std::vector<std::string>& args, size_t& i);

// The largest --timeout, in seconds (about 31 years). A call's deadline is its start plus the
// limit on a clock that counts nanoseconds in 63 bits (about 292 years): any limit up to this one
// gives a deadline the clock can hold, where a larger one would wrap round into the past and
// fail every call at once.
inline constexpr int64_t kMaxTimeoutSeconds = 1'000'000'000;
// The largest value of an integer configuration flag: the plugin reads JSON numbers as doubles,
// which hold every whole number up to 2^53 exactly.
inline constexpr int64_t kMaxConfigInteger = int64_t{1} << 53;

// A whole number from 1 to `most`, or a usage error naming `option` ("--timeout is too large
// (at most 1000000000), got ...", "--timeout needs a positive integer, got ...").
support::Result<int64_t> PositiveInteger(const std::string& option, const std::string& text,
                                         int64_t most = INT64_MAX);

}  // namespace talvane::host
