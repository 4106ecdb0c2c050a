// Reads talvane-mcp's options: configuration flags as talvane-call has them, --xvfb, limits, and the usage text.
#include "talvane_mcp/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

namespace talvane::mcp {
namespace {

using support::Error;
using support::Json;

// Takes a base-10 integer that fills the whole text and is at least `least`. An empty text is
// refused first, because strtoll would read it as 0 with end already at the terminator. Overflow
// sets errno, and trailing characters such as "12x" leave *end nonzero.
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
  // Only the last character is checked for a suffix, in either case. "3M" sets unit to 1048576 and
  // digits to "3", giving 3145728. "3KM" drops only the M and leaves "3K", which integer refuses.
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) unit = 1024;
  if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) unit = 1024 * 1024;
  if (unit != 1) digits.pop_back();
  auto n = integer(option, digits, 0, "a byte count such as 3145728, 512K or 3M");
  // The error is rebuilt to quote the text as the user typed it, suffix included, rather than the
  // stripped digits.
  if (!n) return Error::New(option + " needs a byte count such as 3145728, 512K or 3M, got " + support::QuoteText(text));
  // Caps the result at 2^40 bytes, checked by division before multiplying so *n * unit cannot
  // overflow. With M, "1048576M" is accepted and "1048577M" is refused. With no suffix, the limit
  // is 1099511627776.
  if (*n > (int64_t{1} << 40) / unit) return Error::New(option + " is too large: " + support::QuoteText(text));
  return *n * unit;
}

// The smallest scaled edge: below it a screenshot shows too little to act on.
constexpr int64_t kLeastEdge = 64;

// Called only for --descriptions, --max-edge and --scale-to. Any other name would fall through to
// the --scale-to parsing.
support::Status readScaleOrTexts(const std::string& name, const std::string& value, Options& options) {
  if (name == "--descriptions") {
    if (value == "english") {
      options.descriptions = Descriptions::kEnglish;
    } else if (value == "plugin") {
      options.descriptions = Descriptions::kPlugin;
    } else {
      return Error::New("--descriptions needs english or plugin, got " + support::QuoteText(value));
    }
    return std::nullopt;
  }
  if (name == "--max-edge") {
    auto n = integer(name, value, kLeastEdge, "a number of pixels of at least 64");
    if (!n) return n.error();
    options.scaleTarget.maxEdge = *n;
    return std::nullopt;
  }
  // Splits at the first lowercase 'x': "1280x800" gives "1280" and "800". "1280x800x2" leaves
  // "800x2" as the height, which integer refuses. An uppercase X does not match, so the value is
  // refused.
  const auto x = value.find('x');
  auto bad = Error::New("--scale-to needs WIDTHxHEIGHT of at least 64x64 (for example 1280x800), got " +
                        support::QuoteText(value));
  if (x == std::string::npos) return bad;
  // The message text is empty because every failure here returns `bad`, which shows the whole
  // value and the expected form.
  auto width = integer(name, value.substr(0, x), kLeastEdge, "");
  auto height = integer(name, value.substr(x + 1), kLeastEdge, "");
  if (!width || !height) return bad;
  options.scaleTarget.width = *width;
  options.scaleTarget.height = *height;
  return std::nullopt;
}

}  // namespace

