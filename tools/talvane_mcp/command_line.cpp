// Reads talvane-mcp's options: configuration flags as talvane-call has them, --xvfb, limits, and the usage text.
#include "talvane_mcp/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace talvane::mcp {
namespace {

using support::Error;
using support::Json;

support::Result<int64_t> integer(const std::string& option, const std::string& text, int64_t least,
                                 const char* what) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || value < least) {
    return Error::New(option + " needs " + what + ", got " + support::QuoteText(text));
  }
  return static_cast<int64_t>(value);
}

support::Result<int64_t> positive(const std::string& option, const std::string& text) {
  return integer(option, text, 1, "a positive integer");
}

// A byte count: digits with an optional K or M (binary multiples).
support::Result<int64_t> byteCount(const std::string& option, const std::string& text) {
  int64_t unit = 1;
  std::string digits = text;
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) unit = 1024;
  if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) unit = 1024 * 1024;
  if (unit != 1) digits.pop_back();
  auto n = integer(option, digits, 0, "a byte count such as 3145728, 512K or 3M");
  if (!n) return Error::New(option + " needs a byte count such as 3145728, 512K or 3M, got " + support::QuoteText(text));
  if (*n > (int64_t{1} << 40) / unit) return Error::New(option + " is too large: " + support::QuoteText(text));
  return *n * unit;
}

support::Status readSize(const std::string& text, Options& options) {
  const size_t x = text.find('x');
  auto bad = Error::New("--xvfb-size needs WIDTHxHEIGHT (for example 1280x800), got " + support::QuoteText(text));
  if (x == std::string::npos) return bad;
  auto width = positive("--xvfb-size", text.substr(0, x));
  auto height = positive("--xvfb-size", text.substr(x + 1));
  if (!width || !height || *width > 16384 || *height > 16384) return bad;
  options.xvfbWidth = static_cast<int>(*width);
  options.xvfbHeight = static_cast<int>(*height);
  return {};
}

}  // namespace

support::Result<Options> ParseCommandLine(const std::vector<std::string>& args) {
  Options options;
  Json::Object flagConfig;  // applied over --config, whatever the order on the line
  std::optional<Json::Object> configJson;

  const std::map<std::string, std::function<support::Status(const std::string&)>> withValue = {
      {"--plugin", [&](const std::string& v) -> support::Status {
         if (v.empty()) return Error::New("--plugin needs a path");
         options.plugin = v;
         return {};
       }},
      {"--output-dir", [&](const std::string& v) -> support::Status {
         flagConfig["output_dir"] = Json(v);
         return {};
       }},
      {"--max-type-chars", [&](const std::string& v) -> support::Status {
         auto n = positive("--max-type-chars", v);
         if (!n) return n.error();
         flagConfig["max_type_chars"] = Json(*n);
         return {};
       }},
      {"--max-screenshot-pixels", [&](const std::string& v) -> support::Status {
         auto n = positive("--max-screenshot-pixels", v);
         if (!n) return n.error();
         flagConfig["max_screenshot_pixels"] = Json(*n);
         return {};
       }},
      {"--config", [&](const std::string& v) -> support::Status {
         auto parsed = support::ParseJson(v);
         if (!parsed) return Error::New("--config: " + parsed.error().Message());
         if (!parsed->IsObject()) return Error::New("--config needs a JSON object");
         configJson = parsed->ToObject();
         return {};
       }},
      {"--xvfb-size", [&](const std::string& v) { return readSize(v, options); }},
      {"--timeout", [&](const std::string& v) -> support::Status {
         auto n = positive("--timeout", v);
         if (!n) return n.error();
         options.timeout = std::chrono::seconds(*n);
         return {};
       }},
      {"--max-image-bytes", [&](const std::string& v) -> support::Status {
         auto n = byteCount("--max-image-bytes", v);
         if (!n) return n.error();
         options.maxImageBytes = *n;
         return {};
       }},
  };
  const std::map<std::string, std::function<void()>> switches = {
      {"--read-only", [&] { flagConfig["read_only"] = Json(true); }},
      {"--allow-process-termination", [&] { flagConfig["allow_process_termination"] = Json(true); }},
      {"--xvfb", [&] { options.xvfb = XvfbMode::kOn; }},
      {"--trace", [&] { options.trace = true; }},
      {"--help", [&] { options.help = true; }},
      {"-h", [&] { options.help = true; }},
      {"--version", [&] { options.version = true; }},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (name == "--xvfb" && eq != std::string::npos) {
      const std::string mode = arg.substr(eq + 1);
      if (mode == "auto") {
        options.xvfb = XvfbMode::kAuto;
      } else if (mode == "on" || mode == "yes") {
        options.xvfb = XvfbMode::kOn;
      } else if (mode == "off" || mode == "no") {
        options.xvfb = XvfbMode::kOff;
      } else {
        return Error::New("--xvfb takes auto, on or off, got " + support::QuoteText(mode));
      }
      continue;
    }
    if (auto it = withValue.find(name); it != withValue.end()) {
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Error::New(name + " needs a value");
      }
      if (auto err = it->second(value)) return *err;
      continue;
    }
    if (auto it = switches.find(name); it != switches.end() && eq == std::string::npos) {
      it->second();
      continue;
    }
    if (!arg.empty() && arg[0] == '-') return Error::New("unknown option " + name);
    return Error::New("unexpected argument " + support::QuoteText(arg) + " (tools are called by the MCP client)");
  }
  if (configJson) options.config = *configJson;
  for (auto& [key, value] : flagConfig) options.config[key] = value;
  return options;
}

std::string UsageText() {
  return R"(usage: talvane-mcp [options]

An MCP server on standard input and output (newline-delimited JSON-RPC 2.0) that serves the
22 desktop tools of the talvane plugin to any Model Context Protocol client. It starts the
plugin as its child and hosts it; logs go to standard error. Add it to a client as a stdio
server with the command talvane-mcp and, for example, the arguments --xvfb or --read-only.

Desktop:
  --xvfb                 run the tools on a private headless desktop (Xvfb, with openbox when
                         installed), stopped with everything on it when the server ends
  --xvfb=auto            the same, only when DISPLAY is not set
  --xvfb-size WxH        its size (default 1280x800)

Configuration of the plugin:
  --output-dir DIR       where screenshots go (default ~/.yarvex/application-data/talvane/talvane)
  --read-only            refuse every tool that changes the desktop
  --allow-process-termination
                         permit terminate_process
  --max-type-chars N     longest text type_text accepts
  --max-screenshot-pixels N
                         largest screenshot, in pixels
  --config JSON          the whole configuration object; the flags above override its keys

Other options:
  --max-image-bytes N    most bytes of screenshot files returned as images with one result
                         (default 3M; K and M suffixes; 0: paths only)
  --timeout SECONDS      limit of each tool call (default 120)
  --plugin PATH          the talvane binary (default: beside talvane-mcp, or $TALVANE_PLUGIN)
  --trace                write every frame exchanged with the plugin to standard error
  --version              the server's name and version
  -h, --help             this text
)";
}

}  // namespace talvane::mcp
