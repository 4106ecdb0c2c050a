// Protocol tests of talvane-mcp: the real binary and the real plugin driven with scripted JSON-RPC exchanges over pipes.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/mcp_process.h"

namespace talvane::mcptest {
namespace {

using support::Json;
using ::testing::HasSubstr;

// A scratch output directory per test, so the plugin writes nothing into the real home.
class McpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("talvane-mcp-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<McpProcess> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--output-dir", dir_.string()});
    return McpProcess::Start(args, {{"HOME", dir_.string()}});
  }
  // Ends the session as a client does and checks the server left nothing but protocol lines.
  void finish(McpProcess& mcp) {
    mcp.CloseInput();
    auto status = mcp.WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << "talvane-mcp did not exit after its input closed";
    EXPECT_TRUE(status->Success()) << status->Describe() << "\n" << mcp.Stderr();
    EXPECT_THAT(mcp.BadLines(), ::testing::IsEmpty()) << "standard output carried more than protocol messages";
  }

  std::filesystem::path dir_;
};

std::string textOf(const Json& message) {
  auto text = support::WriteJson(message);
  return text.ok() ? *text : std::string("<unwritable>");
}

int errorCode(const Json& reply) {
  const Json* error = reply.Find("error");
  const Json* code = error != nullptr ? error->Find("code") : nullptr;
  return code != nullptr && code->IsNumber() ? static_cast<int>(code->AsDouble()) : 0;
}

const Json* findTool(const Json& list, const std::string& name) {
  for (const Json& tool : list.Find("tools")->AsArray()) {
    if (tool.Find("name")->AsString() == name) return &tool;
  }
  return nullptr;
}

// initialize answers with the version asked for when it is one the server speaks, else with
// its newest; tool annotations appear only for clients of 2025-03-26 and later.
TEST_F(McpTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    const char* asked;
    const char* answered;
    bool annotations;
  };
  const Case kCases[] = {{"2025-11-25", "2025-11-25", true},
                         {"2025-06-18", "2025-06-18", true},
                         {"2025-03-26", "2025-03-26", true},
                         {"2024-11-05", "2024-11-05", false},
                         {"2099-01-01", "2025-11-25", true},
                         {"draft", "2025-11-25", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.asked);
    auto mcp = start();
    ASSERT_NE(mcp, nullptr);
    Json result = mcp->Initialize(c.asked);
    ASSERT_TRUE(result.IsObject());
    EXPECT_EQ(result.Find("protocolVersion")->AsString(), c.answered);
    EXPECT_EQ(result.Find("serverInfo")->Find("name")->AsString(), "talvane-mcp");
    const Json* capabilities = result.Find("capabilities");
    EXPECT_EQ(*capabilities->Find("tools"), (Json::Object{{"listChanged", false}}));
    EXPECT_NE(capabilities->Find("logging"), nullptr);

    auto list = mcp->Request(1, "tools/list");
    ASSERT_TRUE(list && list->Find("result")) << mcp->Stderr();
    const Json* screenshot = findTool(*list->Find("result"), "screenshot");
    ASSERT_NE(screenshot, nullptr);
    EXPECT_EQ(screenshot->Find("annotations") != nullptr, c.annotations);
    finish(*mcp);
  }
}

