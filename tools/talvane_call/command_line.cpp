// talvane-call's command line: reading options, configuration flags and calls, and the usage text.
#include "talvane_call/command_line.h"

#include <functional>
#include <map>

namespace talvane::call {
using support::Error;

// Walks the arguments once. A word is a tool name when it comes first or follows --then; otherwise
// it is an argument of the current call. Words starting with "-" are tried as shared plugin flags,
// then --descriptions, then the fixed switches. The combinations are checked once all words are
// read.
support::Result<Options> ParseCommandLine(const std::vector<std::string>& args) {
  Options options;
  host::PluginFlagReader pluginFlags;
  bool wantHelp = false;
  const std::map<std::string, std::function<void()>> switches = {
      {"--list", [&] { options.list = true; }},
      {"-i", [&] { options.interactive = true; }},
      {"--interactive", [&] { options.interactive = true; }},
      {"--json", [&] { options.json = true; }},
      {"--help", [&] { wantHelp = true; }},
      {"-h", [&] { wantHelp = true; }},
      {"--version", [&] { options.version = true; }},
  };

  // Points at the last element of options.calls. It is reset right after each push_back, since
  // growing the vector may move its elements.
  WrittenCall* current = nullptr;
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
    // A lone "-" is not an option and is treated as a tool name or a word.
    if (!isArgument && arg.size() > 1 && arg[0] == '-') {
      auto shared = pluginFlags.Read(args, i);
      if (!shared) return shared.error();
      // The shared reader claimed this flag, so it is not examined further here.
      if (*shared) continue;
      // Accepts both "--descriptions VALUE" and "--descriptions=VALUE".
      if (arg == "--descriptions" || arg.rfind("--descriptions=", 0) == 0) {
        auto value = host::OptionValue(args, i);
        if (!value) return value.error();
        if (*value == "english") {
          options.descriptions = Descriptions::kEnglish;
        } else if (*value == "plugin") {
          options.descriptions = Descriptions::kPlugin;
        } else {
          return Error::New("--descriptions needs english or plugin, got " + support::QuoteText(*value));
        }
        continue;
      }
      if (auto it = switches.find(arg); it != switches.end()) {
        it->second();
        continue;
      }
      // A negative number is an argument of a call only as key=value; anything else is an option.
      return Error::New("unknown option " + arg.substr(0, arg.find('=')));
    }
    // The first non-option word, or the word right after --then, opens a new call.
    if (current == nullptr || expectTool) {
      options.calls.push_back(WrittenCall{arg, {}});
      current = &options.calls.back();
      expectTool = false;
      continue;
    }
    current->words.push_back(arg);
  }
  // A trailing --then with nothing after it is rejected here, since the loop ended while waiting
  // for a tool.
  if (expectTool) return Error::New("--then must be followed by a tool");

  pluginFlags.Finish(options);

  // --version wins over every other request and skips all conflict checks below.
  if (options.version) return options;
  // With no call, --help means the general usage. With exactly one call it means that tool's
  // parameters, and more than one call is an error. The list and interactive conflicts are not
  // checked on this path.
  if (wantHelp) {
    options.help = options.calls.empty();
    options.toolHelp = !options.calls.empty();
    if (options.calls.size() > 1) return Error::New("--help describes one tool at a time");
    return options;
  }
  // Exactly one mode must remain: --list, -i, or at least one call, and the first two take no
  // calls.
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
  --descriptions WHOSE   english (default): the tools described in English, as talvane-mcp
                         describes them to models; plugin: the plugin's own texts (Chinese)
  -i, --interactive      read one call per line from standard input; ";" separates calls,
                         "#" starts a comment
  --then                 start the next call on the command line
  --json                 print each result as one line of JSON (success, output, data, error)
  --trace                write every frame exchanged with the plugin to standard error
  --timeout SECONDS      limit of each call (default 120, at most 1000000000)
  --plugin PATH          the talvane binary (default: beside talvane-call, or $TALVANE_PLUGIN)
  --version              the version of talvane-call and of the plugin protocol
  -h, --help             this text; after a tool, that tool's parameters

Exit status: 0 when every call succeeded, 1 when a call or the plugin failed, 2 on bad usage
(unknown option, tool or parameter, bad value).
)";
}

}  // namespace talvane::call
