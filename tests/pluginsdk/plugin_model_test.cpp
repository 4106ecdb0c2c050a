// Tests of the plugin model: the wire form of the host records and the tool plugin base's registry.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pluginsdk/plugin.h"
#include "pluginsdk/records.h"
#include "pluginsdk/tool_plugin_base.h"
#include "support/context.h"
#include "support/json.h"
#include "support/json_record.h"

namespace talvane::pluginsdk {
namespace {

using support::Json;

template <class T>
std::string Wire(const T& value) {
  auto text = support::EncodeJson(value);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : std::string();
}

// A handler that answers with a successful result carrying `output`.
ToolHandler Answer(std::string output) {
  return [output](const support::Context&, const Json::Object&) {
    ToolResult result;
    result.Success = true;
    result.Output = output;
    return ExecuteResult{result, {}};
  };
}

ToolDef Def(std::string name, std::string description = "") {
  ToolDef def;
  def.Name = std::move(name);
  def.Description = std::move(description);
  return def;
}

// A fully filled ToolDef is written with every key, in table order, with map keys sorted.
TEST(RecordWireTest, FullToolDefKeepsFieldOrder) {
  ToolParam param;
  param.Name = "format";
  param.Type = "string";
  param.Description = "图片格式";
  param.Required = true;
  param.Enum = {"png", "jpeg"};
  param.Default = "png";
  param.Items = {{"type", "string"}};
  param.Properties = {{"b", 1}, {"a", 2}};
  ToolDef def = Def("screenshot", "截取屏幕 <全部>");
  def.Parameters = {param};
  def.ParallelGroup = "desktop";
  def.Internal = true;
  def.CleanupSupported = true;

  EXPECT_EQ(Wire(def),
            R"({"name":"screenshot","description":"截取屏幕 \u003c全部\u003e","parameters":[)"
            R"({"name":"format","type":"string","description":"图片格式","required":true,"enum":["png","jpeg"],)"
            R"("default":"png","items":{"type":"string"},"properties":{"a":2,"b":1}}],)"
            R"("parallel_group":"desktop","internal":true,"cleanup_supported":true})");
}

// Omission rules: empty fields drop out, "always" fields and present optionals stay, and a
// default of false, 0 or "" is written while no default is not.
TEST(RecordWireTest, OmissionRules) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  auto param = [](Json def) {
    ToolParam p;
    p.Name = "x";
    p.Type = "boolean";
    p.Default = std::move(def);
    return p;
  };
  ToolDef emptyGroup = Def("a");
  emptyGroup.ParallelGroup = "";
  ToolResult failed;
  failed.Error = "boom";
  ToolResult hinted;
  hinted.Success = true;
  hinted.TokenHint = 0;
  TransmissionTarget target;
  target.Platform = "chat";
  target.PlatformChatID = "";
  SendResult sent;
  sent.Success = true;
  sent.Error = "";

