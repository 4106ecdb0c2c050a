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

}  // namespace

support::Result<Options> ParseCommandLine(const std::vector<std::string>& args) {
  Options options;
  host::PluginFlagReader pluginFlags;
  const std::map<std::string, std::function<void()>> switches = {
      {"--help", [&] { options.help = true; }},
      {"-h", [&] { options.help = true; }},
      {"--version", [&] { options.version = true; }},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto shared = pluginFlags.Read(args, i);
    if (!shared) return shared.error();
    if (*shared) continue;
    const std::string name = arg.substr(0, arg.find('='));
    if (name == "--max-image-bytes") {
      auto value = host::OptionValue(args, i);
      if (!value) return value.error();
      auto n = byteCount(name, *value);
      if (!n) return n.error();
      options.maxImageBytes = *n;
      continue;
    }
    if (auto it = switches.find(arg); it != switches.end()) {
      it->second();
      continue;
    }
    if (!arg.empty() && arg[0] == '-') return Error::New("unknown option " + name);
    return Error::New("unexpected argument " + support::QuoteText(arg) + " (tools are called by the MCP client)");
  }
  pluginFlags.Finish(options);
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
  --timeout SECONDS      limit of each tool call (default 120, at most 1000000000)
  --plugin PATH          the talvane binary (default: beside talvane-mcp, or $TALVANE_PLUGIN)
  --trace                write every frame exchanged with the plugin to standard error
  --version              the version of talvane-mcp, of the plugin protocol and of MCP
  -h, --help             this text
)";
}

}  // namespace talvane::mcp
