// talvane-call's reading of calls: values typed by the tools' parameter lists, interactive lines, and the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/json_record.h"
#include "talvane_call/call_arguments.h"
#include "talvane_call/command_line.h"

namespace talvane::call {
namespace {

using support::Json;
using ::testing::ElementsAre;

// The 22 tool definitions as the host receives them (the hand-written catalogue of the tests).
const std::vector<pluginsdk::ToolDef>& catalogue() {
  // Decoded once, on first use, from the file named by TALVANE_TOOL_CATALOGUE. A decode failure is
  // recorded against the current test and leaves an empty list, so every later tool lookup also
  // fails.
  static const std::vector<pluginsdk::ToolDef> tools = [] {
    std::stringstream text;
    text << std::ifstream(TALVANE_TOOL_CATALOGUE).rdbuf();
    auto decoded = support::DecodeJson<std::vector<pluginsdk::ToolDef>>(text.str());
    EXPECT_TRUE(decoded.ok()) << decoded.error().Message();
    return decoded.ok() ? *decoded : std::vector<pluginsdk::ToolDef>{};
  }();
  return tools;
}

// Linear search by name. On a miss it records a failure but still returns a reference, to a static
// default-constructed ToolDef, so the calling test goes on instead of crashing.
const pluginsdk::ToolDef& tool(const std::string& name) {
  for (const auto& t : catalogue()) {
    if (t.Name == name) return t;
  }
  static const pluginsdk::ToolDef none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

// Object keys come out sorted, so expectations are written in key order whatever order the words
// gave. An unwritable value yields a marker text that fails the comparison visibly.
std::string compact(const Json::Object& object) {
  auto text = support::WriteJson(Json(object));
  return text.ok() ? *text : "<unwritable>";
}

// key=value words become the types the tool announces; a JSON object goes through untouched.
TEST(BuildArgumentsTest, TypesValuesByTheParameterList) {
  struct Case {
    const char* tool;
    std::vector<std::string> words;
    const char* want;
  };
  // Strings keep their blanks and case, and a leading + is accepted on integers. List values split
  // at commas, with blanks trimmed and empty pieces dropped. A bare boolean name means true and No
  // reads as false. Only the first = splits a word. A JSON object keeps keys the tool does not
  // list, such as extra.
  const Case cases[] = {
      {"mouse_click", {"x=10", "y=-20", "button= Right ", "count=+2"}, R"({"button":" Right ","count":2,"x":10,"y":-20})"},
      {"key_press", {"key=s", "modifiers=control, shift,"}, R"({"key":"s","modifiers":["control","shift"]})"},
      {"key_press", {"key=a", "modifiers="}, R"({"key":"a","modifiers":[]})"},
      {"list_processes", {"include_path"}, R"({"include_path":true})"},
      {"list_processes", {"include_path=No", "limit=3"}, R"({"include_path":false,"limit":3})"},
      {"type_text", {"text=a b=c ", "method=paste"}, R"({"method":"paste","text":"a b=c "})"},
      {"type_text", {"text="}, R"({"text":""})"},
      {"screenshot", {R"({"mode":"all","x":1.5,"extra":[1]})"}, R"({"extra":[1],"mode":"all","x":1.5})"},
      {"status", {}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto args = BuildArguments(tool(c.tool), c.words);
    ASSERT_TRUE(args.ok()) << args.error().Message();
    EXPECT_EQ(compact(*args), c.want);
  }
}

// Mistakes name the parameter and what is wrong.
TEST(BuildArgumentsTest, Mistakes) {
  struct Case {
    const char* tool;
    std::vector<std::string> words;
    const char* want;
  };
  // A bare word is accepted only for booleans, so x alone fails and names its integer type. A JSON
  // object must be the sole word. A value past the integer range is reported as out of range
  // rather than wrapped.
  const Case cases[] = {
      {"wait", {"milliseconds=1.5"}, R"(bad value for milliseconds: "1.5" is not an integer)"},
      {"wait", {"milliseconds=99999999999999999999"}, R"(bad value for milliseconds: "99999999999999999999" is out of range)"},
      {"mouse_click", {"x=1", "y=2", "button=back"}, R"(bad value for button: "back" (one of: left, middle, right))"},
      {"list_processes", {"include_path=maybe"}, R"(bad value for include_path: "maybe" is not true or false)"},
      {"wait", {}, "missing required parameter milliseconds for wait"},
      {"wait", {"ms=1"}, R"(unknown parameter "ms" for wait (parameters: milliseconds))"},
      {"status", {"verbose=1"}, R"(status takes no parameters, got "verbose=1")"},
      {"wait", {"milliseconds=1", "milliseconds=2"}, "milliseconds is given twice"},
      {"mouse_click", {"x"}, "expected x=value (x is integer)"},
      {"mouse_click", {"=5"}, R"(expected key=value, got "=5" (a JSON object must be the only argument))"},
      {"mouse_click", {"x=1", R"({"y":2})"}, R"(expected key=value, got "{\"y\":2}" (a JSON object must be the only argument))"},
      {"screenshot", {R"({"mode":)"}, "bad JSON arguments: "},
  };
  // Only a prefix is compared because the JSON case appends the parser's own detail after the
  // colon.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto args = BuildArguments(tool(c.tool), c.words);
    ASSERT_FALSE(args.ok());
    EXPECT_THAT(args.error().Message(), ::testing::StartsWith(c.want));
  }
}

// Brackets around each word show where the parser split, so a quoted ; or blank staying inside one
// word is visible in the expected strings.
std::vector<std::string> describe(const std::vector<WrittenCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    std::string text = c.tool;
    for (const auto& w : c.words) text += " [" + w + "]";
    out.push_back(text);
  }
  return out;
}

// Interactive lines: calls split at ";", words at blanks, with quotes, escapes and JSON objects.
TEST(ParseLineTest, SplitsCallsAndWords) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  };
  // Double quotes honour backslash escapes while single quotes keep the backslash literal, and a
  // backslash outside quotes joins a blank into the word. A JSON object stays one word even with
  // blanks and a quoted brace. Empty calls between semicolons vanish, and # drops the rest of the
  // line, including calls after a ;.
  const Case cases[] = {
      {"status; wait milliseconds=5", {"status", "wait [milliseconds=5]"}},
      {R"(type_text text="hello; world" method=type)", {"type_text [text=hello; world] [method=type]"}},
      {R"(type_text text="say \"hi\"")", {R"(type_text [text=say "hi"])"}},
      {R"(type_text text='a \ b')", {R"(type_text [text=a \ b])"}},
      {R"(type_text text=a\ b)", {"type_text [text=a b]"}},
      {R"(mouse_click {"x": 1, "y": "}"}; status)", {R"(mouse_click [{"x": 1, "y": "}"}])", "status"}},
      {"  ;  ; status  ", {"status"}},
      {"# a comment; status", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto calls = ParseLine(c.line);
    ASSERT_TRUE(calls.ok()) << calls.error().Message();
    EXPECT_EQ(describe(*calls), c.want);
  }
  EXPECT_EQ(ParseLine(R"(type_text text="abc)").error().Message(), "unterminated double quote");
  EXPECT_EQ(ParseLine(R"(mouse_click {"x":1)").error().Message(), "unterminated JSON object");
}

// Options anywhere, configuration flags over --config, calls separated by --then.
TEST(CommandLineTest, OptionsConfigurationAndCalls) {
  // The --read-only flag overrides the read_only false given in --config, and
  // --output-dir=/tmp/shots adds output_dir to the same object. --trace and the --xvfb options
  // after the call words are still taken as options.
  auto options = ParseCommandLine({"--config", R"({"read_only":false,"max_type_chars":5})", "--read-only",
                                   "--output-dir=/tmp/shots", "mouse_move", "x=1", "y=-2", "--trace", "--then", "wait",
                                   "milliseconds=5", "--xvfb=auto", "--xvfb-size", "640x480", "--timeout", "7"});
  ASSERT_TRUE(options.ok()) << options.error().Message();
  EXPECT_EQ(compact(options->config), R"({"max_type_chars":5,"output_dir":"/tmp/shots","read_only":true})");
  EXPECT_THAT(describe(options->calls), ElementsAre("mouse_move [x=1] [y=-2]", "wait [milliseconds=5]"));
  EXPECT_TRUE(options->trace);
  EXPECT_EQ(options->xvfb, XvfbMode::kAuto);
  EXPECT_EQ(options->xvfbWidth, 640);
  EXPECT_EQ(options->xvfbHeight, 480);
  EXPECT_EQ(options->timeout, std::chrono::seconds(7));

  // A --help after a tool asks for that tool's help and leaves the general help flag unset.
  // --version passes although no tool is given, which alone would be a usage error.
  auto toolHelp = ParseCommandLine({"screenshot", "--help"});
  ASSERT_TRUE(toolHelp.ok());
  EXPECT_TRUE(toolHelp->toolHelp);
  EXPECT_FALSE(toolHelp->help);
  EXPECT_TRUE(ParseCommandLine({"-h"})->help);
  EXPECT_TRUE(ParseCommandLine({"-i", "--xvfb"})->interactive);
  EXPECT_TRUE(ParseCommandLine({"--list"})->list);
  EXPECT_TRUE(ParseCommandLine({"--version"})->version);  // needs no tool
}

TEST(CommandLineTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // Messages must match exactly here. --read-only takes no =value form and is then reported as an
  // unknown option, and a value-taking option at the end of the words reports that it needs a
  // value.
  const Case cases[] = {
      {{"--frobnicate", "status"}, "unknown option --frobnicate"},
      {{}, "no tool given"},
      {{"--max-type-chars", "0", "status"}, R"(--max-type-chars needs a positive integer, got "0")"},
      {{"--max-screenshot-pixels=lots", "status"}, R"(--max-screenshot-pixels needs a positive integer, got "lots")"},
      {{"--xvfb-size", "12", "status"}, R"(--xvfb-size needs WIDTHxHEIGHT (for example 1280x800), got "12")"},
      {{"--xvfb=sometimes", "status"}, R"(--xvfb takes auto, on or off, got "sometimes")"},
      {{"--then", "status"}, "--then must follow a call"},
      {{"status", "--then"}, "--then must be followed by a tool"},
      {{"--list", "status"}, "--list takes no tool"},
      {{"-i", "status"}, "-i reads its calls from standard input; give none on the command line"},
      {{"--config", "[1]", "status"}, "--config needs a JSON object"},
      {{"status", "--output-dir"}, "--output-dir needs a value"},
      {{"--read-only=yes", "status"}, "unknown option --read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto options = ParseCommandLine(c.args);
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace talvane::call
