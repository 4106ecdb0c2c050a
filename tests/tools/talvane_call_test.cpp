// talvane-call as a user runs it: results and exit codes, usage errors, --list against the registration, --trace, -i, --xvfb and signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/hosted_plugin.h"
#include "host/test_commands.h"
#include "support/json_record.h"
#include "talvane_call/output_text.h"

namespace talvane::call {
namespace {

using support::Json;
using testing::CommandResult;
using testing::LiveChildrenOf;
using testing::RunCommand;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class TalvaneCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::AdoptOrphans(); }

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("talvane-call-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    EXPECT_THAT(LiveChildrenOf(::getpid()), IsEmpty()) << "talvane-call left something running";
    std::filesystem::remove_all(dir_);
  }

  // No desktop unless the test starts one; screenshots and state stay in the test's directory.
  host::EnvChanges Env() {
    return {{"HOME", dir_.string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_SESSION_TYPE", std::nullopt},
            {"TALVANE_PLUGIN", std::string(TALVANE_BINARY)}};
  }

  CommandResult Call(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), TALVANE_CALL);
    return RunCommand(args, Env(), input);
  }

  std::filesystem::path dir_;
};

// A call prints the tool's output and exits 0; a refused call prints the plugin's error and exits 1,
// and a failure stops the calls after it.
TEST_F(TalvaneCallTest, ResultsAndExitStatus) {
  auto ok = Call({"wait", "milliseconds=5"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\n  \"waited_ms\": 5\n}\n");
  EXPECT_EQ(ok.err, "");

  auto refused = Call({"--read-only", "mouse_move", "x=1", "y=1", "--then", "wait", "milliseconds=1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "talvane-call: mouse_move: mouse_move is disabled because this instance was opened with read_only=true\n");
  EXPECT_THAT(refused.out, Not(HasSubstr("waited_ms")));

  auto json = Call({"--json", "wait", "milliseconds=2", "--then", "wait", "milliseconds=3"});
  EXPECT_EQ(json.status, 0) << json.err;
  auto printed = lines(json.out);
  ASSERT_EQ(printed.size(), 2u) << json.out;
  auto second = support::ParseJson(printed[1]);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second->Find("data"), Json(Json::Object{{"waited_ms", 3.0}}));
}

// The configuration flags reach the plugin's load.
TEST_F(TalvaneCallTest, ConfigurationFlags) {
  const std::string shots = (dir_ / "shots").string();
  auto status = Call({"--output-dir", shots, "--read-only", "--allow-process-termination", "--json", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto result = support::ParseJson(status.out);
  ASSERT_TRUE(result.ok()) << status.out;
  const Json* data = result->Find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*data->Find("output_dir"), Json(shots));
  EXPECT_EQ(*data->Find("read_only"), Json(true));
  EXPECT_EQ(*data->Find("allow_process_termination"), Json(true));
  EXPECT_TRUE(std::filesystem::is_directory(shots));
}

// Bad usage exits 2 with one clear line (and a pointer to --help for options), printing no result.
TEST_F(TalvaneCallTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--frobnicate", "status"}, "talvane-call: unknown option --frobnicate\nTry 'talvane-call --help'.\n"},
      {{"no_such_tool"}, "talvane-call: unknown tool \"no_such_tool\" (talvane-call --list shows the tools)\n"},
      {{"wait", "milliseconds=soon"},
       "talvane-call: wait: bad value for milliseconds: \"soon\" is not an integer (talvane-call wait --help shows its "
       "parameters)\n"},
      {{"wait", "milliseconds=1", "--then", "mouse_click", "button=sideways"},
       "talvane-call: mouse_click: bad value for button: \"sideways\" (one of: left, middle, right) (talvane-call "
       "mouse_click --help shows its parameters)\n"},
      {{"nope", "--help"}, "talvane-call: unknown tool \"nope\" (talvane-call --list shows the tools)\n"},
      // Limits whose deadline would wrap round into the past, or that a JSON number cannot carry
      // exactly, are refused before anything starts instead of failing every call at once.
      {{"--timeout", "9223372036854775807", "status"},
       "talvane-call: --timeout is too large (at most 1000000000), got \"9223372036854775807\"\nTry 'talvane-call "
       "--help'.\n"},
      {{"--timeout=1000000001", "status"},
       "talvane-call: --timeout is too large (at most 1000000000), got \"1000000001\"\nTry 'talvane-call --help'.\n"},
      {{"--timeout", "99999999999999999999", "status"},
       "talvane-call: --timeout is too large (at most 1000000000), got \"99999999999999999999\"\nTry 'talvane-call "
       "--help'.\n"},
      {{"--max-type-chars", "9007199254740993", "status"},
       "talvane-call: --max-type-chars is too large (at most 9007199254740992), got \"9007199254740993\"\nTry "
       "'talvane-call --help'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto run = Call(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// Without a usable plugin there is one line on standard error and status 1.
TEST_F(TalvaneCallTest, MissingOrBrokenPlugin) {
  auto missing = Call({"--plugin", (dir_ / "nowhere").string(), "status"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "talvane-call: " + (dir_ / "nowhere").string() + ": No such file or directory\n");

  const std::string broken = testing::WriteScript(dir_.string(), "talvane", "echo 'talvane: libxcb.so.1: cannot open' >&2\nexit 127");
  auto failed = Call({"--plugin", broken, "status"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("talvane-call: system.hello: talvane exited with status 127"));
  EXPECT_THAT(failed.err, HasSubstr("talvane: libxcb.so.1: cannot open"));
}

// --list describes the tools in English by default, as talvane-mcp does to models, with no word of
// the plugin's Chinese; --descriptions plugin prints the plugin's own registration, the same text as
// printed from what the plugin registered with a host: every tool in the catalogue's order, each
// with every parameter. TOOL --help follows the same choice.
TEST_F(TalvaneCallTest, ListShowsTheRegisteredTools) {
  auto list = Call({"--descriptions", "plugin", "--list"});
  ASSERT_EQ(list.status, 0) << list.err;

  auto plugin = host::HostedPlugin::Start(support::Context::Background(),
                                          host::PluginOptions{.binary = TALVANE_BINARY, .env = Env()});
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  ASSERT_TRUE((*plugin)->Load(support::Context::Background(), {}).ok());
  EXPECT_EQ(list.out, ListText((*plugin)->Tools(), Descriptions::kPlugin));

  std::stringstream text;
  text << std::ifstream(TALVANE_TOOL_CATALOGUE).rdbuf();
  auto catalogue = support::DecodeJson<std::vector<pluginsdk::ToolDef>>(text.str());
  ASSERT_TRUE(catalogue.ok());
  ASSERT_EQ(catalogue->size(), 28u);
  size_t at = 0;
  for (const auto& tool : *catalogue) {
    const size_t found = list.out.find(tool.Name + " — " + tool.Description + "\n", at);
    ASSERT_NE(found, std::string::npos) << tool.Name << " missing or out of order";
    at = found;
    for (const auto& p : tool.Parameters) {
      EXPECT_NE(list.out.find("  " + p.Name + ": ", at), std::string::npos) << tool.Name << " " << p.Name;
    }
  }

  auto english = Call({"--list"});
  ASSERT_EQ(english.status, 0) << english.err;
  EXPECT_EQ(english.out, ListText((*plugin)->Tools(), Descriptions::kEnglish));
  at = 0;
  for (const auto& tool : *catalogue) {
    const size_t found = english.out.find(tool.Name + " — ", at);
    ASSERT_NE(found, std::string::npos) << tool.Name << " missing or out of order";
    at = found;
  }
  EXPECT_THAT(english.out, ::testing::HasSubstr("status — Report the desktop backend"));
  // Nothing from the CJK blocks: UTF-8 lead bytes E3 to E9 begin them (the dash is E2).
  EXPECT_EQ(english.out.find_first_of("\xe3\xe4\xe5\xe6\xe7\xe8\xe9"), std::string::npos)
      << "the English list carries the plugin's texts";

  for (const char* texts : {"english", "plugin"}) {
    SCOPED_TRACE(texts);
    auto help = Call({"--descriptions", texts, "mouse_click", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, ::testing::StartsWith("usage: talvane-call mouse_click [x=integer] [y=integer] [button=string] "
                                                "[count=integer]\n"));
    EXPECT_EQ(help.out.find_first_of("\xe3\xe4\xe5\xe6\xe7\xe8\xe9") == std::string::npos,
              std::string(texts) == "english");
  }
  auto bad = Call({"--descriptions", "klingon", "--list"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, ::testing::HasSubstr("--descriptions needs english or plugin, got \"klingon\""));
}

// --trace writes every frame of both directions, each as its JSON envelope.
TEST_F(TalvaneCallTest, TraceShowsEveryFrame) {
  auto run = Call({"--trace", "wait", "milliseconds=1"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> toPlugin, fromPlugin;
  for (const auto& line : lines(run.err)) {
    if (line.rfind("--> ", 0) != 0 && line.rfind("<-- ", 0) != 0) continue;
    auto envelope = support::ParseJson(line.substr(4));
    ASSERT_TRUE(envelope.ok()) << line;
    const Json* method = envelope->Find("method");
    const std::string what = envelope->Find("kind")->AsString() + (method != nullptr ? " " + method->AsString() : "");
    (line[0] == '-' ? toPlugin : fromPlugin).push_back(what);
  }
  EXPECT_THAT(fromPlugin, ::testing::ElementsAre("REQUEST system.hello", "REQUEST tool.register", "RESPONSE",
                                                 "RESPONSE", "RESPONSE", "REQUEST tool.unregister"));
  EXPECT_THAT(toPlugin, ::testing::ElementsAre("RESPONSE", "REQUEST lifecycle.load", "RESPONSE", "REQUEST tool.execute",
                                               "REQUEST lifecycle.unload", "RESPONSE"));
}

// -i runs each line's calls, reports a bad line and goes on; the worst outcome is the status.
TEST_F(TalvaneCallTest, InteractiveLines) {
  auto run = Call({"-i"}, "wait milliseconds=1; wait milliseconds=2\n# a comment\n\nbogus_tool x=1\nwait milliseconds=3\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "talvane-call: unknown tool \"bogus_tool\" (talvane-call --list shows the tools)\n");
  EXPECT_EQ(run.out, "{\n  \"waited_ms\": 1\n}\n{\n  \"waited_ms\": 2\n}\n{\n  \"waited_ms\": 3\n}\n");

  auto failing = Call({"-i", "--read-only"}, "mouse_move x=1 y=1\nwait milliseconds=4\nquit\nwait milliseconds=5\n");
  EXPECT_EQ(failing.status, 1);
  EXPECT_THAT(failing.out, HasSubstr("\"waited_ms\": 4"));
  EXPECT_THAT(failing.out, Not(HasSubstr("\"waited_ms\": 5")));
}

// --xvfb runs the calls on a private display from :100 on, and afterwards no process, socket or
// authority file of it is left.
TEST_F(TalvaneCallTest, XvfbLeavesNothingBehind) {
  auto run = Call({"--xvfb", "--xvfb-size", "640x480", "--json", "status"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto result = support::ParseJson(run.out);
  ASSERT_TRUE(result.ok()) << run.out;
  const Json* display = result->Find("data")->Find("diagnostics")->Find("display");
  ASSERT_NE(display, nullptr);
  const std::string name = display->AsString();
  ASSERT_EQ(name.rfind(':', 0), 0u) << name;
  EXPECT_GE(std::stoi(name.substr(1)), 100);
  EXPECT_NE(::access(("/tmp/.X11-unix/X" + name.substr(1)).c_str(), F_OK), 0) << "the server's socket is left";
  // TearDown checks that nothing talvane-call started still runs.
}

// A program launched on the private desktop ends with the run even when it is no X client (the
// server's end would not stop it): nothing is left running with init, or here the test, as parent.
TEST_F(TalvaneCallTest, XvfbEndsLaunchedPrograms) {
  auto run = Call({"--xvfb", "launch_application", "target=sleep", "arguments=4242"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\"command\": \"sleep\""));
  EXPECT_THAT(LiveChildrenOf(::getpid()), IsEmpty()) << "the launched sleep outlived talvane-call";
}

// The process ID of the Xvfb serving `display` (":N"), or -1.
pid_t xvfbOf(const std::string& display) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::vector<std::string> argv;
    for (std::string word; std::getline(in, word, '\0');) argv.push_back(word);
    if (argv.empty() || std::filesystem::path(argv[0]).filename() != "Xvfb") continue;
    for (const auto& word : argv) {
      if (word == display) return static_cast<pid_t>(std::stoi(name));
    }
  }
  return -1;
}

// When the private desktop dies mid-run, the next call is not run anywhere else: the run says the
// desktop has gone and ends with status 1, and later lines do not run.
TEST_F(TalvaneCallTest, GoneDesktopEndsTheRun) {
  testing::RunningCommand run({TALVANE_CALL, "--xvfb", "-i", "--json"}, Env());
  ASSERT_EQ(run.StartError(), "");
  run.Write("status\n");
  ASSERT_TRUE(run.WaitForOut("\n", std::chrono::seconds(30)));
  const size_t at = run.Peek().out.find("\"display\":\"");
  ASSERT_NE(at, std::string::npos) << run.Peek().out;
  const size_t start = at + std::string("\"display\":\"").size();
  const std::string display = run.Peek().out.substr(start, run.Peek().out.find('"', start) - start);
  const pid_t server = xvfbOf(display);
  ASSERT_GT(server, 0) << "no Xvfb serves " << display;
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  // talvane-call reaps its server as soon as it has ended.
  for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(server)); ++i) ::usleep(10000);

  run.Write("list_windows\nwait milliseconds=7\n");
  auto result = run.Finish(std::chrono::seconds(30));
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_THAT(result.err, HasSubstr("talvane-call: the private desktop " + display +
                                    " has gone: its X server was killed by signal 9"));
  EXPECT_THAT(result.out, Not(HasSubstr("waited_ms")));
  EXPECT_THAT(result.out, Not(HasSubstr("\"windows\"")));
}

// SIGINT during a call cancels it, unloads and closes the plugin, stops the desktop, and exits 130.
TEST_F(TalvaneCallTest, InterruptStopsEverything) {
  testing::RunningCommand run({TALVANE_CALL, "--xvfb", "--trace", "-i"}, Env());
  ASSERT_EQ(run.StartError(), "");
  run.Write("wait milliseconds=30000\n");
  ASSERT_TRUE(run.WaitForErr("\"method\":\"tool.execute\"", std::chrono::seconds(30)));
  ::kill(run.Child()->Pid(), SIGINT);
  auto result = run.Finish(std::chrono::seconds(20));
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_THAT(result.err, HasSubstr("\"kind\":\"CANCEL\""));
  EXPECT_THAT(result.err, HasSubstr("\"method\":\"lifecycle.unload\""));
  EXPECT_THAT(result.err, HasSubstr("talvane-call: interrupted\n"));
}

}  // namespace
}  // namespace talvane::call