  const Case cases[] = {
      {"param_default_false", Wire(param(false)),
       R"({"name":"x","type":"boolean","description":"","required":false,"default":false})"},
      {"param_default_zero", Wire(param(0)), R"({"name":"x","type":"boolean","description":"","required":false,"default":0})"},
      {"param_default_empty_text", Wire(param("")),
       R"({"name":"x","type":"boolean","description":"","required":false,"default":""})"},
      {"param_no_default", Wire(param(Json())), R"({"name":"x","type":"boolean","description":"","required":false})"},
      {"tooldef_minimal", Wire(Def("a")), R"({"name":"a","description":""})"},
      {"tooldef_empty_parallel_group", Wire(emptyGroup), R"({"name":"a","description":"","parallel_group":""})"},
      {"result_empty_data", Wire(failed), R"({"success":false,"error":"boom"})"},
      {"result_zero_token_hint", Wire(hinted), R"({"success":true,"token_hint":0})"},
      {"hook_definition_minimal", Wire(HookDefinition{}), R"({"id":"","type":"","tool_name":""})"},
      {"hook_decision_minimal", Wire(HookDecision{}), R"({"decision":""})"},
      {"runtime_event_minimal", Wire(RuntimeEvent{}), R"({"type":""})"},
      {"message_parts_always", Wire(UnifiedMessage{}), R"({"parts":[]})"},
      {"target_present_empty_chat", Wire(target), R"({"platform":"chat","platform_chat_id":""})"},
      {"send_present_empty_error", Wire(sent), R"({"success":true,"error":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A HookEvent always carries its time, as RFC 3339 text in the offset it came with.
TEST(RecordWireTest, HookEventTime) {
  auto when = support::ParseRFC3339("2024-05-06T07:08:09.25+02:00");
  ASSERT_TRUE(when.ok()) << when.error().Message();
  HookEvent event;
  event.Name = "tool.before";
  event.Phase = "pre";
  event.Payload = {{"tool", "mouse_click"}};
  event.ChainID = "c1";
  event.TraceID = "t1";
  event.Time = *when;
  EXPECT_EQ(Wire(event),
            R"({"name":"tool.before","phase":"pre","payload":{"tool":"mouse_click"},"chain_id":"c1",)"
            R"("trace_id":"t1","time":"2024-05-06T07:08:09.25+02:00"})");
  EXPECT_EQ(Wire(HookEvent{}), R"({"name":"","phase":"","time":"0001-01-01T00:00:00Z"})");

  auto back = support::DecodeJson<HookEvent>(Wire(event));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Time, *when);
  EXPECT_EQ(back->Payload, event.Payload);
}

// Reading a ToolParam tells an explicit false default from a missing one.
TEST(RecordWireTest, ToolParamDefaultSurvivesReading) {
  auto withFalse = support::DecodeJson<ToolParam>(R"({"name":"x","required":false,"default":false})");
  ASSERT_TRUE(withFalse.ok()) << withFalse.error().Message();
  ASSERT_TRUE(withFalse->Default.IsBool());
  EXPECT_FALSE(withFalse->Default.AsBool());

  auto without = support::DecodeJson<ToolParam>(R"({"name":"x"})");
  ASSERT_TRUE(without.ok()) << without.error().Message();
  EXPECT_TRUE(without->Default.IsNull());
  EXPECT_EQ(Wire(*without), R"({"name":"x","type":"","description":"","required":false})");
}

// Re-adding a name replaces definition and handler but keeps the tool's first position.
TEST(ToolPluginBaseTest, ReplacementKeepsFirstPosition) {
  auto base = NewToolPlugin("p", {});
  ASSERT_FALSE(base->AddTool(Def("a", "first a"), Answer("old a")));
  ASSERT_FALSE(base->AddTool(Def("b", "b"), Answer("b")));
  ASSERT_FALSE(base->AddTool(Def("a", "second a"), Answer("new a")));

  auto tools = base->GetTools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "a");
  EXPECT_EQ(tools[0].Description, "second a");
  EXPECT_EQ(tools[1].Name, "b");

  auto run = base->Execute(support::Context::Background(), "a", {});
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->Output, "new a");
}

// AddTool rejects an empty name before a missing handler, quotes the name in the nil-handler
// error, and changes nothing when it fails.
TEST(ToolPluginBaseTest, AddToolErrors) {
  struct Case {
    const char* name;
    std::string tool;
    bool withHandler;
    const char* want;
  };
  const Case cases[] = {
      {"empty_name_no_handler", "", false, "tool name is required"},
      {"empty_name_with_handler", "", true, "tool name is required"},
      {"quote_in_name", "say \"hi\"", false, R"(tool "say \"hi\"" handler is nil)"},
      {"backslash_and_newline", "a\\b\n", false, R"(tool "a\\b\n" handler is nil)"},
  };
  auto base = NewToolPlugin("p", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = base->AddTool(Def(c.tool), c.withHandler ? Answer("x") : nullptr);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), c.want);
  }
  EXPECT_TRUE(base->GetTools().empty());
}

