// Drives the talvane binary as a host would: handshake, load, tool calls, unload, and how it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/host_harness.h"

namespace talvane::support {
// Failure messages show JSON values as compact text.
void PrintTo(const Json& value, std::ostream* os) {
  auto text = WriteJson(value);
  *os << (text.ok() ? *text : "<unwritable JSON>");
}
}  // namespace talvane::support

namespace talvane::e2e {
namespace {

using support::Json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::vector<std::string> kDefaultCaps = {"tool.register", "tool.unregister", "hook.register", "hook.unregister",
                                               "perception.emit", "perception.route", "system.log", "system.ping"};

const std::vector<std::string> kToolOrder = {
    "status",      "permissions",   "screen_info",  "screenshot",    "pixel_color",        "mouse_position",
    "mouse_move",  "mouse_click",   "mouse_button", "mouse_drag",    "mouse_scroll",       "type_text",
    "key_press",   "key_toggle",    "clipboard",    "list_windows",  "active_window",      "window_action",
    "list_processes", "launch_application", "terminate_process", "wait", "find_elements", "element_tree", "element_action",
    "wait_for_change", "wait_for_window", "wait_for_element"};

std::vector<std::string> strings(const Json& array) {
  std::vector<std::string> out;
  if (!array.IsArray()) return out;
  for (const auto& v : array.AsArray()) out.push_back(v.IsString() ? v.AsString() : "<not a string>");
  return out;
}

// Each test gets its own plugin process with HOME in a fresh directory.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("talvane-e2e-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    auto p = PluginProcess::Start({TALVANE_BINARY, {{"HOME", home_.string()}}});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    plugin_ = std::move(*p);
    host_ = std::make_unique<Host>(*plugin_);
  }
  void TearDown() override {
    host_.reset();
    plugin_.reset();
    std::filesystem::remove_all(home_);
  }

  // Closes stdin and expects a clean exit with status 0.
  void expectCleanExit() {
    plugin_->CloseStdin();
    auto exit = plugin_->Wait();
    ASSERT_TRUE(exit.ok()) << exit.error().Message();
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0) << "stderr: " << plugin_->Stderr();
  }

  std::filesystem::path home_;
  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<Host> host_;
};

