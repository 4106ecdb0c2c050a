// talvane-mcp --http as a remote client meets it: tokens, Origin and Host refused before anything runs, bounded bodies, sessions, event streams with progress, and a closed stream cancelling its call.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "mcp/mcp_process.h"

namespace talvane::mcptest {
namespace {

using support::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "test-token-0123456789abcdef";

class McpHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("talvane-mcp-http-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    tokenFile_ = (dir_ / "token").string();
    std::ofstream(tokenFile_) << kToken << "\n";
    ::chmod(tokenFile_.c_str(), 0600);
  }
  void TearDown() override {
    if (mcp_) {
      ::kill(mcp_->Pid(), SIGTERM);
      (void)mcp_->WaitExit(20s);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Starts the server on a free loopback port; returns its port, or 0.
  int start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--http", "127.0.0.1:0", "--output-dir", dir_.string()});
    mcp_ = McpProcess::Start(args, {{"HOME", dir_.string()}, {"XDG_RUNTIME_DIR", dir_.string()}});
    if (!mcp_) return 0;
    const std::regex serving("serving MCP at http://127\\.0\\.0\\.1:([0-9]+)/mcp");
    for (int i = 0; i < 600; ++i) {
      std::smatch match;
      const std::string err = mcp_->Stderr();
      if (std::regex_search(err, match, serving)) return std::stoi(match[1]);
      if (mcp_->WaitExit(50ms)) return 0;
    }
    return 0;
  }
  static httplib::Headers headers(const std::string& method, std::string name = "", bool auth = true) {
    httplib::Headers h{{"Accept", "application/json, text/event-stream"},
                       {"MCP-Protocol-Version", "2026-07-28"},
                       {"Mcp-Method", method}};
    if (!name.empty()) h.emplace("Mcp-Name", name);
    if (auth) h.emplace("Authorization", std::string("Bearer ") + kToken);
    return h;
  }
  static std::string request(const Json& id, const std::string& method, Json::Object params) {
    params["_meta"] = Json::Object{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                                   {"io.modelcontextprotocol/clientCapabilities", Json::MakeObject()}};
    return *support::WriteJson(
        Json::MakeRecord({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", Json(std::move(params))}}));
  }
  // A launch that leaves a file behind: what proves a call ran, or did not.
  std::string touchCall(const std::string& file) {
    return request(1, "tools/call",
                   Json::Object{{"name", "launch_application"},
                                {"arguments", Json::Object{{"target", "touch"}, {"arguments", Json::Array{file}}}}});
  }

  std::filesystem::path dir_;
  std::string tokenFile_;
  std::unique_ptr<McpProcess> mcp_;
};

// The messages of an event stream's data lines.
std::vector<Json> events(const std::string& body) {
  std::vector<Json> out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("data: ", 0) == 0) {
      auto message = support::ParseJson(line.substr(6));
      if (message) out.push_back(*message);
    }
  }
  return out;
}

// Without the right token, from a foreign origin or for a foreign host name, nothing runs: the
// refused call would have created a file. With them all in order it does.
TEST_F(McpHttpTest, RefusalsComeBeforeAnythingRuns) {
  const int port = start({"--token-file", tokenFile_, "--allow-origin", "https://agent.example"});
  ASSERT_NE(port, 0) << (mcp_ ? mcp_->Stderr() : "");
  httplib::Client client("127.0.0.1", port);
  struct Case {
    const char* name;
    httplib::Headers extra;
    bool auth;
    int status;
  };
  const Case kCases[] = {
      {"no_token", {}, false, 401},
      {"wrong_token", {{"Authorization", "Bearer test-token-0123456789abcdeX"}}, false, 401},
      {"basic_scheme", {{"Authorization", std::string("Basic ") + kToken}}, false, 401},
      {"foreign_origin", {{"Origin", "http://evil.example"}}, true, 403},
      {"foreign_host", {{"Host", "evil.example:" + std::to_string(port)}}, true, 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir_ / c.name).string();
    auto h = headers("tools/call", "launch_application", c.auth);
    for (const auto& [key, value] : c.extra) {
      h.erase(key);
      h.emplace(key, value);
    }
    auto res = client.Post("/mcp", h, touchCall(file), "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 401) {
      EXPECT_THAT(res->get_header_value("WWW-Authenticate"), HasSubstr("Bearer"));
    }
  }
  // Allowed origins: the one given and the server's own.
  for (const std::string& origin : std::vector<std::string>{"https://agent.example", "http://localhost:" + std::to_string(port)}) {
    SCOPED_TRACE(origin);
    const std::string file = (dir_ / ("ran-" + std::to_string(origin.size()))).string();
    auto h = headers("tools/call", "launch_application");
    h.emplace("Origin", origin);
    auto res = client.Post("/mcp", h, touchCall(file), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_THAT(res->body, HasSubstr(R"("isError":false)"));
    for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) ::usleep(20'000);
    EXPECT_TRUE(std::filesystem::exists(file)) << "the allowed call did not run";
  }
  for (const auto& c : kCases) EXPECT_FALSE(std::filesystem::exists(dir_ / c.name)) << c.name << " ran";

  // A body beyond the bound is refused without being read; the server goes on serving.
  auto huge = client.Post("/mcp", headers("tools/list"), std::string(5 * 1024 * 1024, ' '), "application/json");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  auto list = client.Post("/mcp", headers("tools/list"), request(2, "tools/list", {}), "application/json");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_THAT(list->body, HasSubstr(R"("cacheScope":"public")"));
}

// Without --token-file a random token is made, written where only the user can read it, and
// printed once; the server answers to it alone.
TEST_F(McpHttpTest, GeneratedTokenIsPrivate) {
  const int port = start();
  ASSERT_NE(port, 0) << (mcp_ ? mcp_->Stderr() : "");
  std::smatch match;
  const std::string err = mcp_->Stderr();
  ASSERT_TRUE(std::regex_search(err, match, std::regex("bearer token \\(also in ([^)]+)\\): ([0-9a-f]{64})")));
  struct stat info {};
  ASSERT_EQ(::stat(match[1].str().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string stored;
  std::ifstream(match[1].str()) >> stored;
  EXPECT_EQ(stored, match[2].str());
  httplib::Client client("127.0.0.1", port);
  auto h = headers("server/discover", "", false);
  auto refused = client.Post("/mcp", h, request(1, "server/discover", {}), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  h.emplace("Authorization", "Bearer " + match[2].str());
  auto ok = client.Post("/mcp", h, request(1, "server/discover", {}), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
}

// A handshake client gets a session: its id comes with initialize, every later request needs
// it, and DELETE ends it. A stateless tool call asked for as a stream gets its progress and then
// its reply, under the id the client gave it.
TEST_F(McpHttpTest, SessionsAndStreams) {
  const int port = start({"--token-file", tokenFile_});
  ASSERT_NE(port, 0) << (mcp_ ? mcp_->Stderr() : "");
  httplib::Client client("127.0.0.1", port);
  httplib::Headers legacy{{"Accept", "application/json, text/event-stream"},
                          {"Authorization", std::string("Bearer ") + kToken}};
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  auto opened = client.Post("/mcp", legacy, init, "application/json");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  const std::string session = opened->get_header_value("Mcp-Session-Id");
  ASSERT_EQ(session.size(), 32u);
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  auto without = client.Post("/mcp", legacy, list, "application/json");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 400);
  legacy.emplace("MCP-Protocol-Version", "2025-11-25");
  auto unknown = client.Post("/mcp", httplib::Headers{{"Accept", "application/json, text/event-stream"},
                                                      {"Authorization", std::string("Bearer ") + kToken},
                                                      {"Mcp-Session-Id", std::string(32, 'f')}},
                             list, "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  legacy.emplace("Mcp-Session-Id", session);
  auto listed = client.Post("/mcp", legacy, list, "application/json");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_THAT(listed->body, HasSubstr(R"("name":"screenshot")"));
  EXPECT_THAT(listed->body, Not(HasSubstr("resultType"))) << "a handshake client got the new fields";
  auto deleted = client.Delete("/mcp", legacy);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  auto after = client.Post("/mcp", legacy, list, "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);

  Json::Object call{{"name", "wait"}, {"arguments", Json::Object{{"milliseconds", 1500}}}};
  std::string body = request("mine", "tools/call", call);
  body.replace(body.find(R"("_meta":{)"), 9, R"("_meta":{"progressToken":"p",)");
  auto streamed = client.Post("/mcp", headers("tools/call", "wait"), body, "application/json");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->get_header_value("Content-Type"), "text/event-stream");
  const auto messages = events(streamed->body);
  ASSERT_GE(messages.size(), 3u) << streamed->body;
  EXPECT_EQ(*messages.front().Find("method"), Json("notifications/progress"));
  EXPECT_EQ(*messages.back().Find("id"), Json("mine"));
  EXPECT_EQ(*messages.back().Find("result")->Find("structuredContent")->Find("waited_ms"), Json(1500));
}

// Closing a stateless call's stream cancels the call: a minute's wait holds the plugin no longer,
// so the next call runs.
TEST_F(McpHttpTest, ClosedStreamCancelsItsCall) {
  const int port = start({"--token-file", tokenFile_, "--timeout", "600"});
  ASSERT_NE(port, 0) << (mcp_ ? mcp_->Stderr() : "");
  httplib::Client client("127.0.0.1", port);
  httplib::Request req;
  req.method = "POST";
  req.path = "/mcp";
  req.headers = headers("tools/call", "wait");
  req.headers.emplace("Content-Type", "application/json");
  req.body = request(1, "tools/call", Json::Object{{"name", "wait"}, {"arguments", Json::Object{{"milliseconds", 60000}}}});
  bool sawData = false;
  // The client hangs up at the first bytes of the stream (a keep-alive comment at the latest).
  req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
    sawData = true;
    return false;
  };
  (void)client.send(req);
  EXPECT_TRUE(sawData);
  client.stop();
  httplib::Client next("127.0.0.1", port);
  next.set_read_timeout(std::chrono::seconds(45));
  auto status = next.Post("/mcp", headers("tools/call", "wait"),
                          request(2, "tools/call", Json::Object{{"name", "wait"}, {"arguments", Json::Object{{"milliseconds", 1}}}}),
                          "application/json");
  ASSERT_TRUE(status) << "the next call did not come back: the closed stream's wait still holds the plugin";
  EXPECT_EQ(status->status, 200);
  EXPECT_THAT(status->body, HasSubstr(R"("waited_ms":1)"));
}

}  // namespace
}  // namespace talvane::mcptest