// NewToolPlugin adds the given tools in order, silently skipping the ones AddTool rejects.
TEST(ToolPluginBaseTest, NewToolPluginSkipsRejectedTools) {
  auto base = NewToolPlugin("talvane", {Tool{Def("a"), Answer("a")}, Tool{Def(""), Answer("")},
                                        Tool{Def("b"), nullptr}, Tool{Def("c"), Answer("c")}});
  EXPECT_EQ(base->PluginID(), "talvane");
  auto tools = base->GetTools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "a");
  EXPECT_EQ(tools[1].Name, "c");
  EXPECT_TRUE(base->Config().empty());
}

// Execute passes a handler's result and error through untouched; an unknown or empty name is
// a failed result with no error.
TEST(ToolPluginBaseTest, ExecuteResults) {
  const support::Error failure = support::Error::New("desktop is gone");
  auto base = NewToolPlugin("p", {});
  ASSERT_FALSE(base->AddTool(Def("fails"), [&](const support::Context&, const Json::Object&) {
    return ExecuteResult{std::nullopt, failure};
  }));
  ASSERT_FALSE(base->AddTool(Def("echo"), [](const support::Context& ctx, const Json::Object& args) {
    ToolResult result;
    result.Success = !ctx.Done();
    result.Data = args;
    return ExecuteResult{result, support::Error::New("and an error")};
  }));
  auto ctx = support::Context::Background();

  auto failed = base->Execute(ctx, "fails", {});
  EXPECT_FALSE(failed.result.has_value());
  ASSERT_TRUE(failed.err.has_value());
  EXPECT_TRUE(failed.err->Is(failure));

  auto echoed = base->Execute(ctx, "echo", {{"x", 10}});
  ASSERT_TRUE(echoed.result.has_value());
  EXPECT_TRUE(echoed.result->Success);
  EXPECT_EQ(echoed.result->Data, (Json::Object{{"x", 10}}));
  ASSERT_TRUE(echoed.err.has_value());
  EXPECT_EQ(echoed.err->Message(), "and an error");

  for (std::string name : {"missing", ""}) {
    SCOPED_TRACE(name);
    auto unknown = base->Execute(ctx, name, {});
    EXPECT_FALSE(unknown.err.has_value());
    ASSERT_TRUE(unknown.result.has_value());
    EXPECT_EQ(Wire(*unknown.result), R"({"success":false,"error":"unknown tool: )" + name + R"("})");
  }
}

// Without hooks GetHooks is an empty list written as []; ExecuteHook of an unknown ID fails.
TEST(ToolPluginBaseTest, NoHooks) {
  auto base = NewToolPlugin("p", {});
  EXPECT_EQ(Wire(base->GetHooks()), "[]");
  auto outcome = base->ExecuteHook(support::Context::Background(), "h1", HookEvent{});
  ASSERT_TRUE(outcome.err.has_value());
  EXPECT_EQ(outcome.err->Message(), "unknown hook: h1");
  EXPECT_EQ(Wire(outcome.decision), R"({"decision":""})");
}

