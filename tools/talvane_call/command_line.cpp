// talvane-call's command line: reading options, configuration flags and calls, and the usage text.
#include "talvane_call/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace talvane::call {
namespace {

using support::Error;
using support::Json;

support::Result<int64_t> positiveInteger(const std::string& option, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || value < 1) {
    return Error::New(option + " needs a positive integer, got " + support::QuoteText(text));
  }
  return static_cast<int64_t>(value);
}

support::Status parseSize(const std::string& text, Options& options) {
  const size_t x = text.find('x');
  auto bad = Error::New("--xvfb-size needs WIDTHxHEIGHT (for example 1280x800), got " + support::QuoteText(text));
  if (x == std::string::npos) return bad;
  auto width = positiveInteger("--xvfb-size", text.substr(0, x));
  auto height = positiveInteger("--xvfb-size", text.substr(x + 1));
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
  bool wantHelp = false;

  // Options that take a value, read as "--name value" or "--name=value".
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
         auto n = positiveInteger("--max-type-chars", v);
         if (!n) return n.error();
         flagConfig["max_type_chars"] = Json(*n);
         return {};
       }},
      {"--max-screenshot-pixels", [&](const std::string& v) -> support::Status {
         auto n = positiveInteger("--max-screenshot-pixels", v);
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
      {"--xvfb-size", [&](const std::string& v) { return parseSize(v, options); }},
      {"--timeout", [&](const std::string& v) -> support::Status {
         auto n = positiveInteger("--timeout", v);
         if (!n) return n.error();
         options.timeout = std::chrono::seconds(*n);
         return {};
       }},
  };
  const std::map<std::string, std::function<void()>> switches = {
      {"--read-only", [&] { flagConfig["read_only"] = Json(true); }},
      {"--allow-process-termination", [&] { flagConfig["allow_process_termination"] = Json(true); }},
      {"--list", [&] { options.list = true; }},
      {"--trace", [&] { options.trace = true; }},
      {"-i", [&] { options.interactive = true; }},
      {"--interactive", [&] { options.interactive = true; }},
      {"--json", [&] { options.json = true; }},
      {"--xvfb", [&] { options.xvfb = XvfbMode::kOn; }},
      {"--help", [&] { wantHelp = true; }},
      {"-h", [&] { wantHelp = true; }},
  };

  CallSpec* current = nullptr;
  bool expectTool = false;  // right after --then
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--then") {
      if (current == nullptr) return Error::New("--then must follow a call");
      if (expectTool) return Error::New("--then must be followed by a tool");
      expectTool = true;
      continue;
    }
    // key=value words and JSON objects are arguments, even when they begin with "-".
    const bool isArgument = current != nullptr && !expectTool && (arg.find('=') != std::string::npos && arg.rfind("--", 0) != 0);
    if (!isArgument && arg.size() > 1 && arg[0] == '-') {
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
      // A negative number is an argument of a call only as key=value; anything else is an option.
      return Error::New("unknown option " + name);
    }
    if (current == nullptr || expectTool) {
      options.calls.push_back(CallSpec{arg, {}});
      current = &options.calls.back();
      expectTool = false;
      continue;
    }
    current->words.push_back(arg);
  }
  if (expectTool) return Error::New("--then must be followed by a tool");

  if (configJson) options.config = *configJson;
  for (auto& [key, value] : flagConfig) options.config[key] = value;

  if (wantHelp) {
    options.help = options.calls.empty();
    options.toolHelp = !options.calls.empty();
    if (options.calls.size() > 1) return Error::New("--help describes one tool at a time");
    return options;
  }
  if (options.list && !options.calls.empty()) return Error::New("--list takes no tool");
  if (options.interactive && !options.calls.empty()) return Error::New("-i reads its calls from standard input; give none on the command line");
  if (options.interactive && options.list) return Error::New("-i and --list do not go together");
  if (!options.list && !options.interactive && options.calls.empty()) {
    return Error::New("no tool given");
  }
  return options;
}

std::string UsageText() {
  return R"(usage: talvane-call [options] TOOL [key=value ... | '{"json":"args"}'] [--then TOOL ...]
       talvane-call [options] --list
       talvane-call [options] -i
       talvane-call [options] TOOL --help

Starts the talvane desktop-control plugin, plays its host, runs the calls one after another
and prints each result. Values are typed as the tool's parameter list says: integers, booleans
(true/false), lists as a,b. A JSON object is sent as it is.

  talvane-call --xvfb screenshot
  talvane-call mouse_click x=200 y=120 button=left --then type_text text='hello world'
  talvane-call key_press key=s modifiers=control
  echo 'status; wait milliseconds=500' | talvane-call -i

Desktop:
  --xvfb                 run on a private headless desktop (Xvfb, with openbox when installed),
                         stopped with everything on it at the end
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
  --list                 the tools with their parameters, from the plugin's own registration
  -i, --interactive      read one call per line from standard input; ";" separates calls,
                         "#" starts a comment
  --then                 start the next call on the command line
  --json                 print each result as one line of JSON (success, output, data, error)
  --trace                write every frame exchanged with the plugin to standard error
  --timeout SECONDS      limit of each call (default 120)
  --plugin PATH          the talvane binary (default: beside talvane-call, or $TALVANE_PLUGIN)
  -h, --help             this text; after a tool, that tool's parameters

Exit status: 0 when every call succeeded, 1 when a call or the plugin failed, 2 on bad usage
(unknown option, tool or parameter, bad value).
)";
}

}  // namespace talvane::call
