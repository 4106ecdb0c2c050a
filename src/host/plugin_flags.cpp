// Reads the plugin's start and configuration flags shared by talvane-call and talvane-mcp.
#include "host/plugin_flags.h"

#include <cerrno>
#include <cstdlib>

#include "host/child_process.h"
#include "support/subprocess.h"

namespace talvane::host {
namespace {

using support::Error;
using support::Json;

// Splits at the first 'x'. Example: "1280x800" gives 1280 and 800, while "1280" (no 'x'), "0x800"
// (not positive) and "20000x800" (over 16384) all fail with the same text naming the whole value.
support::Status readSize(const std::string& text, PluginFlags& flags) {
  const size_t x = text.find('x');
  auto bad = Error::New("--xvfb-size needs WIDTHxHEIGHT (for example 1280x800), got " + support::QuoteText(text));
  if (x == std::string::npos) return bad;
  auto width = PositiveInteger("--xvfb-size", text.substr(0, x));
  auto height = PositiveInteger("--xvfb-size", text.substr(x + 1));
  if (!width || !height || *width > 16384 || *height > 16384) return bad;
  flags.xvfbWidth = static_cast<int>(*width);
  flags.xvfbHeight = static_cast<int>(*height);
  return {};
}

// "on"/"yes" and "off"/"no" are synonyms; matching is case-sensitive, so "On" is refused.
support::Status readXvfbMode(const std::string& mode, PluginFlags& flags) {
  if (mode == "auto") {
    flags.xvfb = XvfbMode::kAuto;
  } else if (mode == "on" || mode == "yes") {
    flags.xvfb = XvfbMode::kOn;
  } else if (mode == "off" || mode == "no") {
    flags.xvfb = XvfbMode::kOff;
  } else {
    return Error::New("--xvfb takes auto, on or off, got " + support::QuoteText(mode));
  }
  return {};
}

}  // namespace

support::Result<int64_t> PositiveInteger(const std::string& option, const std::string& text, int64_t most) {
  // errno is cleared first because strtoll sets it only on failure, and ERANGE is how an overflow
  // shows.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be consumed: "12abc" stops at 'a' and an empty text converts nothing, so
  // both count as not a number.
  const bool digits = !text.empty() && end != nullptr && *end == '\0';
  // Too large is told apart from not positive: an overflow clamps value to LLONG_MAX with ERANGE,
  // so "99999999999999999999" reports too large, while "0" or "-5" fall through to the next check.
  if (digits && value > 0 && (errno == ERANGE || value > most)) {
    return Error::New(option + " is too large (at most " + std::to_string(most) + "), got " + support::QuoteText(text));
  }
  if (!digits || errno != 0 || value < 1) {
    return Error::New(option + " needs a positive integer, got " + support::QuoteText(text));
  }
  return static_cast<int64_t>(value);
}

support::Result<std::string> OptionValue(const std::vector<std::string>& args, size_t& i) {
  const std::string& arg = args[i];
  // The value follows the first '='; "--timeout=" yields an empty string rather than taking the
  // next word.
  if (const size_t eq = arg.find('='); eq != std::string::npos) return arg.substr(eq + 1);
  if (i + 1 < args.size()) return args[++i];
  return Error::New(arg + " needs a value");
}

support::Result<bool> PluginFlagReader::Read(const std::vector<std::string>& args, size_t& i) {
  const std::string& arg = args[i];
  const size_t eq = arg.find('=');
  const std::string name = arg.substr(0, eq);

  // The four value-less flags are recognised only without '='; a word such as "--read-only=1" is
  // not among the value flags either, so Read returns false for it.
  if (eq == std::string::npos) {
    if (name == "--read-only") {
      flagConfig_["read_only"] = Json(true);
      return true;
    }
    if (name == "--allow-process-termination") {
      flagConfig_["allow_process_termination"] = Json(true);
      return true;
    }
    if (name == "--trace") {
      flags_.trace = true;
      return true;
    }
    // Bare --xvfb means on; a following word "auto" is not taken as its value, only "--xvfb=auto"
    // is.
    if (name == "--xvfb") {
      flags_.xvfb = XvfbMode::kOn;
      return true;
    }
  } else if (name == "--xvfb") {
    if (auto err = readXvfbMode(arg.substr(eq + 1), flags_)) return *err;
    return true;
  }

  static const char* const kWithValue[] = {"--plugin",    "--output-dir", "--max-type-chars", "--max-screenshot-pixels",
                                           "--config",    "--xvfb-size",  "--timeout"};
  bool takesValue = false;
  // Every listed option goes through the one OptionValue call below, which moves i onto the value
  // when it is a separate word, before the branches interpret it.
  for (const char* option : kWithValue) takesValue = takesValue || name == option;
  if (!takesValue) return false;

  auto taken = OptionValue(args, i);
  if (!taken) return taken.error();
  const std::string& value = *taken;
  if (name == "--plugin") {
    if (value.empty()) return Error::New("--plugin needs a path");
    flags_.plugin = value;
  } else if (name == "--output-dir") {
    flagConfig_["output_dir"] = Json(value);
  } else if (name == "--max-type-chars" || name == "--max-screenshot-pixels") {
    auto n = PositiveInteger(name, value, kMaxConfigInteger);
    if (!n) return n.error();
    flagConfig_[name == "--max-type-chars" ? "max_type_chars" : "max_screenshot_pixels"] = Json(*n);
  } else if (name == "--config") {
    auto parsed = support::ParseJson(value);
    if (!parsed) return Error::New("--config: " + parsed.error().Message());
    if (!parsed->IsObject()) return Error::New("--config needs a JSON object");
    // A later --config replaces an earlier one whole rather than merging with it.
    configJson_ = parsed->ToObject();
  } else if (name == "--xvfb-size") {
    if (auto err = readSize(value, flags_)) return *err;
  } else {  // --timeout
    auto n = PositiveInteger(name, value, kMaxTimeoutSeconds);
    if (!n) return n.error();
    flags_.timeout = std::chrono::seconds(*n);
  }
  return true;
}

void PluginFlagReader::Finish(PluginFlags& flags) const {
  // The single-key flags are applied last, over --config. Example: --read-only --config
  // '{"read_only":false,"x":1}' finishes with read_only true and x 1.
  const support::Json::Object config = configJson_.value_or(support::Json::Object{});
  flags = flags_;
  flags.config = config;
  for (const auto& [key, value] : flagConfig_) flags.config[key] = value;
}

support::Result<std::string> FindPlugin(const std::optional<std::string>& plugin, const std::string& self,
                                        const char* buildTreePlugin) {
  const char* path = std::getenv("PATH");
  // An explicit --plugin wins even when $TALVANE_PLUGIN is set; an unset PATH is passed on as an
  // empty one.
  if (plugin) return FindExecutable(*plugin, path != nullptr ? path : "");
  if (const char* named = std::getenv("TALVANE_PLUGIN"); named != nullptr && *named != '\0') {
    return FindExecutable(named, path != nullptr ? path : "");
  }
  const size_t slash = self.find_last_of('/');
  // Example: self "/opt/t/bin/talvane-call" gives "/opt/t/bin/talvane"; a bare "talvane-call" with
  // no slash gives "./talvane".
  const std::string beside = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/talvane";
  // An empty self skips this check, though the error below still names "./talvane".
  if (!self.empty() && support::IsExecutableFile(beside)) return beside;
  if (buildTreePlugin != nullptr && support::IsExecutableFile(buildTreePlugin)) return std::string(buildTreePlugin);
  return support::Error::New("cannot find the talvane plugin (looked for " + beside +
                             "); give its path with --plugin PATH");
}

}  // namespace talvane::host
