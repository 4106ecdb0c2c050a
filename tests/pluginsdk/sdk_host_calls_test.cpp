// Calls to the host and their records, perceptions of a platform plugin, and runtime events delivered to subscriptions.
#include <gtest/gtest.h>

#include "pluginbus/conn.h"
#include "pluginsdk/sdk.h"
#include "pluginsdk/sdk_fake_host.h"
#include "pluginsdk/sdk_test_plugins.h"

namespace talvane::pluginsdk::testing {
namespace {

using Names = std::vector<std::string>;
// The case lambdas below capture nothing, so they can reach this context only because it lives at
// namespace scope.
const support::Context kBg = support::Context::Background();

// Only the name is set, so every other field keeps its default; that is why each encoded tool
// carries "description":"" in the expected texts.
ToolDef tool(std::string name) {
  ToolDef d;
  d.Name = std::move(name);
  return d;
}
HookDefinition hook(std::string id) {
  HookDefinition d;
  d.ID = std::move(id);
  return d;
}
// The exact text, member order included, so a check catches both changed values and reordered or
// added members.
std::string paramsText(const Frame& f) { return RawMember(f, "params"); }

// The records follow the host's accepted replies: a registration replaces the
// tool names (empty names sent, not kept), adds new hook IDs, and withdrawals
// remove every matching entry; an empty hook withdrawal forgets them all.
TEST(SdkHostCallsTest, RegistrationBookkeeping) {
  Served s(std::make_shared<BarePlugin>());
  s.StartServing();

  // Empty tool registrations and withdrawals send nothing at all; Quiet then confirms no frame
  // arrived within its 50 ms window. An empty hook withdrawal is different and does send (see
  // below).
  EXPECT_FALSE(s.sdk->RegisterTools(kBg, {}));
  EXPECT_FALSE(s.sdk->UnregisterTools(kBg, {}));
  EXPECT_FALSE(s.sdk->RegisterHooks(kBg, {}));
  EXPECT_TRUE(s.host.Quiet());

  // The second registration replaces the first set: "a" is gone and the empty name is dropped from
  // the records, leaving b and c.
  ASSERT_FALSE(s.sdk->RegisterTools(kBg, {tool("a"), tool("b")}));
  ASSERT_FALSE(s.sdk->RegisterTools(kBg, {tool("b"), tool("c"), tool("")}));
  EXPECT_EQ(SDKTestPeer::ToolNames(*s.sdk), (Names{"b", "c"}));
  // Skips the first registration's frame. The second frame still carries all three tools, the
  // empty name included, in the order given.
  s.host.Next();
  EXPECT_EQ(paramsText(s.host.Next()),
            R"({"tools":[{"name":"b","description":""},{"name":"c","description":""},{"name":"","description":""}]})");

  // "a" appears twice in the records here, and the single withdrawal removes both entries, leaving
  // only "b".
  ASSERT_FALSE(s.sdk->RegisterTools(kBg, {tool("a"), tool("b"), tool("a")}));
  ASSERT_FALSE(s.sdk->UnregisterTools(kBg, {"a"}));
  EXPECT_EQ(SDKTestPeer::ToolNames(*s.sdk), (Names{"b"}));
  // Skips the registration frame; the withdrawal frame sends the names exactly as passed.
  s.host.Next();
  EXPECT_EQ(paramsText(s.host.Next()), R"({"names":["a"]})");

  ASSERT_FALSE(s.sdk->RegisterHooks(kBg, {hook("p"), hook("q")}));
  // Hooks accumulate instead: "q" is already known, "" is dropped and the repeated "r" is added
  // once, so p, q, r remain.
  ASSERT_FALSE(s.sdk->RegisterHooks(kBg, {hook("q"), hook("r"), hook(""), hook("r")}));
  EXPECT_EQ(SDKTestPeer::HookIDs(*s.sdk), (Names{"p", "q", "r"}));
  ASSERT_FALSE(s.sdk->UnregisterHooks(kBg, {"q"}));
  EXPECT_EQ(SDKTestPeer::HookIDs(*s.sdk), (Names{"p", "r"}));
  // An empty withdrawal list clears every hook ID, yet a frame with an empty "ids" array is still
  // sent.
  ASSERT_FALSE(s.sdk->UnregisterHooks(kBg, {}));
  EXPECT_TRUE(SDKTestPeer::HookIDs(*s.sdk).empty());
  // Skips both hook registration frames; the two withdrawal frames follow in call order.
  s.host.Next();
  s.host.Next();
  EXPECT_EQ(paramsText(s.host.Next()), R"({"ids":["q"]})");
  EXPECT_EQ(paramsText(s.host.Next()), R"({"ids":[]})");
}

// A refused call returns the wrapped ERROR text and leaves the records alone;
// without a connection every call fails as closed.
TEST(SdkHostCallsTest, RefusedAndUnconnectedCalls) {
  Served s(std::make_shared<BarePlugin>());
  s.StartServing();
  ASSERT_FALSE(s.sdk->RegisterTools(kBg, {tool("a")}));
  ASSERT_FALSE(s.sdk->RegisterHooks(kBg, {hook("p")}));
  // Set after the successful registrations above, so those were answered with "{}" by
  // StartServing; each entry here replaces the earlier answer for its method.
  for (const char* method : {"tool.register", "tool.unregister", "hook.register", "hook.unregister", "perception.emit"}) {
    s.host.AnswerError(method, "INTERNAL", "refused");
  }
  struct Case {
    const char* name;
    std::function<support::Status(SDK&)> call;
    const char* want;
  };
  // Host-call failures are prefixed with the operation name, while the perception failure carries
  // the host's code and message bare.
  const Case cases[] = {
      {"register tools", [](SDK& sdk) { return sdk.RegisterTools(kBg, {tool("z")}); }, "register tools: INTERNAL: refused"},
      {"unregister tools", [](SDK& sdk) { return sdk.UnregisterTools(kBg, {"a"}); }, "unregister tools: INTERNAL: refused"},
      {"register hooks", [](SDK& sdk) { return sdk.RegisterHooks(kBg, {hook("z")}); }, "register hooks: INTERNAL: refused"},
      {"unregister hooks", [](SDK& sdk) { return sdk.UnregisterHooks(kBg, {}); }, "unregister hooks: INTERNAL: refused"},
      {"perception", [](SDK& sdk) { return sdk.EmitPerception(kBg, {{"k", Json(1)}}); }, "INTERNAL: refused"},
  };
  // Never served, so it has no connection; each call fails with the closed-connection error, which
  // Is() matches.
  auto unconnected = SDK::New(std::make_shared<BarePlugin>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::Status err = c.call(*s.sdk);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), c.want);
    support::Status closed = c.call(*unconnected);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->Message(), "pluginbus: connection closed");
    EXPECT_TRUE(closed->Is(pluginbus::ErrConnectionClosed()));
  }
  // The refusals left the records untouched: "z" was not added and "a" was not withdrawn.
  EXPECT_EQ(SDKTestPeer::ToolNames(*s.sdk), (Names{"a"}));
  EXPECT_EQ(SDKTestPeer::HookIDs(*s.sdk), (Names{"p"}));
}