support::Result<Options> ParseCommandLine(const std::vector<std::string>& args) {
  Options options;
  host::PluginFlagReader pluginFlags;
  // These switches take no value and are looked up by the whole argument. So "--help=1" is not
  // found here and ends as "unknown option --help".
  const std::map<std::string, std::function<void()>> switches = {
      {"--help", [&] { options.help = true; }},
      {"-h", [&] { options.help = true; }},
      {"--version", [&] { options.version = true; }},
      {"--lenient", [&] { options.lenient = true; }},
      {"--save-scaled", [&] { options.saveScaled = true; }},
      {"--allow-remote", [&] { options.allowRemote = true; }},
      {"--no-token", [&] { options.noToken = true; }},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The shared configuration flags are tried first. An error from them ends parsing, and a true
    // result means they consumed the argument.
    auto shared = pluginFlags.Read(args, i);
    if (!shared) return shared.error();
    if (*shared) continue;
    // name drops any "=value", so "--max-edge=800" and "--max-edge 800" reach the same branch.
    // Fetching the value is left to host::OptionValue.
    const std::string name = arg.substr(0, arg.find('='));
    if (name == "--max-image-bytes") {
      auto value = host::OptionValue(args, i);
      if (!value) return value.error();
      auto n = byteCount(name, *value);
      if (!n) return n.error();
      options.maxImageBytes = *n;
      continue;
    }
    if (name == "--descriptions" || name == "--scale-to" || name == "--max-edge") {
      auto value = host::OptionValue(args, i);
      if (!value) return value.error();
      // The Status holds an error only on failure, so a non-empty result here ends parsing with
      // that error.
      if (auto err = readScaleOrTexts(name, *value, options)) return *err;
      continue;
    }
    if (name == "--http" || name == "--token-file" || name == "--allow-origin") {
      auto value = host::OptionValue(args, i);
      if (!value) return value.error();
      if (name == "--http") {
        auto address = ParseListenAddress(*value);
        if (!address) return address.error();
        options.http = *address;
      } else if (name == "--token-file") {
        options.tokenFile = *value;
      } else {
        // --allow-origin is repeatable: each occurrence appends another origin.
        options.allowedOrigins.push_back(*value);
      }
      continue;
    }
    if (auto it = switches.find(arg); it != switches.end()) {
      it->second();
      continue;
    }
    // Anything else starting with '-' is an unknown option. A bare word is refused because the
    // server takes no positional arguments.
    if (!arg.empty() && arg[0] == '-') return Error::New("unknown option " + name);
    return Error::New("unexpected argument " + support::QuoteText(arg) + " (tools are called by the MCP client)");
  }
  // The shared flags are completed into options only after every argument has been read.
  pluginFlags.Finish(options);
  // The HTTP-only options without --http are a usage error rather than being silently ignored.
  if (!options.http &&
      (!options.tokenFile.empty() || !options.allowedOrigins.empty() || options.allowRemote || options.noToken)) {
    return Error::New("--token-file, --allow-origin, --allow-remote and --no-token go with --http");
  }
  // options.http is always set when this runs: noToken without --http already returned above, so
  // dereferencing it here is valid.
  if (options.noToken && (!options.tokenFile.empty() || !IsLoopbackHost(options.http->host))) {
    return Error::New("--no-token goes only with a loopback --http address and no --token-file");
  }
  if (options.http && !options.allowRemote && !IsLoopbackHost(options.http->host)) {
    return Error::New("--http " + options.http->host +
                      " listens beyond this machine: add --allow-remote, and put TLS in front (see --help)");
  }
  return options;
}

std::string UsageText() {
  return R"(usage: talvane-mcp [options]

An MCP server on standard input and output (newline-delimited JSON-RPC 2.0), or over Streamable
HTTP with --http, that serves the desktop tools of the talvane plugin to any Model Context
Protocol client. It starts the plugin as its child and hosts it; logs go to standard error. Add
it to a client as a stdio server with the command talvane-mcp and, for example, the arguments
--xvfb or --read-only.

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

Screenshots and coordinates:
  --max-edge N           scale screenshots so the desktop's longer edge is N pixels (at least
                         64; never enlarged); every coordinate a client sends or receives is
                         then in that scaled space, and the server maps it to the desktop
  --scale-to WxH         the same, fitting the desktop into WxH with its aspect kept (for
                         example 1280x800); with --max-edge too, the smaller scale wins
  --save-scaled          save scaled screenshots at their scaled size too (the files are full
                         size otherwise)
  --max-image-bytes N    most bytes of screenshot images returned with one result
                         (default 3M; K and M suffixes; 0: paths only)

Tools:
  --descriptions WHOSE   english (default): titles and English descriptions written for a
                         model; plugin: the plugin's own texts (Chinese)
  --lenient              pass arguments to the plugin as they come, for its own coercion
                         (strings for numbers, values clamped into range); by default they
                         are checked against each tool's inputSchema first and a mismatch is
                         a tool error naming the parameter, with nothing done on the desktop

Streamable HTTP (instead of standard input and output):
  --http [ADDR:]PORT     serve MCP at http://ADDR:PORT/mcp (ADDR defaults to 127.0.0.1; port 0
                         takes a free one); every request needs the bearer token
  --token-file PATH      the token, from a file only its owner may read; without it a random
                         token is written to a private file in the runtime directory and
                         printed once on standard error
  --allow-origin ORIGIN
                         a web origin (scheme://host:port) whose pages may send requests,
                         besides the server's own loopback origins; repeatable
  --allow-remote         allow an ADDR beyond loopback; the server speaks plain HTTP, so the
                         token and the screenshots cross the network readable: put a TLS proxy
                         in front
  --no-token             accept requests without a token, on a loopback address only: every
                         local user and program may then drive the desktop (for test suites
                         that cannot send a header)

Other options:
  --timeout SECONDS      limit of each tool call (default 120, at most 1000000000)
  --plugin PATH          the talvane binary (default: beside talvane-mcp, or $TALVANE_PLUGIN)
  --trace                write every frame exchanged with the plugin to standard error
  --version              the version of talvane-mcp, of the plugin protocol and of MCP
  -h, --help             this text
)";
}

}  // namespace talvane::mcp
