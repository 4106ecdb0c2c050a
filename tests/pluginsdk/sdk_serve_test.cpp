// Serving one stream: the handshake on the wire, its failures, the wanted capabilities and how serving ends.
#include <cstdlib>

#include <gtest/gtest.h>

#include "pluginbus/conn.h"
#include "pluginsdk/sdk.h"
#include "pluginsdk/sdk_fake_host.h"
#include "pluginsdk/sdk_test_plugins.h"

namespace talvane::pluginsdk::testing {
namespace {

// Restores YARVEX_PLUGIN_CAPS when a test is done with it.
class CapsEnv {
 public:
  CapsEnv() {
    if (const char* v = std::getenv("YARVEX_PLUGIN_CAPS")) saved_ = v;
  }
  ~CapsEnv() {
    if (saved_) {
      ::setenv("YARVEX_PLUGIN_CAPS", saved_->c_str(), 1);
    } else {
      ::unsetenv("YARVEX_PLUGIN_CAPS");
    }
  }
  void Set(const char* value) {
    if (value == nullptr) {
      ::unsetenv("YARVEX_PLUGIN_CAPS");
    } else {
      ::setenv("YARVEX_PLUGIN_CAPS", value, 1);
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The hello is the first frame, with exactly the agreed params and meta; the
// granted capabilities then ride on every later call.
TEST(SdkServeTest, HandshakeOnTheWireAndGrantedCapsOnLaterCalls) {
  Served s(std::make_shared<CountingPlugin>());
  s.sdk->SetCapsWanted({"tool.register", "system.ping"});
  s.host.Answer("tool.register", ParseOrDie("{}"));
  s.Start();
  Frame hello = s.Handshake(ParseOrDie(R"({"caps_granted":["tool.register","llm.complete"],"server_version":"x"})"));

  EXPECT_EQ(hello.raw, R"({"jsonrpc":"2.0","id":")" + hello.env.ID +
                           R"(","kind":"REQUEST","method":"system.hello","params":{"plugin_id":"demo","name":"demo",)"
                           R"("protocol_version":1,"caps_want":["tool.register","system.ping"]},"flags":{},)"
                           R"("meta":{"plugin_id":"demo"}})");
  EXPECT_EQ(hello.env.ID.size(), 36u);

  Frame reply = s.Call("lifecycle.load", ParseOrDie(R"({"config":{}})"));
  EXPECT_EQ(reply.env.Kind, "RESPONSE");
  std::vector<std::string> granted = {"tool.register", "llm.complete"};
  EXPECT_EQ(SDKTestPeer::CapsGranted(*s.sdk), granted);
  EXPECT_FALSE(s.Finish().has_value());
}

// Capabilities from the environment when none were set: split at commas,
// trimmed, empty pieces dropped; only commas leaves "caps_want" out; unset or
// empty gives the 53 built-in names; an explicit list wins over the variable.
TEST(SdkServeTest, WantedCapabilities) {
  CapsEnv env;
  struct Case {
    const char* name;
    const char* env;
    std::vector<std::string> explicitCaps;
    std::optional<std::vector<std::string>> want;  // absent: "caps_want" left out
  };
  const std::vector<std::string> twoNames = {"tool.register", "event.subscribe"};
  const Case cases[] = {
      {"blanks_and_double_comma", "  tool.register ,,\tevent.subscribe  ", {}, twoNames},
      {"only_a_comma", ",", {}, std::nullopt},
      {"explicit_wins", "tool.register", {"a", "b"}, std::vector<std::string>{"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.Set(c.env);
    Served s(std::make_shared<CountingPlugin>());
    if (!c.explicitCaps.empty()) s.sdk->SetCapsWanted(c.explicitCaps);
    s.Start();
    Frame hello = s.Handshake();
    const Json* wanted = hello.env.Params.Find("caps_want");
    if (!c.want) {
      EXPECT_EQ(wanted, nullptr) << hello.raw;
    } else {
      ASSERT_NE(wanted, nullptr) << hello.raw;
      std::vector<std::string> got;
      for (const Json& name : wanted->AsArray()) got.push_back(name.AsString());
      EXPECT_EQ(got, *c.want);
    }
    EXPECT_FALSE(s.Finish().has_value());
  }

  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    env.Set(value);
    auto sdk = SDK::New(std::make_shared<CountingPlugin>());
    std::vector<std::string> caps = SDKTestPeer::CapsWanted(*sdk);
    ASSERT_EQ(caps.size(), 53u);
    EXPECT_EQ(caps.front(), "tool.register");
    EXPECT_EQ(caps[6], "transmission.send");
    EXPECT_EQ(caps[25], "system.ping");
    EXPECT_EQ(caps.back(), "resource.read");
  }
}

// White space is trimmed as Unicode defines it (no-break and ideographic
// spaces too); repeats stay.
TEST(SdkServeTest, SplitCSV) {
  EXPECT_EQ(splitCSV("a, b ,a"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(splitCSV("\xC2\xA0x\xE3\x80\x80,\xE2\x80\x83,y\xE3\x80\x80z"), (std::vector<std::string>{"x", "y\xE3\x80\x80z"}));
  EXPECT_TRUE(splitCSV(" , ,").empty());
  EXPECT_TRUE(splitCSV("").empty());
}

// Every way the handshake fails ends ServeRW with the wrapped cause, closes
// the stream and runs no shutdown.
TEST(SdkServeTest, HandshakeFailures) {
  enum class Host { kError, kTextCaps, kClose, kSilent };
  struct Case {
    const char* name;
    Host host;
    std::string want;
  };
  const Case cases[] = {
      {"error_reply", Host::kError, "system.hello: INTERNAL: no entry"},
      {"caps_as_text", Host::kTextCaps, "decode hello: "},
      {"stream_closed", Host::kClose, "system.hello: pluginbus: connection closed"},
      {"no_answer", Host::kSilent, "system.hello: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = std::make_shared<CountingPlugin>();
    Served s(plugin, 100ms);
    s.Start();
    Frame hello = s.host.Next();
    ASSERT_EQ(hello.env.Method, "system.hello");
    switch (c.host) {
      case Host::kError: s.host.ReplyError(hello, "INTERNAL", "no entry"); break;
      case Host::kTextCaps: s.host.Reply(hello, ParseOrDie(R"({"caps_granted":"tool.register"})")); break;
      case Host::kClose: s.host.Close(); break;
      case Host::kSilent: {
        Frame cancel = s.host.Next();
        EXPECT_EQ(cancel.raw, R"({"jsonrpc":"2.0","id":")" + hello.env.ID + R"(","reply_to":")" + hello.env.ID +
                                  R"(","kind":"CANCEL","flags":{},"meta":{}})");
        break;
      }
    }
    support::Status err = s.Finish(/*closeHost=*/false);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message().substr(0, c.want.size()), c.want);
    if (c.host == Host::kTextCaps) {
      EXPECT_NE(err->Message(), c.want);  // the reader's own text follows
    }
    if (c.host == Host::kClose) {
      EXPECT_TRUE(err->Is(pluginbus::ErrConnectionClosed()));
    }
    EXPECT_TRUE(s.host.WaitEnd());
    EXPECT_EQ(plugin->unloads, 0);
  }
}

// A hello answered without a result, or with no capabilities, succeeds, and
// later calls carry no "caps".
TEST(SdkServeTest, HandshakeWithoutGrantedCaps) {
  for (const char* result : {"null", R"({"caps_granted":[]})"}) {
    SCOPED_TRACE(result);
    Served s(std::make_shared<CountingPlugin>());
    s.Start();
    s.Handshake(ParseOrDie(result));
    s.host.Request("lifecycle.load");
    Frame reg = s.host.NextCall("tool.register");
    EXPECT_EQ(reg.json.Find("meta")->ToObject(), ParseOrDie(R"({"plugin_id":"demo"})").ToObject()) << reg.raw;
    s.host.Reply(reg, Json());
    EXPECT_FALSE(s.Finish().has_value());
  }
}

// A request that arrives before the hello is answered is served at once.
TEST(SdkServeTest, RequestBeforeHelloReplyIsServed) {
  Served s(std::make_shared<CountingPlugin>());
  s.Start();
  Frame hello = s.host.Next();
  Frame reply = s.Call("lifecycle.config.get");
  EXPECT_EQ(reply.raw.find(R"("result":{"config":{}})") != std::string::npos, true) << reply.raw;
  s.host.Reply(hello, Json());
  EXPECT_FALSE(s.Finish().has_value());
}

// The granted capabilities are in place as soon as the hello reply has been read: a load read right behind it,
// in the same write, always registers with them.
TEST(SdkServeTest, LoadReadAfterHelloReplyRegistersWithGrantedCaps) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Served s(std::make_shared<CountingPlugin>());
    s.host.Answer("tool.register", Json());
    s.Start();
    Frame hello = s.host.Next();
    pluginbus::Envelope reply;
    reply.ID = hello.env.ID;
    reply.Kind = pluginbus::kKindResponse;
    reply.Result = ParseOrDie(R"({"caps_granted":["tool.register"]})");
    pluginbus::Envelope load;
    load.ID = "load";
    load.Kind = pluginbus::kKindRequest;
    load.Method = "lifecycle.load";
    s.host.SendRaw(FakeHost::FrameOf(reply) + FakeHost::FrameOf(load));
    Frame reg = s.host.NextCall("tool.register");
    EXPECT_NE(reg.raw.find(R"("meta":{"plugin_id":"demo","caps":["tool.register"]})"), std::string::npos) << reg.raw;
    EXPECT_EQ(s.host.NextMatching([](const Frame& f) { return f.env.ID == "load"; }).env.Kind, "RESPONSE");
    EXPECT_FALSE(s.Finish().has_value());
  }
}

// A load read before the hello reply is served at once and does not wait for the handshake: it registers
// without capabilities (none are granted yet) and is answered; the handshake then completes, and later
// calls carry what it granted.
TEST(SdkServeTest, LoadBeforeHelloReplyIsServedWithoutCaps) {
  Served s(std::make_shared<CountingPlugin>());
  s.Start();
  Frame hello = s.host.Next();
  std::string loadID = s.host.Request("lifecycle.load");
  Frame reg = s.host.NextCall("tool.register");
  EXPECT_NE(reg.raw.find(R"("meta":{"plugin_id":"demo"})"), std::string::npos) << reg.raw;
  s.host.Reply(reg, Json());
  EXPECT_EQ(s.host.NextMatching([&](const Frame& f) { return f.env.ID == loadID; }).env.Kind, "RESPONSE");

  s.host.Reply(hello, ParseOrDie(R"({"caps_granted":["tool.register"]})"));
  s.host.Answer("tool.register", Json());
  std::string updateID = s.host.Request("lifecycle.config.update");
  Frame unreg = s.host.NextCall("tool.unregister");
  EXPECT_NE(unreg.raw.find(R"("meta":{"plugin_id":"demo","caps":["tool.register"]})"), std::string::npos)
      << unreg.raw;
  s.host.Reply(unreg, Json());
  EXPECT_EQ(s.host.NextMatching([&](const Frame& f) { return f.env.ID == updateID; }).env.Kind, "RESPONSE");
  EXPECT_FALSE(s.Finish().has_value());
}

// Waits until every abandoned task thread has ended; false if some are still running after `limit`.
bool AbandonedThreadsEnd(std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; AbandonedTaskThreads() != 0;) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Work that ignores its cancellation does not keep serving from ending, whether serving ends with the stream or
// with a failed handshake: after a grace period it is abandoned (counted until it ends) and ServeRW returns.
TEST(SdkServeTest, StuckWorkIsAbandonedWhenServingEnds) {
  for (bool failHandshake : {false, true}) {
    SCOPED_TRACE(failHandshake ? "failed handshake" : "end of stream");
    auto plugin = std::make_shared<CountingPlugin>();
    support::Event entered;
    support::Event release;
    ToolDef def;
    def.Name = "stuck";
    ASSERT_FALSE(plugin->AddTool(def, [entered, release](const support::Context&, const Json::Object&) mutable {
      entered.Set();
      (void)release.Wait(support::Context::Background());  // deaf to its own context
      return ExecuteResult{};
    }));
    LogCapture logs;
    Served s(plugin);
    s.Start();
    Frame hello = s.host.Next();
    s.host.Request("tool.execute", ParseOrDie(R"({"name":"stuck"})"));
    ASSERT_FALSE(entered.Wait(support::WithTimeout(support::Context::Background(), 5s).first));
    if (failHandshake) {
      s.host.ReplyError(hello, "INTERNAL", "no");
    } else {
      s.host.Reply(hello, Json());
      s.host.Close();
    }
    EXPECT_TRUE(s.WaitServed(20s));
    EXPECT_EQ(AbandonedTaskThreads(), 1u);
    EXPECT_TRUE(logs.Find("pluginsdk.tasks_abandoned").has_value());
    release.Set();
    EXPECT_TRUE(AbandonedThreadsEnd());
    support::Status result = s.Finish();
    EXPECT_EQ(result.has_value(), failHandshake);
  }
}

// A reply blocked because the host stopped reading does not keep serving from ending when the host closes its
// end for writing: over a stream whose Close does nothing (as standard output) the blocked thread is abandoned,
// ServeRW returns, and the reply still arrives whole once the host reads again.
TEST(SdkServeTest, BlockedReplyIsAbandonedWhenTheStreamEnds) {
  auto plugin = std::make_shared<CountingPlugin>();
  support::Event started;
  ToolDef def;
  def.Name = "big";
  ASSERT_FALSE(plugin->AddTool(def, [started](const support::Context&, const Json::Object&) mutable {
    started.Set();
    ToolResult r;
    r.Success = true;
    r.Output = std::string(size_t{8} << 20, 'x');  // far more than the stream buffers
    return ExecuteResult{r, {}};
  }));
  Served s(plugin);
  s.Start(support::Context::Background(), std::make_shared<NoCloseStream>(s.host.PluginStream()));
  s.Handshake();
  s.host.PauseReading();
  std::string big = s.host.Request("tool.execute", ParseOrDie(R"({"name":"big"})"));
  std::string echo = s.host.Request("tool.execute", ParseOrDie(R"({"name":"echo"})"));
  // The end of input answers requests still waiting for a worker as cancelled, so the big one must
  // be running before the host closes its end.
  ASSERT_FALSE(started.Wait(support::WithTimeout(support::Context::Background(), 5s).first));
  s.host.CloseWrite();
  EXPECT_TRUE(s.WaitServed(20s));
  EXPECT_GE(AbandonedTaskThreads(), 1u);
  s.host.ResumeReading();
  Frame bigReply = s.host.NextMatching([&](const Frame& f) { return f.env.ID == big; }, 20s);
  const Json* output = bigReply.env.Result.Find("output");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->AsString().size(), size_t{8} << 20);
  EXPECT_EQ(s.host.NextMatching([&](const Frame& f) { return f.env.ID == echo; }).env.Kind, "RESPONSE");
  EXPECT_TRUE(AbandonedThreadsEnd());
  EXPECT_FALSE(s.Finish().has_value());
}

// Serving ends with the stream or with the caller's context; either way the
// shutdown runs once (registered tools withdrawn, OnUnload) and ServeRW
// returns no error.
TEST(SdkServeTest, ServingEndsWithStreamOrCallerContext) {
  for (bool byContext : {false, true}) {
    SCOPED_TRACE(byContext ? "caller context" : "end of stream");
    auto plugin = std::make_shared<CountingPlugin>();
    Served s(plugin);
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    s.host.Answer("tool.register", Json());
    s.Start(ctx);
    s.Handshake();
    ASSERT_EQ(s.Call("lifecycle.load").env.Kind, "RESPONSE");
    if (byContext) {
      cancel();
      Frame unreg = s.host.NextCall("tool.unregister");
      s.host.Reply(unreg, Json());
      EXPECT_TRUE(s.host.WaitEnd());  // the shutdown closed the plugin's end
      EXPECT_FALSE(s.Finish(/*closeHost=*/false).has_value());
    } else {
      EXPECT_FALSE(s.Finish().has_value());
    }
    EXPECT_EQ(plugin->unloads, 1);
    cancel();
  }
}

// ServeRW without a stream fails and touches nothing.
TEST(SdkServeTest, NoStream) {
  auto sdk = SDK::New(std::make_shared<CountingPlugin>());
  auto err = sdk->ServeRW(support::Context::Background(), nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "nil plugin connection");
  EXPECT_TRUE(sdk->RegisterTools(support::Context::Background(), {ToolDef{"x", "", {}, {}, false, false}})
                  ->Is(pluginbus::ErrConnectionClosed()));
}

}  // namespace
}  // namespace talvane::pluginsdk::testing
