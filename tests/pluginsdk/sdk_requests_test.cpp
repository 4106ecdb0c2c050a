// Host requests in the pool: a CANCEL right behind its request, duplicate IDs, queued requests cancelled or refused as busy, the lifecycle lane, and how unload and the end of input answer what waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "pluginbus/conn.h"
#include "pluginsdk/sdk.h"
#include "pluginsdk/sdk_fake_host.h"
#include "pluginsdk/sdk_test_plugins.h"

namespace talvane::pluginsdk::testing {
namespace {

constexpr const char* kCancelled = R"({"success":false,"error":"context canceled"})";

// The counting plugin with two more tools: "hold", which stays until the test lets it go (deaf to
// its context, like a desktop call stuck in the X server), and "count", which counts its runs.
class GatePlugin : public CountingPlugin {
 public:
  GatePlugin() {
    ToolDef hold;
    hold.Name = "hold";
    (void)AddTool(hold, [this](const support::Context&, const Json::Object&) {
      holding.Set();
      (void)release.Wait(support::Context::Background());
      ToolResult r;
      r.Success = true;
      return ExecuteResult{r, {}};
    });
    ToolDef count;
    count.Name = "count";
    (void)AddTool(count, [this](const support::Context&, const Json::Object&) {
      ++counted;
      ToolResult r;
      r.Success = true;
      return ExecuteResult{r, {}};
    });
  }
  support::Event holding;
  support::Event release;
  std::atomic<int> counted{0};
};

pluginbus::Envelope requestEnvelope(const std::string& id, const std::string& method, Json params = Json()) {
  pluginbus::Envelope env;
  env.ID = id;
  env.Kind = pluginbus::kKindRequest;
  env.Method = method;
  env.Params = std::move(params);
  return env;
}

pluginbus::Envelope toolRequest(const std::string& id, const std::string& tool) {
  return requestEnvelope(id, "tool.execute", Json(Json::Object{{"name", Json(tool)}}));
}

pluginbus::Envelope cancelEnvelope(const std::string& id) {
  pluginbus::Envelope env;
  env.ID = id;
  env.ReplyTo = id;
  env.Kind = pluginbus::kKindCancel;
  return env;
}

bool waitFor(const support::Event& event, std::chrono::milliseconds limit = 5s) {
  return !event.Wait(support::WithTimeout(support::Context::Background(), limit).first);
}

// The reply to `id` (skipping other frames, which stay queued).
Frame replyTo(FakeHost& host, const std::string& id, std::chrono::milliseconds limit = 5s) {
  return host.NextMatching([&](const Frame& f) { return f.env.ID == id && f.env.Kind != pluginbus::kKindRequest; },
                           limit);
}

// A CANCEL written together with its request (one write, so it is read right behind it) always
// finds the request, whether a worker was free for it or it had to wait in the queue: the call
// ends with "context canceled" at once instead of running its 20 s.
TEST(SdkRequestsTest, CancelRightBehindItsRequest) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued behind a running call" : "a worker free");
    auto plugin = std::make_shared<GatePlugin>();
    Served s(plugin);
    RequestLimits limits;
    limits.callWorkers = 1;
    s.sdk->SetRequestLimits(limits);
    s.Start();
    s.Handshake();
    if (queued) {
      s.host.Send(toolRequest("holder", "hold"));
      ASSERT_TRUE(waitFor(plugin->holding));
    }
    for (int i = 0; i < 20; ++i) {
      const std::string id = "slow-" + std::to_string(i);
      s.host.SendRaw(FakeHost::FrameOf(toolRequest(id, "slow")) + FakeHost::FrameOf(cancelEnvelope(id)));
      EXPECT_EQ(resultText(replyTo(s.host, id)), kCancelled);
    }
    plugin->release.Set();
    if (queued) {
      EXPECT_EQ(replyTo(s.host, "holder").env.Kind, "RESPONSE");
    }
    EXPECT_TRUE(s.host.Quiet());
  }
}