// Only initialize and ping are served before initialisation; initialize is taken once; the
// tool list then carries every tool with their schemas and hints.
TEST_F(McpTest, LifecycleOrderAndToolList) {
  auto mcp = start();
  ASSERT_NE(mcp, nullptr);
  auto early = mcp->Request(1, "tools/list");
  ASSERT_TRUE(early);
  EXPECT_EQ(errorCode(*early), -32600);
  EXPECT_THAT(early->Find("error")->Find("message")->AsString(), HasSubstr("not initialized"));
  auto earlyCall = mcp->Request(2, "tools/call", Json::Object{{"name", "status"}});
  ASSERT_TRUE(earlyCall);
  EXPECT_EQ(errorCode(*earlyCall), -32600);
  auto ping = mcp->Request(3, "ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping->Find("result"), Json::MakeObject());

  mcp->Initialize();
  auto again = mcp->Request(4, "initialize", Json::Object{{"protocolVersion", "2025-11-25"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(errorCode(*again), -32600);

  auto list = mcp->Request(5, "tools/list");
  ASSERT_TRUE(list && list->Find("result"));
  const Json& tools = *list->Find("result");
  EXPECT_EQ(tools.Find("tools")->AsArray().size(), 28u);
  EXPECT_EQ(tools.Find("tools")->AsArray().front().Find("name")->AsString(), "status");

  // A required parameter with allowed values: no default (the plugin would not use one).
  const Json* button = findTool(tools, "mouse_button");
  ASSERT_NE(button, nullptr);
  const Json& schema = *button->Find("inputSchema");
  EXPECT_EQ(schema.Find("type")->AsString(), "object");
  EXPECT_EQ(*schema.Find("required"), Json(Json::Array{"state"}));
  const Json& state = *schema.Find("properties")->Find("state");
  EXPECT_EQ(*state.Find("enum"), Json(Json::Array{"down", "up"}));
  EXPECT_EQ(state.Find("default"), nullptr);
  EXPECT_EQ(*schema.Find("properties")->Find("button")->Find("default"), Json("left"));
  EXPECT_THAT(button->Find("description")->AsString(), HasSubstr("Press (state=down) or release (state=up)"));
  EXPECT_EQ(*button->Find("title"), Json("Press or release mouse button"));
  EXPECT_EQ(*button->Find("annotations")->Find("destructiveHint"), Json(true));
  EXPECT_EQ(*schema.Find("additionalProperties"), Json(false));

  const Json* keyPress = findTool(tools, "key_press");
  ASSERT_NE(keyPress, nullptr);
  EXPECT_EQ(*keyPress->Find("inputSchema")->Find("properties")->Find("modifiers")->Find("items"),
            (Json::Object{{"type", "string"}}));
  EXPECT_EQ(*findTool(tools, "screenshot")->Find("annotations")->Find("readOnlyHint"), Json(true));
  for (const Json& tool : tools.Find("tools")->AsArray()) {
    EXPECT_NE(tool.Find("outputSchema"), nullptr) << tool.Find("name")->AsString();
  }
  EXPECT_EQ(findTool(tools, "status")->Find("inputSchema")->Find("required"), nullptr);
  finish(*mcp);
}

// The _meta of a stateless request naming `version`, with the client's capabilities.
Json statelessMeta(const Json& version = "2026-07-28") {
  return Json::Object{{"io.modelcontextprotocol/protocolVersion", version},
                      {"io.modelcontextprotocol/clientCapabilities", Json::MakeObject()},
                      {"io.modelcontextprotocol/clientInfo", Json::Object{{"name", "test"}, {"version", "1"}}}};
}

// A client of the stateless revision works with no handshake: discovery, the tool list and a call,
// each result marked complete and naming the server, lists with caching hints; and it leaves
// no session behind, so a handshake client can still initialize on the same process.
TEST_F(McpTest, StatelessRequestsWorkWithoutAHandshake) {
  auto mcp = start();
  ASSERT_NE(mcp, nullptr);
  const auto expectStateless = [](const Json& result, bool cacheable) {
    EXPECT_EQ(*result.Find("resultType"), Json("complete"));
    EXPECT_EQ(*result.Find("_meta")->Find("io.modelcontextprotocol/serverInfo")->Find("name"), Json("talvane-mcp"));
    EXPECT_EQ(result.Find("ttlMs") != nullptr, cacheable);
    if (!cacheable) return;
    const double ttl = result.Find("ttlMs")->AsDouble();
    EXPECT_GE(ttl, 0);
    EXPECT_EQ(ttl, static_cast<double>(static_cast<int64_t>(ttl))) << "ttlMs must be an integer";
    EXPECT_EQ(*result.Find("cacheScope"), Json("public"));
  };
  auto discovered = mcp->Request(1, "server/discover", Json::Object{{"_meta", statelessMeta()}});
  ASSERT_TRUE(discovered && discovered->Find("result")) << (discovered ? textOf(*discovered) : mcp->Stderr());
  const Json& info = *discovered->Find("result");
  expectStateless(info, true);
  EXPECT_EQ(*info.Find("supportedVersions"),
            Json(Json::Array{"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}));
  EXPECT_NE(info.Find("capabilities")->Find("tools"), nullptr);
  EXPECT_THAT(info.Find("instructions")->AsString(), HasSubstr("desktop"));

  auto list = mcp->Request(2, "tools/list", Json::Object{{"_meta", statelessMeta()}});
  ASSERT_TRUE(list && list->Find("result")) << textOf(*list);
  expectStateless(*list->Find("result"), true);
  const Json* status = findTool(*list->Find("result"), "status");
  ASSERT_NE(status, nullptr);
  EXPECT_NE(status->Find("outputSchema"), nullptr);

  auto call = mcp->Request(3, "tools/call", Json::Object{{"name", "status"}, {"_meta", statelessMeta()}});
  ASSERT_TRUE(call && call->Find("result")) << textOf(*call);
  expectStateless(*call->Find("result"), false);
  EXPECT_EQ(*call->Find("result")->Find("isError"), Json(false));
  EXPECT_NE(call->Find("result")->Find("structuredContent"), nullptr);
  // A tool error is a complete result too.
  auto failed = mcp->Request(4, "tools/call",
                             Json::Object{{"name", "wait"}, {"arguments", Json::Object{{"milliseconds", "x"}}}, {"_meta", statelessMeta()}});
  ASSERT_TRUE(failed && failed->Find("result")) << textOf(*failed);
  expectStateless(*failed->Find("result"), false);
  EXPECT_EQ(*failed->Find("result")->Find("isError"), Json(true));

  Json result = mcp->Initialize("2025-11-25");
  EXPECT_EQ(result.Find("protocolVersion")->AsString(), "2025-11-25");
  auto legacy = mcp->Request(5, "tools/list");
  ASSERT_TRUE(legacy && legacy->Find("result"));
  EXPECT_EQ(legacy->Find("result")->Find("resultType"), nullptr) << "a handshake client got the new fields";
  // Both eras on one process: a stateless request after the handshake is still served statelessly.
  auto after = mcp->Request(6, "tools/list", Json::Object{{"_meta", statelessMeta()}});
  ASSERT_TRUE(after && after->Find("result"));
  expectStateless(*after->Find("result"), true);
  finish(*mcp);
}

// Requests of the stateless revision that cannot be served: an unknown version is refused naming
// the versions spoken, a missing required field is Invalid params, the methods the revision
// dropped are unknown, and a handshake version without a handshake is refused as before.
TEST_F(McpTest, StatelessRequestsRefusedAsTheRevisionSays) {
  auto mcp = start();
  ASSERT_NE(mcp, nullptr);
  Json noCapabilities = Json::Object{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
  Json loudLog = statelessMeta().ToObject();
  loudLog.AsObject()["io.modelcontextprotocol/logLevel"] = "loud";
  struct Case {
    const char* name;
    const char* method;
    Json params;
    int code;
  };
  const Case kCases[] = {
      {"unknown_version_list", "tools/list", Json::Object{{"_meta", statelessMeta("1900-01-01")}}, -32022},
      {"unknown_version_discover", "server/discover", Json::Object{{"_meta", statelessMeta("2099-01-01")}}, -32022},
      {"unknown_version_call", "tools/call", Json::Object{{"name", "status"}, {"_meta", statelessMeta("draft")}}, -32022},
      {"numeric_version", "tools/list", Json::Object{{"_meta", statelessMeta(20260728)}}, -32602},
      {"no_capabilities", "tools/list", Json::Object{{"_meta", noCapabilities}}, -32602},
      {"discover_without_meta", "server/discover", Json::MakeObject(), -32602},
      {"bad_log_level", "tools/list", Json::Object{{"_meta", loudLog}}, -32602},
      {"ping_dropped", "ping", Json::Object{{"_meta", statelessMeta()}}, -32601},
      {"set_level_dropped", "logging/setLevel", Json::Object{{"level", "info"}, {"_meta", statelessMeta()}}, -32601},
      {"handshake_version_uninitialized", "tools/list", Json::Object{{"_meta", statelessMeta("2025-11-25")}}, -32600},
      {"initialize_stateless", "initialize",
       Json::Object{{"protocolVersion", "2026-07-28"}, {"capabilities", Json::MakeObject()}, {"_meta", statelessMeta()}},
       -32601},
  };
  int id = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reply = mcp->Request(++id, c.method, c.params);
    ASSERT_TRUE(reply) << mcp->Stderr();
    EXPECT_EQ(errorCode(*reply), c.code) << textOf(*reply);
    EXPECT_EQ(*reply->Find("id"), Json(id));
    if (c.code == -32022) {
      const Json& data = *reply->Find("error")->Find("data");
      EXPECT_EQ(*data.Find("requested"), *c.params.Find("_meta")->Find("io.modelcontextprotocol/protocolVersion"));
      EXPECT_THAT(data.Find("supported")->AsArray(), ::testing::Contains(Json("2026-07-28")));
      EXPECT_THAT(data.Find("supported")->AsArray(), ::testing::Contains(Json("2024-11-05")));
    }
  }
  finish(*mcp);
}

// Malformed input gets the JSON-RPC error it deserves, with the request's id where it can be
// read, and the server goes on serving.
TEST_F(McpTest, MalformedInputGetsJsonRpcErrors) {
  auto mcp = start();
  ASSERT_NE(mcp, nullptr);
  mcp->Initialize();
  struct Case {
    const char* name;
    std::string line;
    int code;
    Json id;
  };
  const Case kCases[] = {
      {"not_json", "{\"jsonrpc\":\"2.0\",", -32700, nullptr},
      {"trailing_garbage", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} x", -32700, nullptr},
      {"scalar", "42", -32600, nullptr},
      {"empty_batch", "[]", -32600, nullptr},
      {"wrong_version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600, 1},
      {"object_id", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, nullptr},
      {"null_id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
      {"numeric_method", R"({"jsonrpc":"2.0","id":2,"method":7})", -32600, 2},
      {"no_method", R"({"jsonrpc":"2.0","id":"x"})", -32600, "x"},
      {"scalar_params", R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":"x"})", -32600, 3},
      {"array_params", R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":[1]})", -32602, 4},
      {"unknown_method", R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", -32601, 5},
      {"call_without_name", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"arguments":{}}})", -32602, 6},
      {"call_unknown_tool", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"format_disk"}})", -32602, 7},
      {"call_list_arguments",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"status","arguments":[1]}})", -32602, 8},
      {"bad_log_level", R"({"jsonrpc":"2.0","id":9,"method":"logging/setLevel","params":{"level":"loud"}})", -32602, 9},
      {"list_cursor", R"({"jsonrpc":"2.0","id":10,"method":"tools/list","params":{"cursor":"abc"}})", -32602, 10},
      {"overlong_line", "{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"ping\",\"params\":{\"pad\":\"" +
                            std::string(17 * 1024 * 1024, 'a') + "\"}}",
       -32700, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    mcp->SendLine(c.line);
    auto reply = mcp->Next();
    ASSERT_TRUE(reply) << mcp->Stderr();
    EXPECT_EQ(errorCode(*reply), c.code);
    // An id that could not be read is left out: MCP clients refuse a null one.
    if (c.id.IsNull()) {
      EXPECT_EQ(reply->Find("id"), nullptr);
    } else {
      ASSERT_NE(reply->Find("id"), nullptr);
      EXPECT_EQ(*reply->Find("id"), c.id);
    }
  }

  // Notifications get no reply, known or not; a batch gets one array of the replies it owes.
  mcp->SendLine(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})");
  mcp->SendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"none"}})");
  mcp->SendLine(R"([{"jsonrpc":"2.0","id":20,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
                R"({"jsonrpc":"2.0","id":21,"method":"nope"}])");
  auto batch = mcp->Next();
  ASSERT_TRUE(batch && batch->IsArray());
  ASSERT_EQ(batch->AsArray().size(), 2u);
  EXPECT_EQ(*batch->AsArray()[0].Find("id"), Json(20));
  EXPECT_EQ(errorCode(batch->AsArray()[1]), -32601);

  auto alive = mcp->Request(30, "ping");
  ASSERT_TRUE(alive);
  EXPECT_NE(alive->Find("result"), nullptr);
  EXPECT_THAT(mcp->Seen(), ::testing::IsEmpty());
  finish(*mcp);
}

// A tool call runs on its own: a long wait holds up neither a ping nor its own cancellation,
// and the cancelled call gets no reply while the plugin is free for the next call at once.
TEST_F(McpTest, CancellationStopsTheRunningToolCall) {
  auto mcp = start();
  ASSERT_NE(mcp, nullptr);
  mcp->Initialize();
  mcp->Send(Json::MakeRecord({{"jsonrpc", "2.0"},
                              {"id", "long"},
                              {"method", "tools/call"},
                              {"params", Json::Object{{"name", "wait"},
                                                      {"arguments", Json::Object{{"milliseconds", 60000}}}}}}));
  // A call queued behind the wait, cancelled before its turn.
  mcp->Send(Json::MakeRecord({{"jsonrpc", "2.0"},
                              {"id", "queued"},
                              {"method", "tools/call"},
                              {"params", Json::Object{{"name", "status"}}}}));
  auto cancel = [&](const char* id) {
    mcp->Send(Json::MakeRecord({{"jsonrpc", "2.0"},
                                {"method", "notifications/cancelled"},
                                {"params", Json::Object{{"requestId", id}, {"reason", "test"}}}}));
  };
  cancel("queued");
  auto ping = mcp->Request("p", "ping", Json::MakeObject(), 10s);
  ASSERT_TRUE(ping) << "a ping waited for a tool call";

  cancel("long");
  // The wait held the plugin's action lock; the next call gets it only once the CANCEL arrived.
  auto status = mcp->Request("s", "tools/call", Json::Object{{"name", "status"}}, 30s);
  ASSERT_TRUE(status) << "the cancelled wait still held the plugin";
  EXPECT_EQ(*status->Find("result")->Find("isError"), Json(false));
  for (const Json& message : mcp->Seen()) {
    const Json* id = message.Find("id");
    EXPECT_FALSE(id != nullptr && (*id == Json("long") || *id == Json("queued"))) << "a cancelled request was answered";
  }
  finish(*mcp);
}

// Tool calls sent together run, and are answered, in the order they were sent, although each
// runs on a thread of its own.
TEST_F(McpTest, ToolCallsRunInArrivalOrder) {
  auto mcp = start();
  ASSERT_NE(mcp, nullptr);
  mcp->Initialize();
  const std::pair<const char*, int> kCalls[] = {{"wait", 300}, {"status", 0}, {"wait", 0}, {"list_processes", 0},
                                                {"wait", 50},  {"status", 0}};
  for (size_t i = 0; i < std::size(kCalls); ++i) {
    Json::Object args;
    if (std::string(kCalls[i].first) == "wait") args["milliseconds"] = kCalls[i].second;
    mcp->Send(Json::MakeRecord({{"jsonrpc", "2.0"},
                                {"id", static_cast<int>(i)},
                                {"method", "tools/call"},
                                {"params", Json::Object{{"name", kCalls[i].first}, {"arguments", args}}}}));
  }
  for (size_t i = 0; i < std::size(kCalls); ++i) {
    auto reply = mcp->Next();
    ASSERT_TRUE(reply) << mcp->Stderr();
    EXPECT_EQ(*reply->Find("id"), Json(static_cast<int>(i)));
    EXPECT_EQ(*reply->Find("result")->Find("isError"), Json(false));
  }
  finish(*mcp);
}

// A tool result: the output text, structured data for new clients, isError for a failed tool.
TEST_F(McpTest, ToolResultsCarryTextDataAndErrors) {
  auto mcp = start({"--read-only"});
  ASSERT_NE(mcp, nullptr);
  mcp->Initialize();
  auto status = mcp->Request(1, "tools/call", Json::Object{{"name", "status"}, {"arguments", Json::MakeObject()}});
  ASSERT_TRUE(status && status->Find("result"));
  const Json& result = *status->Find("result");
  EXPECT_EQ(*result.Find("isError"), Json(false));
  const Json& text = result.Find("content")->AsArray().at(0);
  EXPECT_EQ(text.Find("type")->AsString(), "text");
  auto parsed = support::ParseJson(text.Find("text")->AsString());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, *result.Find("structuredContent"));
  EXPECT_EQ(*result.Find("structuredContent")->Find("read_only"), Json(true));

  auto refused = mcp->Request(2, "tools/call",
                              Json::Object{{"name", "mouse_move"}, {"arguments", Json::Object{{"x", 1}, {"y", 2}}}});
  ASSERT_TRUE(refused && refused->Find("result"));
  EXPECT_EQ(*refused->Find("result")->Find("isError"), Json(true));
  EXPECT_EQ(refused->Find("result")->Find("content")->AsArray().at(0).Find("text")->AsString(),
            "mouse_move is disabled because this instance was opened with read_only=true");
  finish(*mcp);
}

