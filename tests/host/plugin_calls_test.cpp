// The host's answers to a plugin's calls and its record of tools, hooks and perceptions, without a plugin process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/plugin_calls.h"

namespace talvane::host {
namespace {

using support::Json;
using ::testing::ElementsAre;

// The capabilities granted to most Serve calls below, passed as its third argument; the refusal
// cases pass a narrower list instead.
const std::vector<std::string> kAll = {"tool.register", "tool.unregister", "hook.register",
                                       "hook.unregister", "perception.emit", "system.ping", "system.log"};

// Builds tool.register params of the form {"tools": [{"name", "description"}, ...]}; for example
// tools({{"a", "1"}}) yields one entry named "a".
Json tools(std::initializer_list<std::pair<const char*, const char*>> defs) {
  Json::Array list;
  for (const auto& [name, description] : defs) list.emplace_back(Json::Object{{"name", Json(name)}, {"description", Json(description)}});
  return Json(Json::Object{{"tools", Json(std::move(list))}});
}

// Renders each recorded tool as "name:description", so a test can tell a replaced registration
// from the first one ("b:1" versus "b:2").
std::vector<std::string> toolNames(const PluginCalls& calls) {
  std::vector<std::string> out;
  for (const auto& t : calls.Tools()) out.push_back(t.Name + ":" + t.Description);
  return out;
}

// Registration adds or replaces by name, withdrawal removes exactly the names given.
TEST(PluginCallsTest, ToolsAreRecordedByName) {
  // No perception or log callbacks are given here, since this test serves only tool calls.
  PluginCalls calls(nullptr, nullptr);
  EXPECT_FALSE(calls.Serve("tool.register", tools({{"a", "1"}, {"b", "1"}}), kAll).error);
  // "b" is registered again with description "2": the expected order a, b, c shows it is replaced
  // in place rather than appended a second time.
  EXPECT_FALSE(calls.Serve("tool.register", tools({{"b", "2"}, {"c", "2"}}), kAll).error);
  EXPECT_THAT(toolNames(calls), ElementsAre("a:1", "b:2", "c:2"));
  // "zz" was never registered, yet the withdrawal is still answered with accepted true, and only
  // "a" and "c" disappear.
  auto withdrawn = calls.Serve("tool.unregister", Json(Json::Object{{"names", Json(Json::Array{"a", "c", "zz"})}}), kAll);
  EXPECT_FALSE(withdrawn.error);
  EXPECT_EQ(withdrawn.result, Json(Json::Object{{"accepted", true}}));
  EXPECT_THAT(toolNames(calls), ElementsAre("b:2"));
  ASSERT_TRUE(calls.Tool("b").has_value());
  EXPECT_FALSE(calls.Tool("a").has_value());
}

// Hooks are withdrawn by ID, and an absent or empty list withdraws them all.
TEST(PluginCallsTest, HooksAndTheirWithdrawal) {
  PluginCalls calls(nullptr, nullptr);
  // Two hooks, "p" and "q", on the same tool; the same params are served again further down to
  // refill the record after a partial withdrawal.
  auto hooks = Json(Json::Object{{"hooks", Json(Json::Array{Json::Object{{"id", "p"}, {"type", "pre"}, {"tool_name", "x"}},
                                                            Json::Object{{"id", "q"}, {"type", "pre"}, {"tool_name", "x"}}})}});
  EXPECT_FALSE(calls.Serve("hook.register", hooks, kAll).error);
  EXPECT_FALSE(calls.Serve("hook.unregister", Json(Json::Object{{"ids", Json(Json::Array{"p"})}}), kAll).error);
  ASSERT_EQ(calls.Hooks().size(), 1u);
  EXPECT_EQ(calls.Hooks()[0].ID, "q");
  EXPECT_FALSE(calls.Serve("hook.register", hooks, kAll).error);
  // A null "ids" value counts as absent, so every hook is withdrawn.
  EXPECT_FALSE(calls.Serve("hook.unregister", Json(Json::Object{{"ids", Json()}}), kAll).error);
  EXPECT_TRUE(calls.Hooks().empty());
}

// Perceptions are kept and handed on; ping and log answer at once.
TEST(PluginCallsTest, PerceptionsPingAndLog) {
  std::vector<Json::Object> handed;
  std::vector<Json> logged;
  // The first callback collects each emitted perception message, the second each log payload, so
  // the test can check that both were handed on.
  PluginCalls calls([&](const Json::Object& m) { handed.push_back(m); }, [&](const Json& p) { logged.push_back(p); });
  const Json::Object message = {{"kind", "screen"}, {"text", "changed"}};
  EXPECT_FALSE(calls.Serve("perception.emit", Json(Json::Object{{"message", Json(message)}}), kAll).error);
  EXPECT_THAT(handed, ElementsAre(message));
  EXPECT_THAT(calls.Perceptions(), ElementsAre(message));
  // Ping carries null params and is answered directly with {"pong": true}.
  EXPECT_EQ(calls.Serve("system.ping", Json(), kAll).result, Json(Json::Object{{"pong", true}}));
  EXPECT_FALSE(calls.Serve("system.log", Json(Json::Object{{"msg", "hi"}}), kAll).error);
  EXPECT_EQ(logged.size(), 1u);
}

// Refusals: a capability not granted, params of the wrong shape, an unknown subject; none changes the record.
TEST(PluginCallsTest, Refusals) {
  // One refusal: the method served, its params, the grant, and the expected error code and
  // message; an empty message means only the code is checked.
  struct Case {
    const char* name;
    std::string method;
    Json params;
    std::vector<std::string> granted;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"not granted", "tool.register", tools({{"a", ""}}), {"tool.unregister"}, "FORBIDDEN",
       "capability not granted: tool.register"},
      {"tools not a list", "tool.register", Json(Json::Object{{"tools", "a"}}), kAll, "INVALID_PARAMS", ""},
      {"params not an object", "tool.unregister", Json("a"), kAll, "INVALID_PARAMS", "params must be an object"},
      {"nameless tool", "tool.register", tools({{"", "x"}}), kAll, "INVALID_PARAMS", "a tool has no name"},
      {"unknown subject", "memory.recall", Json(), kAll, "UNKNOWN_METHOD", "unknown method: memory.recall"},
      {"case matters", "Tool.Register", tools({{"a", ""}}), kAll, "UNKNOWN_METHOD", "unknown method: Tool.Register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so the empty-tools check below shows that this refusal alone
    // left nothing behind.
    PluginCalls calls(nullptr, nullptr);
    auto answer = calls.Serve(c.method, c.params, c.granted);
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->Code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error->Message, c.message);
    }
    // None of these refusals is marked retryable.
    EXPECT_FALSE(answer.error->Retryable);
    EXPECT_TRUE(calls.Tools().empty());
  }
}

}  // namespace
}  // namespace talvane::host
