// Host requests: the lifecycle subjects, tool calls and their result shapes, failure replies, cancellation and the one-time shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "pluginbus/conn.h"
#include "pluginsdk/sdk.h"
#include "pluginsdk/sdk_fake_host.h"
#include "pluginsdk/sdk_test_plugins.h"

namespace talvane::pluginsdk::testing {
namespace {

// The load stores the configuration, registers the tools and waits for the
// host's answer before replying with the tools and an empty hook list.
TEST(SdkDispatchTest, LoadRegistersToolsBeforeReplying) {
  auto plugin = std::make_shared<CountingPlugin>();
  Served s(plugin);
  s.Start();
  s.Handshake();
  EXPECT_EQ(resultText(s.Call("lifecycle.config.get")), R"({"config":{}})");

  std::string id = s.host.Request("lifecycle.load", ParseOrDie(R"({"config":{"k":1,"nested":{"a":true}}})"));
  Frame reg = s.host.Next();
  ASSERT_EQ(reg.env.Method, "tool.register");
  const Json* tools = reg.env.Params.Find("tools");
  ASSERT_NE(tools, nullptr);
  ASSERT_EQ(tools->size(), 6u);
  EXPECT_EQ(tools->AsArray()[0].Find("name")->AsString(), "echo");
  EXPECT_TRUE(s.host.Quiet());  // no reply to the load until the host has answered
  s.host.Reply(reg, Json());

  Frame reply = s.host.Next();
  EXPECT_EQ(reply.env.ID, id);
  EXPECT_EQ(reply.env.Kind, "RESPONSE");
  EXPECT_EQ(reply.json.Find("reply_to"), nullptr);
  EXPECT_TRUE(resultText(reply).starts_with(R"({"hooks":[],"tools":[{"name":"echo","description":"test tool"},)"))
      << reply.raw;
  EXPECT_EQ(SDKTestPeer::ToolNames(*s.sdk).size(), 6u);
  EXPECT_EQ(resultText(s.Call("lifecycle.config.get")), R"({"config":{"k":1,"nested":{"a":true}}})");
  EXPECT_EQ(plugin->Config().count("k"), 1u);
}

// Numbers in untyped values are doubles: an integer literal past 2^53 in the configuration or in tool arguments
// reaches the plugin, and comes back, as the double it reads as.
TEST(SdkDispatchTest, UntypedNumbersAreDoubles) {
  auto plugin = std::make_shared<CountingPlugin>();
  Served s(plugin);
  s.host.Answer("tool.register", Json());
  s.Start();
  s.Handshake();
  ASSERT_EQ(s.Call("lifecycle.load", ParseOrDie(R"({"config":{"big":9007199254740993,"list":[-9007199254740993]}})"))
                .env.Kind,
            "RESPONSE");
  EXPECT_EQ(resultText(s.Call("lifecycle.config.get")), R"({"config":{"big":9007199254740992,"list":[-9007199254740992]}})");
  EXPECT_FALSE(plugin->Config().at("big").IsExactInteger());
  EXPECT_EQ(resultText(s.Call("tool.execute", ParseOrDie(R"({"name":"echo","args":{"n":9007199254740993}})"))),
            R"({"success":true,"data":{"args":{"n":9007199254740992}}})");
}

// Failed loads answer ERROR with the cause; the configuration before the load stays
// when OnLoad refuses it, and a refused registration records no tool names.
TEST(SdkDispatchTest, LoadFailures) {
  {
    SCOPED_TRACE("host refuses the registration");
    Served s(std::make_shared<CountingPlugin>());
    s.host.AnswerError("tool.register", "INTERNAL", "no room");
    s.Start();
    s.Handshake();
    Frame reply = s.Call("lifecycle.load");
    ASSERT_TRUE(reply.env.Error.has_value()) << reply.raw;
    EXPECT_EQ(reply.env.Error->Message, "register tools: INTERNAL: no room");
    EXPECT_TRUE(SDKTestPeer::ToolNames(*s.sdk).empty());
  }
  {
    SCOPED_TRACE("host never answers the registration");
    Served s(std::make_shared<CountingPlugin>(), 100ms);
    s.Start();
    s.Handshake();
    std::string id = s.host.Request("lifecycle.load");
    Frame reg = s.host.NextCall("tool.register");
    Frame cancel = s.host.Next();
    EXPECT_EQ(cancel.env.Kind, "CANCEL");
    EXPECT_EQ(cancel.env.ID, reg.env.ID);
    EXPECT_EQ(cancel.env.ReplyTo, reg.env.ID);
    Frame reply = s.host.Next();
    EXPECT_EQ(reply.env.ID, id);
    ASSERT_TRUE(reply.env.Error.has_value());
    EXPECT_EQ(reply.env.Error->Message, "register tools: context deadline exceeded");
  }
  {
    SCOPED_TRACE("OnLoad refuses");
    auto plugin = std::make_shared<CountingPlugin>();
    plugin->failLoad = true;
    Served s(plugin);
    s.Start();
    s.Handshake();
    Frame reply = s.Call("lifecycle.load", ParseOrDie(R"({"config":{"k":"v"}})"));
    ASSERT_TRUE(reply.env.Error.has_value());
    EXPECT_EQ(reply.env.Error->Message, "load refused");
    EXPECT_EQ(resultText(s.Call("lifecycle.config.get")), R"({"config":{}})");
  }
}

// A configurable plugin gets OnConfigUpdate; any other gets OnLoad again. Both
// withdraw the recorded tools and register them anew before accepting.
TEST(SdkDispatchTest, ConfigUpdateReRegisters) {
  struct ConfigurablePlugin : CountingPlugin, pluginsdk::Configurable {
    support::Status OnConfigUpdate(const support::Context&, const support::Json::Object&) override {
      ++updates;
      return {};
    }
    std::atomic<int> updates{0};
  };
  for (bool configurable : {false, true}) {
    SCOPED_TRACE(configurable ? "configurable" : "reloaded");
    std::shared_ptr<CountingPlugin> plugin =
        configurable ? std::make_shared<ConfigurablePlugin>() : std::make_shared<CountingPlugin>();
    Served s(plugin);
    s.host.Answer("tool.register", Json());
    s.Start();
    s.Handshake();
    ASSERT_EQ(s.Call("lifecycle.load").env.Kind, "RESPONSE");
    s.host.Drain();  // the registration, answered already

    std::string id = s.host.Request("lifecycle.config.update", ParseOrDie(R"({"new_config":{"x":2}})"));
    Frame unreg = s.host.Next();
    ASSERT_EQ(unreg.env.Method, "tool.unregister");
    EXPECT_EQ(unreg.env.Params.Find("names")->size(), 6u);
    s.host.Reply(unreg, Json());
    EXPECT_EQ(s.host.Next().env.Method, "tool.register");
    Frame reply = s.host.Next();
    EXPECT_EQ(reply.env.ID, id);
    EXPECT_EQ(resultText(reply), R"({"accepted":true})");
    EXPECT_EQ(resultText(s.Call("lifecycle.config.get")), R"({"config":{"x":2}})");
    EXPECT_EQ(plugin->loads, configurable ? 1 : 2);
    if (configurable) {
      EXPECT_EQ(static_cast<ConfigurablePlugin&>(*plugin).updates, 1);
    }
  }
}

// Every result and error shape of a tool call ends in a RESPONSE with a ToolResult.
TEST(SdkDispatchTest, ToolExecuteResults) {
  struct Case {
    const char* name;
    const char* params;  // nullptr: no params
    const char* want;
  };
  const Case cases[] = {
      {"no_params", nullptr, R"({"success":false,"error":"unknown tool: "})"},
      {"unknown_tool", R"({"name":"nope"})", R"({"success":false,"error":"unknown tool: nope"})"},
      {"args_null", R"({"name":"echo","args":null})", R"({"success":true,"data":{"args":{}}})"},
      {"args_passed", R"({"NAME":"echo","args":{"x":1}})", R"({"success":true,"data":{"args":{"x":1}}})"},
      {"error_only", R"({"name":"fail"})", R"({"success":false,"error":"boom"})"},
      {"result_and_error", R"({"name":"both"})", R"({"success":false,"data":{"partial":1},"error":"boom"})"},
      {"result_keeps_own_error", R"({"name":"both_with_text"})", R"({"success":false,"error":"own text"})"},
      {"neither", R"({"name":"nothing"})", R"({"success":false,"error":"nil tool result"})"},
  };
  Served s(std::make_shared<CountingPlugin>());
  s.Start();
  s.Handshake();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame reply = s.Call("tool.execute", c.params ? ParseOrDie(c.params) : Json());
    EXPECT_EQ(reply.env.Kind, "RESPONSE");
    EXPECT_EQ(resultText(reply), c.want);
  }
}

// A tool that throws does not end the process: its call is answered like a failing tool, a RESPONSE whose
// ToolResult carries the fault's text as its error, and the next request is served.
TEST(SdkDispatchTest, FaultInToolBecomesFailedResult) {
  auto plugin = std::make_shared<CountingPlugin>();
  ToolDef def;
  def.Name = "throws";
  ASSERT_FALSE(plugin->AddTool(def, [](const support::Context&, const Json::Object&) -> ExecuteResult {
    throw std::runtime_error("boom");
  }));
  Served s(plugin);
  s.Start();
  s.Handshake();
  Frame reply = s.Call("tool.execute", ParseOrDie(R"({"name":"throws"})"));
  EXPECT_EQ(reply.env.Kind, "RESPONSE") << reply.raw;
  EXPECT_EQ(resultText(reply), R"({"success":false,"error":"boom"})");
  EXPECT_EQ(resultText(s.Call("tool.execute", ParseOrDie(R"({"name":"fail"})"))), R"({"success":false,"error":"boom"})");
}

// A fault escaping the plugin during an unload's shutdown is ignored like a failure: the unload is answered, the
// shutdown runs to its end (the plugin's end of the stream is closed), and ServeRW returns no error.
TEST(SdkDispatchTest, FaultInUnloadDoesNotStopTheShutdown) {
  struct ThrowingUnload : CountingPlugin {
    support::Status OnUnload(const support::Context&) override {
      ++unloads;
      throw std::runtime_error("unload boom");
    }
  };
  auto plugin = std::make_shared<ThrowingUnload>();
  LogCapture logs;
  Served s(plugin);
  s.Start();
  s.Handshake();
  EXPECT_EQ(resultText(s.Call("lifecycle.unload")), "{}");
  EXPECT_TRUE(s.host.WaitEnd());
  EXPECT_FALSE(s.Finish().has_value());
  EXPECT_EQ(plugin->unloads, 1);
  auto fault = logs.Find("pluginsdk.plugin_fault");
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->attrs.back().value, "unload boom");
}