// Without a display: the server says so on standard error at its start and in the first call
// that fails for it, once; bad arguments are refused before the plugin sees them, and
// --lenient relays them as they come.
TEST_F(McpTest, NoDisplayHintAndArgumentChecks) {
  auto mcp = start();
  ASSERT_NE(mcp, nullptr);
  mcp->Initialize();
  const auto call = [&](int id, const char* tool, Json::Object args) {
    auto reply = mcp->Request(id, "tools/call", Json::Object{{"name", tool}, {"arguments", std::move(args)}});
    EXPECT_TRUE(reply && reply->Find("result")) << mcp->Stderr();
    return reply && reply->Find("result") ? *reply->Find("result") : Json();
  };
  const auto text = [](const Json& result) { return result.Find("content")->AsArray().at(0).Find("text")->AsString(); };

  const Json bad = call(1, "mouse_move", Json::Object{{"x", true}, {"y", 5}});
  EXPECT_EQ(*bad.Find("isError"), Json(true));
  EXPECT_EQ(text(bad), "invalid arguments for mouse_move: \"x\" must be an integer, got true");

  const Json first = call(2, "screenshot", Json::Object{});
  EXPECT_EQ(*first.Find("isError"), Json(true));
  EXPECT_THAT(text(first), HasSubstr("set DISPLAY or use --xvfb"));
  const Json second = call(3, "screenshot", Json::Object{});
  EXPECT_THAT(text(second), ::testing::Not(HasSubstr("set DISPLAY")));
  EXPECT_THAT(mcp->Stderr(), HasSubstr("DISPLAY is not set, so no desktop is reachable: set DISPLAY or use --xvfb"));
  finish(*mcp);

  // The plugin's own coercion: a numeric text is a number, and wait takes it.
  auto lenient = start({"--lenient"});
  ASSERT_NE(lenient, nullptr);
  lenient->Initialize();
  auto waited = lenient->Request(1, "tools/call",
                                 Json::Object{{"name", "wait"}, {"arguments", Json::Object{{"milliseconds", "5"}}}});
  ASSERT_TRUE(waited && waited->Find("result"));
  EXPECT_EQ(*waited->Find("result")->Find("structuredContent"), Json(Json::Object{{"waited_ms", 5}}));
  finish(*lenient);
}