// Hooks register in first-registration order, run by ID, and RemoveHook takes them out of
// every table.
TEST(ToolPluginBaseTest, HookRegistry) {
  auto decide = [](std::string word) {
    return [word](const support::Context&, const HookEvent& event) {
      HookDecision decision;
      decision.Decision = word;
      decision.Reason = event.Name;
      return HookOutcome{decision, {}};
    };
  };
  auto hook = [](std::string id, std::string tool) {
    HookDefinition def;
    def.ID = std::move(id);
    def.ToolName = std::move(tool);
    return def;
  };
  auto base = NewToolPlugin("p", {});
  auto err = base->AddHook(hook("", "t"), decide("allow"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "hook id is required");
  err = base->AddHook(hook("h\"1", "t"), nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), R"(hook "h\"1" handler is nil)");

  ASSERT_FALSE(base->AddHook(hook("h1", "t1"), decide("allow")));
  ASSERT_FALSE(base->AddHook(hook("h2", "t2"), decide("deny")));
  ASSERT_FALSE(base->AddHook(hook("h1", "t3"), decide("modify")));
  EXPECT_EQ(Wire(base->GetHooks()),
            R"([{"id":"h1","type":"","tool_name":"t3"},{"id":"h2","type":"","tool_name":"t2"}])");

  HookEvent event;
  event.Name = "ev";
  auto outcome = base->ExecuteHook(support::Context::Background(), "h1", event);
  EXPECT_FALSE(outcome.err.has_value());
  EXPECT_EQ(outcome.decision.Decision, "modify");
  EXPECT_EQ(outcome.decision.Reason, "ev");

  EXPECT_TRUE(base->RemoveHook("h1"));
  EXPECT_FALSE(base->RemoveHook("h1"));
  EXPECT_EQ(Wire(base->GetHooks()), R"([{"id":"h2","type":"","tool_name":"t2"}])");
  EXPECT_EQ(base->ExecuteHook(support::Context::Background(), "h1", event).err->Message(), "unknown hook: h1");
  // A re-added hook goes to the end: its old place went with it.
  ASSERT_FALSE(base->AddHook(hook("h1", "t1"), decide("allow")));
  EXPECT_EQ(base->GetHooks().back().ID, "h1");
}

// The stored configuration is a private copy: later changes to the caller's object do not
// reach it, and an empty config replaces the previous one with an empty object.
TEST(ToolPluginBaseTest, ConfigIsACopy) {
  auto base = NewToolPlugin("p", {});
  Json::Object config{{"read_only", true}, {"limits", Json::Object{{"max", 5}}}};
  ASSERT_FALSE(base->OnLoad(support::Context::Background(), config));
  config["read_only"] = false;
  config["output_dir"] = "/tmp";
  config["limits"].AsObject()["max"] = 6;
  EXPECT_EQ(base->Config(), (Json::Object{{"read_only", true}, {"limits", Json::Object{{"max", 5}}}}));

  base->SetConfig({});
  EXPECT_TRUE(base->Config().empty());
  EXPECT_FALSE(base->OnUnload(support::Context::Background()));
}

// Handlers run outside the registry and configuration locks: a handler may register tools,
// list them and touch the configuration without deadlocking, while other threads do the same.
TEST(ToolPluginBaseTest, ConcurrentExecuteAndRegistration) {
  auto base = NewToolPlugin("p", {});
  std::atomic<int> calls{0};
  ToolPluginBase* raw = base.get();
  ASSERT_FALSE(base->AddTool(Def("reenter"), [raw, &calls](const support::Context&, const Json::Object& args) {
    int n = ++calls;
    (void)raw->AddTool(Def("made" + std::to_string(n % 8)), Answer("made"));
    raw->SetConfig(args);
    ToolResult result;
    result.Success = !raw->GetTools().empty() && raw->Config().size() <= 1;
    return ExecuteResult{result, {}};
  }));

  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = support::Context::Background();
      for (int i = 0; i < kRounds; ++i) {
        auto run = base->Execute(ctx, "reenter", {{"round", i}});
        if (!run.result || !run.result->Success) ++failures;
        (void)base->AddTool(Def("side" + std::to_string(t), "round " + std::to_string(i)), Answer("side"));
        (void)base->Execute(ctx, "side" + std::to_string((t + 1) % kThreads), {});
        (void)base->GetHooks();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(calls.load(), kThreads * kRounds);
  auto tools = base->GetTools();
  EXPECT_EQ(tools.size(), 1u + 8u + kThreads);
  EXPECT_EQ(tools.front().Name, "reenter");
  for (const auto& def : tools) {
    if (def.Name.rfind("side", 0) == 0) {
      EXPECT_EQ(def.Description, "round " + std::to_string(kRounds - 1));
    }
  }
}

}  // namespace
}  // namespace talvane::pluginsdk