// A reply the frame writer refuses before writing a byte (here the configuration echo, where each "<" grows into a
// six-byte escape and the frame outgrows its limit) is answered with ERROR INTERNAL and the writer's text, and
// logged; serving goes on.
TEST(SdkDispatchTest, RefusedReplyBecomesErrorReply) {
  LogCapture logs;
  Served s(std::make_shared<CountingPlugin>());
  s.host.Answer("tool.register", Json());
  s.Start();
  s.Handshake();
  const std::string angles(size_t{3} << 20, '<');  // 3 MiB read, 18 MiB to echo
  s.host.SendRaw(FakeHost::FrameOfPayload(
      R"({"jsonrpc":"2.0","id":"load","kind":"REQUEST","method":"lifecycle.load","params":{"config":{"s":")" + angles +
      R"("}},"flags":{},"meta":{}})"));
  // Escaping 18 MiB takes seconds under ThreadSanitizer on a busy machine: these two get a wider bound.
  EXPECT_EQ(s.host.NextMatching([](const Frame& f) { return f.env.ID == "load"; }, 60s).env.Kind, "RESPONSE");

  Frame reply = s.Call("lifecycle.config.get", Json(), 60s);
  EXPECT_EQ(reply.env.Kind, "ERROR");
  ASSERT_TRUE(reply.env.Error.has_value()) << reply.raw;
  EXPECT_EQ(reply.env.Error->Code, "INTERNAL");
  EXPECT_THAT(reply.env.Error->Message, ::testing::MatchesRegex("frame too large: [0-9]+ \\(max 16777216\\)"));
  auto logged = logs.Find("pluginsdk.reply_refused");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->level, support::LogLevel::kWarn);
  EXPECT_EQ(s.Call("tool.execute", ParseOrDie(R"({"name":"echo"})")).env.Kind, "RESPONSE");
}