// A call with a progress token reports progress that grows to the expected total before its
// reply; one without gets none.
TEST_F(McpTest, ProgressNotificationsForLongCalls) {
  auto mcp = start();
  ASSERT_NE(mcp, nullptr);
  mcp->Initialize();
  auto reply = mcp->Request(1, "tools/call",
                            Json::Object{{"name", "wait"},
                                         {"arguments", Json::Object{{"milliseconds", 1500}}},
                                         {"_meta", Json::Object{{"progressToken", "w"}}}});
  ASSERT_TRUE(reply && reply->Find("result"));
  std::vector<double> progress;
  for (const Json& message : mcp->Seen()) {
    const Json* method = message.Find("method");
    if (method == nullptr || *method != Json("notifications/progress")) continue;
    EXPECT_EQ(*message.Find("params")->Find("progressToken"), Json("w"));
    EXPECT_EQ(*message.Find("params")->Find("total"), Json(1500));
    progress.push_back(message.Find("params")->Find("progress")->AsDouble());
  }
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 1500);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end()) << "progress must grow";

  const auto progressCount = [&] {
    return std::count_if(mcp->Seen().begin(), mcp->Seen().end(), [](const Json& message) {
      return message.Find("method") != nullptr && *message.Find("method") == Json("notifications/progress");
    });
  };
  const auto before = progressCount();
  auto quiet = mcp->Request(2, "tools/call", Json::Object{{"name", "wait"}, {"arguments", Json::Object{{"milliseconds", 10}}}});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(progressCount(), before) << "a call without a progress token got progress";
  finish(*mcp);
}