// A platform plugin: the load names the platform and starts perceiving on a
// thread of its own; emitted perceptions reach the host (a refused one is
// logged); the unload stops perceiving; sends combine result and error.
class ChatPlugin : public PTPlugin {
 public:
  std::string PluginID() const override { return "chat-plugin"; }
  support::Status OnLoad(const support::Context&, const support::Json::Object&) override { return {}; }
  support::Status OnUnload(const support::Context&) override { return {}; }
  std::string PlatformName() const override { return "chat"; }
  // The outcome depends on target.Platform. "both" returns a result together with an error,
  // "error" returns only an error, "none" returns neither, and anything else returns plain
  // success.
  SendOutcome SendMessage(const support::Context&, const TransmissionTarget& target, const UnifiedMessage&) override {
    SendResult r;
    r.Success = true;
    r.PlatformMessageID = "m1";
    if (target.Platform == "both") return SendOutcome{r, support::Error::New("late")};
    if (target.Platform == "error") return SendOutcome{std::nullopt, support::Error::New("down")};
    if (target.Platform == "none") return SendOutcome{};
    return SendOutcome{r, {}};
  }
  // Emits once before anything else. It then either fails at once or sleeps 20 s, a wait that only
  // the context's end can cut short while the service runs.
  support::Status StartPerception(const support::Context& ctx,
                                  std::function<void(const support::Json::Object&)> emit) override {
    emit({{"seen", Json(1)}});
    if (failStart) return support::Error::New("perception broke");
    return support::SleepFor(ctx, std::chrono::seconds(20));
  }
  // Counted so the test can check that unload stops perceiving exactly once.
  support::Status StopPerception(const support::Context&) override {
    ++stops;
    return {};
  }
  std::atomic<bool> failStart{false};
  std::atomic<int> stops{0};
};