// Requests the SDK cannot serve are answered with ERROR: the request's ID, no
// reply_to, code INTERNAL, retryable false.
TEST(SdkDispatchTest, ErrorReplies) {
  struct Case {
    const char* name;
    std::shared_ptr<Plugin> plugin;
    const char* method;
    const char* params;
    const char* want;  // a prefix of the message
  };
  auto tools = std::make_shared<CountingPlugin>();
  auto bare = std::make_shared<BarePlugin>();
  const Case cases[] = {
      {"unknown_subject", tools, "no.such", "{}", "unknown subject: no.such"},
      {"subject_case", tools, "Tool.Execute", R"({"name":"echo"})", "unknown subject: Tool.Execute"},
      {"unknown_hook", tools, "hook.execute", R"({"id":"x","event":{"name":"n","phase":"p","time":"2024-01-02T03:04:05Z"}})",
       "unknown hook: x"},
      {"bad_hook_time", tools, "hook.execute", R"({"id":"x","event":{"time":"yesterday"}})", ""},
      {"no_pt", tools, "transmission.send", R"({"target":{"platform":"p"}})", "plugin does not implement PT send"},
      {"args_not_object", tools, "tool.execute", R"({"name":"echo","args":"x"})", "json: cannot unmarshal string"},
      {"config_not_object", tools, "lifecycle.load", R"({"config":[1]})", "json: cannot unmarshal array"},
      {"no_tools", bare, "tool.execute", "{}", "plugin does not implement tools"},
      {"no_hooks", bare, "hook.execute", "{}", "plugin does not implement hooks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(c.plugin);
    s.Start();
    s.Handshake();
    std::string id = s.host.Request(c.method, ParseOrDie(c.params));
    Frame reply = s.host.Next();
    EXPECT_EQ(reply.env.ID, id);
    EXPECT_EQ(reply.env.Kind, "ERROR");
    EXPECT_EQ(reply.json.Find("reply_to"), nullptr);
    EXPECT_EQ(reply.json.Find("result"), nullptr);
    const Json* error = reply.json.Find("error");
    ASSERT_NE(error, nullptr) << reply.raw;
    EXPECT_EQ(error->Find("code")->AsString(), "INTERNAL");
    ASSERT_NE(error->Find("retryable"), nullptr);
    EXPECT_FALSE(error->Find("retryable")->AsBool());
    std::string message = error->Find("message")->AsString();
    EXPECT_EQ(message.substr(0, std::string(c.want).size()), c.want);
    EXPECT_FALSE(message.empty());
  }
}

// A hook that decides nothing allows.
TEST(SdkDispatchTest, EmptyHookDecisionAllows) {
  auto plugin = std::make_shared<CountingPlugin>();
  HookDefinition def;
  def.ID = "h";
  ASSERT_FALSE(plugin->AddHook(def, [](const support::Context&, const HookEvent&) { return HookOutcome{}; }));
  Served s(plugin);
  s.Start();
  s.Handshake();
  Frame reply = s.Call("hook.execute", ParseOrDie(R"({"id":"h","event":{"name":"n","time":"2024-01-02T03:04:05Z"}})"));
  EXPECT_EQ(resultText(reply), R"({"decision":"allow"})");
}

// A CANCEL stops the named running request, which still sends its one reply;
// a CANCEL for an ID that is not running changes nothing.
TEST(SdkDispatchTest, CancelRunningRequest) {
  auto plugin = std::make_shared<CountingPlugin>();
  Served s(plugin);
  s.Start();
  s.Handshake();

  s.host.Cancel("never-seen");
  EXPECT_TRUE(s.host.Quiet());

  std::string id = s.host.Request("tool.execute", ParseOrDie(R"({"name":"slow"})"));
  ASSERT_FALSE(plugin->started.Wait(support::WithTimeout(support::Context::Background(), 5s).first));
  s.host.Cancel(id);
  Frame reply = s.host.Next();
  EXPECT_EQ(reply.env.ID, id);
  EXPECT_EQ(resultText(reply), R"({"success":false,"error":"context canceled"})");
  EXPECT_TRUE(s.host.Quiet());
  s.host.Cancel(id);  // finished: nothing happens
  EXPECT_TRUE(s.host.Quiet());
  EXPECT_EQ(s.Call("tool.execute", ParseOrDie(R"({"name":"echo"})")).env.Kind, "RESPONSE");
}

// Unload answers first, then withdraws the tools and unloads the plugin once;
// a second unload is answered without a second shutdown, later host calls fail
// as closed, and the end of the stream shuts down nothing more.
TEST(SdkDispatchTest, UnloadShutsDownOnce) {
  auto plugin = std::make_shared<CountingPlugin>();
  Served s(plugin);
  s.host.Answer("tool.register", Json());
  s.Start(support::Context::Background(), std::make_shared<NoCloseStream>(s.host.PluginStream()));
  s.Handshake();
  ASSERT_EQ(s.Call("lifecycle.load").env.Kind, "RESPONSE");
  s.host.Drain();  // the registration, answered already

  std::string id = s.host.Request("lifecycle.unload");
  Frame reply = s.host.Next();
  EXPECT_EQ(reply.env.ID, id);
  EXPECT_EQ(resultText(reply), "{}");
  Frame unreg = s.host.Next();
  ASSERT_EQ(unreg.env.Method, "tool.unregister");
  EXPECT_EQ(unreg.env.Params.Find("names")->size(), 6u);
  EXPECT_EQ(plugin->unloads, 0);  // the shutdown waits for the host's answer
  s.host.Reply(unreg, Json());
  // A request still waiting for a worker when the shutdown reaches the request pool is answered
  // as cancelled, so the second unload is sent once the first shutdown is through.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (plugin->unloads == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(plugin->unloads, 1);

  Frame again = s.Call("lifecycle.unload");  // the stream stays open: still served
  EXPECT_EQ(resultText(again), "{}");
  EXPECT_TRUE(s.host.Quiet());
  EXPECT_EQ(plugin->unloads, 1);
  EXPECT_TRUE(s.sdk->EmitPerception(support::Context::Background(), {})->Is(pluginbus::ErrConnectionClosed()));

  EXPECT_FALSE(s.Finish().has_value());
  EXPECT_EQ(plugin->unloads, 1);
}

// When an unload's shutdown and the end of the stream meet, the body runs once
// and ServeRW returns only after it has finished.
TEST(SdkDispatchTest, ConcurrentShutdownCallersWaitForTheBody) {
  struct SlowUnload : CountingPlugin {
    support::Status OnUnload(const support::Context& ctx) override {
      std::this_thread::sleep_for(50ms);
      auto err = CountingPlugin::OnUnload(ctx);
      finished = true;
      return err;
    }
    std::atomic<bool> finished{false};
  };
  auto plugin = std::make_shared<SlowUnload>();
  Served s(plugin);
  s.Start();
  s.Handshake();
  s.host.Request("lifecycle.unload");
  EXPECT_EQ(s.host.Next().env.Kind, "RESPONSE");
  s.host.Close();
  EXPECT_FALSE(s.Finish(/*closeHost=*/false).has_value());
  EXPECT_TRUE(plugin->finished);
  EXPECT_EQ(plugin->unloads, 1);
}

}  // namespace
}  // namespace talvane::pluginsdk::testing