// A plugin that dies is replaced on the next call, and the client hears of it once, as a
// warning log message.
TEST_F(McpTest, DeadPluginIsRestartedOnTheNextCall) {
  auto mcp = start();
  ASSERT_NE(mcp, nullptr);
  mcp->Initialize();
  auto first = mcp->Request(1, "tools/call", Json::Object{{"name", "status"}});
  ASSERT_TRUE(first && first->Find("result"));
  auto children = mcp->Children();
  ASSERT_EQ(children.size(), 1u) << "expected the plugin as the only child";
  ASSERT_EQ(::kill(children[0], SIGKILL), 0);
  for (int i = 0; i < 200 && std::filesystem::exists("/proc/" + std::to_string(children[0])); ++i) {
    ::usleep(10000);
  }

  // The call may still meet the dying plugin (isError, saying so); the one after it never does.
  auto second = mcp->Request(2, "tools/call", Json::Object{{"name", "status"}});
  ASSERT_TRUE(second && second->Find("result"));
  if (*second->Find("result")->Find("isError") == Json(true)) {
    EXPECT_THAT(second->Find("result")->Find("content")->AsArray().at(0).Find("text")->AsString(),
                HasSubstr("next call"));
    second = mcp->Request(3, "tools/call", Json::Object{{"name", "status"}});
    ASSERT_TRUE(second && second->Find("result"));
  }
  EXPECT_EQ(*second->Find("result")->Find("isError"), Json(false)) << mcp->Stderr();
  auto fourth = mcp->Request(4, "tools/call", Json::Object{{"name", "status"}});
  ASSERT_TRUE(fourth && fourth->Find("result"));

  int warnings = 0;
  for (const Json& message : mcp->Seen()) {
    const Json* method = message.Find("method");
    if (method == nullptr || method->AsString() != "notifications/message") continue;
    const Json& params = *message.Find("params");
    if (params.Find("level")->AsString() != "warning") continue;
    ++warnings;
    EXPECT_THAT(params.Find("data")->AsString(), HasSubstr("killed by signal 9"));
  }
  EXPECT_EQ(warnings, 1);
  auto now = mcp->Children();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], children[0]);
  finish(*mcp);
}