TEST(SdkHostCallsTest, PlatformPluginPerceivesAndSends) {
  LogCapture logs;
  auto plugin = std::make_shared<ChatPlugin>();
  Served s(plugin);
  // Set before Start, so the one perception emitted during the load is refused; the SDK must log
  // this rather than fail the load.
  s.host.AnswerError("perception.emit", "INTERNAL", "full");
  s.Start();
  s.Handshake();
  Frame load = s.Call("lifecycle.load");
  EXPECT_EQ(resultText(load), R"({"platform_name":"chat"})");
  // The emit comes from the perception thread. Other frames may come before it, so NextCall
  // searches the queue instead of taking the next frame.
  Frame emit = s.host.NextCall("perception.emit");
  EXPECT_EQ(paramsText(emit), R"({"message":{"seen":1}})");

  struct Case {
    const char* platform;
    const char* want;
  };
  // When an error accompanies a result, success becomes false but the message ID is kept; with
  // neither a result nor an error, the SDK supplies "nil send result".
  const Case cases[] = {
      {"ok", R"({"success":true,"platform_message_id":"m1"})"},
      {"both", R"({"success":false,"platform_message_id":"m1","error":"late"})"},
      {"error", R"({"success":false,"error":"down"})"},
      {"none", R"({"success":false,"error":"nil send result"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    Frame reply = s.Call("transmission.send", Json(Json::Object{{"target", Json(Json::Object{{"platform", Json(c.platform)}})},
                                                                 {"message", ParseOrDie(R"({"parts":[]})")}}));
    EXPECT_EQ(resultText(reply), c.want);
  }

  // The unload must call StopPerception; Finish then closes the host's end and joins ServeRW.
  EXPECT_EQ(s.Call("lifecycle.unload").env.Kind, "RESPONSE");
  EXPECT_FALSE(s.Finish().has_value());  // joins the perception thread, ended by the shutdown
  EXPECT_EQ(plugin->stops, 1);
  auto emitFailed = logs.Find("pluginsdk.emit_failed");
  ASSERT_TRUE(emitFailed.has_value());
  EXPECT_EQ(emitFailed->level, support::LogLevel::kWarn);
  ASSERT_EQ(emitFailed->attrs.back().key, "err");
  EXPECT_EQ(emitFailed->attrs.back().value, "INTERNAL: full");
  // The sleep ended through cancellation at shutdown, and that is not treated as a perception
  // failure.
  EXPECT_FALSE(logs.Find("pluginsdk.perception_failed").has_value());  // ended by cancellation: not logged
}

// Perceiving that fails while the service is live is logged.
TEST(SdkHostCallsTest, PerceptionFailureIsLogged) {
  LogCapture logs;
  auto plugin = std::make_shared<ChatPlugin>();
  // Perceiving now returns "perception broke" right after its emit; the emit itself is answered
  // with a null result, so only the failure is logged.
  plugin->failStart = true;
  Served s(plugin);
  s.host.Answer("perception.emit", Json());
  s.Start();
  s.Handshake();
  ASSERT_EQ(s.Call("lifecycle.load").env.Kind, "RESPONSE");
  // Waited for before Finish, so the failure is seen while the service is still live, not during
  // shutdown.
  auto failed = logs.WaitFor("pluginsdk.perception_failed");
  EXPECT_FALSE(s.Finish().has_value());
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->attrs.back().value, "perception broke");
}

// An "event.deliver" that cannot be decoded is logged and not answered; other
// EVENT methods are ignored.
TEST(SdkHostCallsTest, UndecodableEventIsLogged) {
  LogCapture logs;
  Served s(std::make_shared<BarePlugin>());
  s.Start();
  s.Handshake();
  // An EVENT with an unrelated method is ignored without a log. The "event.deliver" below has a
  // string where an object is required.
  s.host.Event("event.other", ParseOrDie(R"({"event":"x"})"));
  s.host.Event("event.deliver", ParseOrDie(R"({"subscription_id":"s","event":"not an object"})"));
  // Quiet shows that neither EVENT drew any frame in reply.
  EXPECT_TRUE(s.host.Quiet());
  EXPECT_FALSE(s.Finish().has_value());
  std::vector<LogCapture::Record> records;
  // Records below warning level are filtered out, so exactly one warning proves the unrelated
  // method logged nothing at that level.
  for (auto& r : logs.Records()) {
    if (r.level >= support::LogLevel::kWarn) records.push_back(r);
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "pluginsdk.event_decode_failed");
  EXPECT_EQ(records[0].level, support::LogLevel::kWarn);
  ASSERT_EQ(records[0].attrs.back().key, "err");
  EXPECT_NE(records[0].attrs.back().value.find("cannot unmarshal string"), std::string::npos);
}