// A second request with the ID of one still running takes over the ID: when the first ends, its
// clean-up leaves the second's entry alone, so a CANCEL of that ID still reaches the second.
TEST(SdkRequestsTest, DuplicateIDKeepsTheLaterEntry) {
  auto plugin = std::make_shared<GatePlugin>();
  Served s(plugin);
  s.Start();
  s.Handshake();
  s.host.Send(toolRequest("dup", "hold"));
  ASSERT_TRUE(waitFor(plugin->holding));
  s.host.Send(toolRequest("dup", "slow"));
  ASSERT_TRUE(waitFor(plugin->started));
  plugin->release.Set();
  EXPECT_EQ(resultText(s.host.Next()), R"({"success":true})");  // the first, done
  s.host.Cancel("dup");
  EXPECT_EQ(resultText(s.host.Next()), kCancelled);
  EXPECT_TRUE(s.host.Quiet());
}

// With every worker busy, a request waits in the queue: a CANCEL answers it at once with the
// cancellation, and it never runs; a full queue answers the next request BUSY (retryable) at
// once; the lifecycle subjects are served meanwhile on workers of their own.
TEST(SdkRequestsTest, QueuedRequestsCancelledOrRefusedBusy) {
  auto plugin = std::make_shared<GatePlugin>();
  Served s(plugin);
  RequestLimits limits;
  limits.callWorkers = 1;
  limits.callQueue = 2;
  s.sdk->SetRequestLimits(limits);
  s.Start();
  s.Handshake();
  s.host.Send(toolRequest("holder", "hold"));
  ASSERT_TRUE(waitFor(plugin->holding));

  s.host.Send(toolRequest("queued-1", "count"));
  s.host.Send(toolRequest("queued-2", "count"));
  s.host.Send(toolRequest("over", "count"));
  Frame busy = replyTo(s.host, "over");
  EXPECT_EQ(busy.env.Kind, "ERROR");
  EXPECT_EQ(RawMember(busy, "error"),
            R"({"code":"BUSY","message":"plugin is busy: too many requests are waiting; retry later","retryable":true})");

  s.host.Cancel("queued-1");
  EXPECT_EQ(resultText(replyTo(s.host, "queued-1")), kCancelled);
  EXPECT_EQ(resultText(s.Call("lifecycle.config.get")), R"({"config":{}})");

  plugin->release.Set();
  EXPECT_EQ(resultText(replyTo(s.host, "holder")), R"({"success":true})");
  EXPECT_EQ(resultText(replyTo(s.host, "queued-2")), R"({"success":true})");
  EXPECT_EQ(plugin->counted, 1);  // queued-2 only
  EXPECT_TRUE(s.host.Quiet());
}

// Unload and the end of input answer every queued request as cancelled without running it and
// cancel the running ones, which send their own replies: every request gets exactly one reply.
TEST(SdkRequestsTest, UnloadAndEndOfInputAnswerEveryRequest) {
  for (bool unload : {true, false}) {
    SCOPED_TRACE(unload ? "unload" : "end of input");
    auto plugin = std::make_shared<GatePlugin>();
    Served s(plugin);
    RequestLimits limits;
    limits.callWorkers = 2;
    s.sdk->SetRequestLimits(limits);
    // As over standard output, closing the stream at shutdown leaves it writable for the replies.
    s.Start(support::Context::Background(), std::make_shared<NoCloseStream>(s.host.PluginStream()));
    s.Handshake();
    s.host.Send(toolRequest("running", "slow"));
    ASSERT_TRUE(waitFor(plugin->started));
    std::set<std::string> ids = {"running"};
    s.host.Send(toolRequest("second", "slow"));  // runs on the other worker
    ids.insert("second");
    s.host.Send(toolRequest("third", "count"));  // waits for a worker
    ids.insert("third");
    for (int i = 0; i < 10; ++i) {
      const std::string id = "q-" + std::to_string(i);
      s.host.Send(toolRequest(id, "count"));
      ids.insert(id);
    }
    if (unload) {
      EXPECT_EQ(resultText(s.Call("lifecycle.unload")), "{}");
    } else {
      s.host.CloseWrite();
    }
    std::map<std::string, std::string> replies;
    while (replies.size() < ids.size()) {
      Frame reply = s.host.NextMatching([](const Frame& f) { return f.env.Kind == pluginbus::kKindResponse; });
      if (reply.env.ID.empty()) break;
      EXPECT_TRUE(replies.emplace(reply.env.ID, resultText(reply)).second) << "answered twice: " << reply.env.ID;
    }
    for (const auto& id : ids) EXPECT_EQ(replies[id], kCancelled) << id;
    EXPECT_EQ(plugin->counted, 0);
    EXPECT_FALSE(s.Finish().has_value());
  }
}

}  // namespace
}  // namespace talvane::pluginsdk::testing