// The first frame is the system.hello request with exactly the documented params (field order
// included), empty flags and only the plugin ID in meta.
TEST_F(EndToEndTest, HandshakeIsTheFirstFrame) {
  auto hello = host_->Handshake(kDefaultCaps);
  ASSERT_TRUE(hello.ok()) << hello.error().Message();
  EXPECT_EQ(hello->Member("jsonrpc"), Json("2.0"));
  EXPECT_THAT(hello->ID(), MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_THAT(hello->payload,
              HasSubstr(R"("params":{"plugin_id":"talvane","name":"talvane","protocol_version":1,"caps_want":)"
                        R"(["tool.register","tool.unregister","hook.register","hook.unregister","perception.emit",)"
                        R"("perception.route","system.log","system.ping"]})"));
  EXPECT_EQ(hello->Member("flags"), Json(Json::Object{}));
  EXPECT_EQ(hello->Member("meta"), Json(Json::Object{{"plugin_id", "talvane"}}));
  EXPECT_EQ(hello->envelope.size(), 7u) << hello->payload;  // jsonrpc id kind method params flags meta
  expectCleanExit();
}

// Loading announces the tools to the host (carrying the granted capabilities) before the load
// is answered with the same tools and an empty hook list, and creates the output directory.
TEST_F(EndToEndTest, LoadRegistersTheTools) {
  ASSERT_TRUE(host_->Handshake({"tool.register", "tool.unregister"}).ok());
  const auto outDir = home_ / "shots";
  Frame reg;
  auto load = host_->Load(Json(Json::Object{{"output_dir", outDir.string()}}), &reg);
  ASSERT_TRUE(load.ok()) << load.error().Message();

  // The granted capabilities are stored as the hello reply is read, before the load behind it, so the
  // registration always carries what was granted.
  const Json& meta = reg.Member("meta");
  EXPECT_EQ(*meta.Find("plugin_id"), Json("talvane")) << reg.payload;
  const Json* caps = meta.Find("caps");
  ASSERT_NE(caps, nullptr) << reg.payload;
  EXPECT_EQ(*caps, Json(Json::Array{"tool.register", "tool.unregister"}));
  const Json* regTools = reg.Member("params").Find("tools");
  ASSERT_NE(regTools, nullptr) << reg.payload;

  ASSERT_EQ(load->Kind(), "RESPONSE") << load->payload;
  const Json& result = load->Member("result");
  const Json* tools = result.Find("tools");
  ASSERT_NE(tools, nullptr) << load->payload;
  std::vector<std::string> names;
  for (const auto& t : tools->AsArray()) names.push_back(t.Find("name")->AsString());
  EXPECT_EQ(names, kToolOrder);
  EXPECT_EQ(*regTools, *tools);
  ASSERT_NE(result.Find("hooks"), nullptr) << load->payload;
  EXPECT_EQ(*result.Find("hooks"), Json(Json::Array{}));
  EXPECT_TRUE(std::filesystem::is_directory(outDir));
  expectCleanExit();
}

// Tool calls: refused before a load; after it status reports the xrobot backend and the missing
// displays, a desktop action fails by name, and wait works.
TEST_F(EndToEndTest, ToolCalls) {
  ASSERT_TRUE(host_->Handshake(kDefaultCaps).ok());
  auto early = host_->Execute("status", Json(Json::Object{}));
  ASSERT_TRUE(early.ok()) << early.error().Message();
  EXPECT_EQ(early->Member("result"),
            Json(Json::Object{{"success", false}, {"error", "talvane session is not loaded"}}));

  ASSERT_TRUE(host_->Load(Json(Json::Object{})).ok());
  EXPECT_TRUE(std::filesystem::is_directory(home_ / ".yarvex/application-data/talvane/talvane"));

  auto status = host_->Execute("status", Json(Json::Object{}));
  ASSERT_TRUE(status.ok()) << status.error().Message();
  ASSERT_EQ(status->Kind(), "RESPONSE") << status->payload;
  const Json& result = status->Member("result");
  ASSERT_EQ(*result.Find("success"), Json(true)) << status->payload;
  const Json& data = *result.Find("data");
  EXPECT_EQ(*data.Find("backend"), Json("xrobot"));
  EXPECT_EQ(*data.Find("read_only"), Json(false));
  const Json& diagnostics = *data.Find("diagnostics");
  // The display error names why: here there is no X display at all.
  EXPECT_EQ(*diagnostics.Find("display_error"),
            Json("no desktop displays were detected: no X display: DISPLAY is not set"));
  EXPECT_EQ(diagnostics.Find("displays"), nullptr);
  EXPECT_EQ(*diagnostics.Find("display"), Json(""));
  EXPECT_FALSE(result.Find("output")->AsString().empty());

  // No display in the environment, and none at ":0.0": the input layer's one line goes to
  // stderr, the call fails naming the display, and serving goes on.
  auto move = host_->Execute("mouse_move", Json(Json::Object{{"x", 10}, {"y", 20}}));
  ASSERT_TRUE(move.ok()) << move.error().Message();
  EXPECT_EQ(*move->Member("result").Find("success"), Json(false)) << move->payload;
  EXPECT_THAT(move->Member("result").Find("error")->AsString(), HasSubstr("\":0.0\"")) << move->payload;

  auto wait = host_->Execute("wait", Json(Json::Object{{"milliseconds", 10}}));
  ASSERT_TRUE(wait.ok()) << wait.error().Message();
  EXPECT_EQ(*wait->Member("result").Find("success"), Json(true)) << wait->payload;

  auto unknown = host_->Call("tool.Execute", Json(Json::Object{}));
  ASSERT_TRUE(unknown.ok()) << unknown.error().Message();
  EXPECT_EQ(unknown->Kind(), "ERROR");
  EXPECT_EQ(*unknown->Member("error").Find("message"), Json("unknown subject: tool.Execute"));
  expectCleanExit();
}

// Numbers in tool arguments are doubles: an integer literal past 2^53 given as type_text's text is the text
// "9.007199254740992e+15", 21 characters against the configured limit.
TEST_F(EndToEndTest, UntypedNumbersAreDoubles) {
  ASSERT_TRUE(host_->Handshake(kDefaultCaps).ok());
  ASSERT_TRUE(host_->Load(Json(Json::Object{{"max_type_chars", 20}})).ok());
  auto typed = host_->Execute("type_text", Json(Json::Object{{"text", int64_t{9007199254740993}}}));
  ASSERT_TRUE(typed.ok()) << typed.error().Message();
  EXPECT_EQ(typed->Member("result"),
            Json(Json::Object{{"success", false}, {"error", "text contains 21 characters, exceeding configured limit 20"}}))
      << typed->payload;
  expectCleanExit();
}

// Unload is answered with an empty object, then the tools are withdrawn from the host; tool calls
// are refused afterwards and the process stays until its standard input closes.
TEST_F(EndToEndTest, Unload) {
  ASSERT_TRUE(host_->Handshake(kDefaultCaps).ok());
  ASSERT_TRUE(host_->Load(Json(Json::Object{})).ok());
  auto unload = host_->Call("lifecycle.unload", Json());
  ASSERT_TRUE(unload.ok()) << unload.error().Message();
  EXPECT_EQ(unload->Kind(), "RESPONSE");
  EXPECT_EQ(unload->Member("result"), Json(Json::Object{}));

  auto unreg = host_->ExpectRequest("tool.unregister");
  ASSERT_TRUE(unreg.ok()) << unreg.error().Message();
  EXPECT_EQ(strings(*unreg->Member("params").Find("names")), kToolOrder);
  ASSERT_FALSE(plugin_->Send(Response(unreg->ID(), Json(Json::Object{}))));

  // The shutdown that follows the withdrawal may still be under way: a call arriving meanwhile is
  // cancelled with the service; one arriving later finds no session. A long wait can end no other way.
  auto after = host_->Execute("wait", Json(Json::Object{{"milliseconds", 60000}}));
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(*after->Member("result").Find("success"), Json(false));
  EXPECT_THAT(after->Member("result").Find("error")->AsString(),
              ::testing::AnyOf("talvane session is not loaded", "context canceled"));
  expectCleanExit();
}

// How serving ends when the start goes wrong: the entry prints the error and exits with 1.
TEST(EndToEndStartTest, FailedHandshakeExitsWithOne) {
  struct Case {
    const char* name;
    std::function<void(PluginProcess&, const Frame&)> answer;
    std::string wantStderr;
  };
  const Case cases[] = {
      {"error_reply",
       [](PluginProcess& p, const Frame& hello) { ASSERT_FALSE(p.Send(ErrorReply(hello.ID(), "INTERNAL", "nope"))); },
       "talvane application: system.hello: INTERNAL: nope\n"},
      {"stdin_closed", [](PluginProcess& p, const Frame&) { p.CloseStdin(); },
       "talvane application: system.hello: pluginbus: connection closed\n"},
      {"bad_frame_length",
       [](PluginProcess& p, const Frame&) { ASSERT_FALSE(p.SendRaw(std::string("\0\0\0\0", 4))); },
       "talvane application: system.hello: pluginbus: connection closed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PluginProcess::Start({TALVANE_BINARY, {}});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    Host host(**p);
    auto hello = host.ExpectRequest("system.hello");
    ASSERT_TRUE(hello.ok()) << hello.error().Message();
    c.answer(**p, *hello);
    auto exit = (*p)->Wait();
    ASSERT_TRUE(exit.ok()) << exit.error().Message();
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 1);
    EXPECT_EQ((*p)->Stderr(), c.wantStderr);
  }
}

// A hello result that does not fit the handshake record fails the start with "decode hello: ".
TEST(EndToEndStartTest, UndecodableHelloResultExitsWithOne) {
  auto p = PluginProcess::Start({TALVANE_BINARY, {}});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Host host(**p);
  auto hello = host.ExpectRequest("system.hello");
  ASSERT_TRUE(hello.ok()) << hello.error().Message();
  ASSERT_FALSE((*p)->Send(Response(hello->ID(), Json(Json::Object{{"caps_granted", "tool.register"}}))));
  auto exit = (*p)->Wait();
  ASSERT_TRUE(exit.ok()) << exit.error().Message();
  EXPECT_EQ(exit->code, 1);
  EXPECT_THAT((*p)->Stderr(), ::testing::StartsWith("talvane application: decode hello: "));
}

// One frame with a bad length after the handshake ends the read loop like the end of the stream:
// serving shuts down, the tools cannot be withdrawn over the closed connection (nothing more is
// written), and the process exits with 0 while its standard input is still open.
TEST_F(EndToEndTest, BadFrameAfterHandshakeEndsCleanly) {
  ASSERT_TRUE(host_->Handshake(kDefaultCaps).ok());
  ASSERT_TRUE(host_->Load(Json(Json::Object{})).ok());
  ASSERT_FALSE(plugin_->SendRaw(std::string("\x01\x00\x00\x01", 4)));  // 16 MiB + 1
  auto next = plugin_->Read();
  ASSERT_FALSE(next.ok()) << next->payload;
  EXPECT_EQ(next.error().Message(), "end of stream");
  auto exit = plugin_->Wait();
  ASSERT_TRUE(exit.ok()) << exit.error().Message();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0) << plugin_->Stderr();
}

}  // namespace
}  // namespace talvane::e2e