// A subscription's handler gets its events on a thread of its own (a blocked
// handler does not hold up the bus) until the topic is unsubscribed.
TEST(SdkHostCallsTest, SubscribedHandlerReceivesEvents) {
  struct Case {
    bool agent;
    const char* subscribe;
    const char* unsubscribe;
  };
  // The plain and agent subscription kinds share the same flow and differ only in method names and
  // SDK entry points.
  for (const Case& c : {Case{false, "event.subscribe", "event.unsubscribe"},
                        Case{true, "agent.event.subscribe", "agent.event.unsubscribe"}}) {
    SCOPED_TRACE(c.subscribe);
    Served s(std::make_shared<BarePlugin>());
    s.host.Answer(c.subscribe, ParseOrDie(R"({"subscription_id":"s1"})"));
    s.host.Answer(c.unsubscribe, Json());
    s.Start();
    s.Handshake();

    std::mutex mu;
    std::vector<RuntimeEvent> seen;  // guarded by mu
    support::Event arrived, release;
    // Records the event, signals arrival, then blocks until released or the context ends, standing
    // in for a slow handler.
    EventHandler handler = [&](const support::Context& ctx, const RuntimeEvent& event) {
      {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(event);
      }
      arrived.Set();
      (void)release.Wait(ctx);
    };
    // Member-function pointers let one body drive either kind.
    auto subscribe = c.agent ? &SDK::SubscribeAgentEvents : &SDK::SubscribeEvent;
    auto unsubscribe = c.agent ? &SDK::UnsubscribeAgentEvents : &SDK::UnsubscribeEvent;
    ASSERT_FALSE(((*s.sdk).*subscribe)(kBg, "topic.a", handler));
    EXPECT_EQ(paramsText(s.host.Next()), R"({"topic":"topic.a"})");

    s.host.Event("event.deliver",
                 ParseOrDie(R"({"subscription_id":"s1","event":{"type":"t","data":{"n":1},"source":"src"}})"));
    // The handler is now blocked. The round trip below still succeeds, which shows the bus kept
    // reading rather than waiting on the handler.
    ASSERT_FALSE(arrived.Wait(support::WithTimeout(kBg, 5s).first));
    EXPECT_EQ(s.Call("lifecycle.config.get").env.Kind, "RESPONSE");  // the handler is still blocked
    release.Set();
    {
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].Type, "t");
      EXPECT_EQ(seen[0].Source, "src");
      // A JSON number decodes as a double, hence the 1.0.
      EXPECT_EQ(seen[0].Data.at("n"), Json(1.0));
    }

    ASSERT_FALSE(((*s.sdk).*unsubscribe)(kBg, "topic.a"));
    // The withdrawal sends the ID from the host's subscribe reply along with the topic.
    EXPECT_EQ(paramsText(s.host.Next()), R"({"subscription_id":"s1","topic":"topic.a"})");
    // After the withdrawal, a delivery to "s1" finds no handler, so seen stays at one entry.
    s.host.Event("event.deliver", ParseOrDie(R"({"subscription_id":"s1","event":{"type":"t2"}})"));
    EXPECT_TRUE(s.host.Quiet());
    EXPECT_FALSE(s.Finish().has_value());
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen.size(), 1u);
  }
}

// A subscription the host answers without an ID fails and keeps no handler.
TEST(SdkHostCallsTest, SubscriptionWithoutID) {
  Served s(std::make_shared<BarePlugin>());
  s.host.Answer("event.subscribe", ParseOrDie("{}"));
  s.Start();
  s.Handshake();
  auto err = s.sdk->SubscribeEvent(kBg, "t", [](const support::Context&, const RuntimeEvent&) {});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "subscribe event: host returned no subscription_id");
  // The failed subscription stored nothing, so the unsubscribe succeeds without writing a frame.
  EXPECT_FALSE(s.sdk->UnsubscribeEvent(kBg, "t"));  // nothing subscribed: nothing sent
  // Takes the subscribe frame; Quiet then shows that no unsubscribe frame followed it.
  s.host.Next();
  EXPECT_TRUE(s.host.Quiet());
}

}  // namespace
}  // namespace talvane::pluginsdk::testing