// The child of talvane-mcp whose command name is `name` ("Xvfb", "talvane"), or -1.
pid_t childNamed(const McpProcess& mcp, const std::string& name) {
  for (pid_t child : mcp.Children()) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string got;
    if (std::getline(comm, got) && got == name) return child;
  }
  return -1;
}

// A private desktop that has gone is not replaced by whatever holds its display number next:
// calls fail saying so, and no plugin is started onto it, also after the plugin has died.
TEST_F(McpTest, GonePrivateDesktopFailsCalls) {
  auto mcp = start({"--xvfb", "--xvfb-size", "320x240"});
  ASSERT_NE(mcp, nullptr);
  mcp->Initialize();
  auto first = mcp->Request(1, "tools/call", Json::Object{{"name", "mouse_position"}});
  ASSERT_TRUE(first && first->Find("result")) << mcp->Stderr();
  const pid_t server = childNamed(*mcp, "Xvfb");
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(server)); ++i) ::usleep(10000);
  const pid_t plugin = childNamed(*mcp, "talvane");
  ASSERT_GT(plugin, 0);

  auto gone = [&](int id) {
    auto reply = mcp->Request(id, "tools/call", Json::Object{{"name", "mouse_position"}});
    ASSERT_TRUE(reply);
    const Json* error = reply->Find("error");
    ASSERT_NE(error, nullptr) << textOf(*reply);
    EXPECT_THAT(error->Find("message")->AsString(), HasSubstr("has gone: its X server was killed by signal 9"));
    EXPECT_THAT(error->Find("message")->AsString(), HasSubstr("no plugin is started onto it"));
  };
  gone(2);
  ASSERT_EQ(::kill(plugin, SIGKILL), 0);
  for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(plugin)); ++i) ::usleep(10000);
  gone(3);
  EXPECT_EQ(childNamed(*mcp, "talvane"), -1) << "a plugin was started onto a desktop that has gone";
  finish(*mcp);
}

// Closing the input means the client has gone: the running call is cancelled, the one queued
// behind it never runs, and the server ends at once. A signal likewise cancels what runs and
// ends the server, taking the plugin with it.
TEST_F(McpTest, EndOfInputAndSignalsEndTheServer) {
  {
    auto mcp = start();
    ASSERT_NE(mcp, nullptr);
    mcp->Initialize();
    mcp->Send(Json::MakeRecord({{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "tools/call"},
                                {"params", Json::Object{{"name", "wait"},
                                                        {"arguments", Json::Object{{"milliseconds", 60000}}}}}}));
    mcp->Send(Json::MakeRecord({{"jsonrpc", "2.0"},
                                {"id", 2},
                                {"method", "tools/call"},
                                {"params", Json::Object{{"name", "mouse_move"},
                                                        {"arguments", Json::Object{{"x", 5}, {"y", 5}}}}}}));
    ASSERT_TRUE(mcp->Request(3, "ping"));  // both calls were read and have started
    mcp->CloseInput();
    // Within a limit shorter than the wait: a server that let it run would fail here.
    auto status = mcp->WaitExit(20s);
    ASSERT_TRUE(status) << "the running wait held the server after its client had gone";
    EXPECT_TRUE(status->Success()) << status->Describe();
    std::vector<Json> messages = mcp->Seen();
    for (Json& message : mcp->Drain(5s)) messages.push_back(std::move(message));
    for (const Json& message : messages) {
      const Json* id = message.Find("id");
      if (id == nullptr || !(*id == Json(1) || *id == Json(2))) continue;
      EXPECT_EQ(message.Find("result"), nullptr)
          << "a call ran after the client had gone: " << textOf(message);
    }
  }
  {
    auto mcp = start();
    ASSERT_NE(mcp, nullptr);
    mcp->Initialize();
    ASSERT_TRUE(mcp->Request(1, "tools/list"));
    const auto children = mcp->Children();
    ASSERT_EQ(children.size(), 1u);
    mcp->Send(Json::MakeRecord({{"jsonrpc", "2.0"},
                                {"id", 2},
                                {"method", "tools/call"},
                                {"params", Json::Object{{"name", "wait"},
                                                        {"arguments", Json::Object{{"milliseconds", 60000}}}}}}));
    ASSERT_EQ(::kill(mcp->Pid(), SIGTERM), 0);
    auto status = mcp->WaitExit(20s);
    ASSERT_TRUE(status) << "SIGTERM did not end the server";
    EXPECT_FALSE(status->Success());
    EXPECT_EQ(status->code, 128 + SIGTERM) << status->Describe();
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(children[0])));
    EXPECT_THAT(mcp->BadLines(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace talvane::mcptest
