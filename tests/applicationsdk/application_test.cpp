// The application base: forwarding to the tool plugin base, the bound host SDK, the stdio stream and the stdio entry's capabilities.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "applicationsdk/application.h"
#include "applicationsdk/stdio.h"
#include "pluginbus/conn.h"
#include "pluginsdk/sdk_fake_host.h"

namespace talvane::applicationsdk {
namespace {

using pluginsdk::testing::FakeHost;
using pluginsdk::testing::ParseOrDie;
using pluginsdk::testing::RawMember;
using support::Json;
using namespace std::chrono_literals;
const support::Context kBg = support::Context::Background();

std::shared_ptr<pluginsdk::ToolPluginBase> baseWithEcho() {
  pluginsdk::ToolDef def;
  def.Name = "echo";
  def.Description = "回显";
  return pluginsdk::NewToolPlugin(
      "app", {pluginsdk::Tool{def, [](const support::Context&, const Json::Object& args) {
                                pluginsdk::ToolResult r;
                                r.Success = true;
                                r.Data = args;
                                return pluginsdk::ExecuteResult{r, {}};
                              }}});
}

// The application answers exactly as its base, and NewSDK binds the SDK it
// makes; the binding does not keep the SDK alive.
TEST(ApplicationTest, ForwardsToBaseAndBindsNewSDK) {
  auto base = baseWithEcho();
  auto app = std::make_shared<Application>(base);
  EXPECT_EQ(app->HostSDK(), nullptr);

  EXPECT_EQ(app->PluginID(), base->PluginID());
  auto tools = support::EncodeJson(app->GetTools());
  EXPECT_EQ(tools.value(), support::EncodeJson(base->GetTools()).value());
  Json::Object args{{"x", Json(1)}};
  auto viaApp = app->Execute(kBg, "echo", args);
  auto viaBase = base->Execute(kBg, "echo", args);
  ASSERT_TRUE(viaApp.result.has_value());
  EXPECT_EQ(support::EncodeJson(*viaApp.result).value(), support::EncodeJson(*viaBase.result).value());
  EXPECT_EQ(app->Execute(kBg, "nope", {}).result->Error, "unknown tool: nope");

  app->SetConfig({{"k", Json("v")}});
  EXPECT_EQ(base->Config().at("k"), Json("v"));

  auto sdk = NewSDK(app);
  EXPECT_EQ(app->HostSDK(), sdk);
  sdk.reset();
  EXPECT_EQ(app->HostSDK(), nullptr);
}

// Without a bound SDK the host calls fail as closed; with one, UnregisterHook
// withdraws the hook from the host and then from the base.
TEST(ApplicationTest, HostCallsThroughTheBoundSDK) {
  auto base = baseWithEcho();
  pluginsdk::HookDefinition def;
  def.ID = "h";
  ASSERT_FALSE(base->AddHook(def, [](const support::Context&, const pluginsdk::HookEvent&) {
    return pluginsdk::HookOutcome{};
  }));
  auto app = std::make_shared<Application>(base);
  EXPECT_TRUE(app->EmitPerception(kBg, {})->Is(pluginbus::ErrConnectionClosed()));
  EXPECT_TRUE(app->UnregisterHook(kBg, "h")->Is(pluginbus::ErrConnectionClosed()));
  EXPECT_EQ(base->GetHooks().size(), 1u);

  FakeHost host;
  host.Answer("hook.unregister", Json());
  host.Answer("perception.emit", Json());
  auto sdk = NewSDK(app);
  std::thread server([&] { EXPECT_FALSE(sdk->ServeRW(kBg, host.PluginStream())); });
  auto hello = host.Next();
  host.Reply(hello, Json());

  ASSERT_FALSE(app->EmitPerception(kBg, {{"seen", Json(true)}}));
  EXPECT_EQ(RawMember(host.NextCall("perception.emit"), "params"), R"({"message":{"seen":true}})");
  ASSERT_FALSE(app->UnregisterHook(kBg, "h"));
  EXPECT_EQ(RawMember(host.NextCall("hook.unregister"), "params"), R"({"ids":["h"]})");
  EXPECT_TRUE(base->GetHooks().empty());

  host.Close();
  server.join();
}

// The stdio entry asks for the eight defaults plus the extra names, without
// empty names or repeats; the SDK is bound before the first frame is written.
TEST(ApplicationTest, StdioEntryCapabilitiesAndEarlyBinding) {
  const std::vector<std::string> want = {"tool.register",   "tool.unregister", "hook.register",
                                         "hook.unregister", "perception.emit", "perception.route",
                                         "system.log",      "system.ping",     "llm.complete"};
  const std::vector<std::string> extra = {"system.ping", "", "llm.complete", "llm.complete"};
  EXPECT_EQ(stdioCapabilities(extra), want);
  EXPECT_EQ(stdioCapabilities({}), defaultStdioCapabilities());

  // Checks, when bound, that nothing has reached the host yet.
  struct WatchedApp : Application {
    WatchedApp(std::shared_ptr<pluginsdk::ToolPluginBase> base, int hostFd) : Application(std::move(base)), fd(hostFd) {}
    void BindHostSDK(std::shared_ptr<pluginsdk::SDK> sdk) override {
      pollfd p{fd, POLLIN, 0};
      wroteBeforeBinding = ::poll(&p, 1, 0) != 0;
      Application::BindHostSDK(std::move(sdk));
    }
    int fd;
    std::atomic<bool> wroteBeforeBinding{true};
  };
  FakeHost host;
  auto app = std::make_shared<WatchedApp>(baseWithEcho(), host.HostFd());
  std::thread server([&] { EXPECT_FALSE(serveWithCapabilities(kBg, app, extra, host.PluginStream())); });
  auto hello = host.Next();
  EXPECT_FALSE(app->wroteBeforeBinding);
  EXPECT_NE(app->HostSDK(), nullptr);
  std::vector<std::string> got;
  for (const Json& name : hello.env.Params.Find("caps_want")->AsArray()) got.push_back(name.AsString());
  EXPECT_EQ(got, want);
  host.Reply(hello, Json());
  host.Close();
  server.join();
}

// The stdio stream reads and writes its descriptors, Close leaves them open,
// and InterruptRead makes a blocked Read report the end of the stream.
TEST(ApplicationTest, StdioStream) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  {
    stdioRW rw(in[0], out[1]);
    ASSERT_EQ(::write(in[1], "ab", 2), 2);
    char buf[8];
    auto n = rw.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "ab");

    EXPECT_FALSE(rw.Close());
    ASSERT_FALSE(rw.Write("xyz", 3));
    char got[3];
    ASSERT_EQ(::read(out[0], got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "xyz");

    std::thread interrupter([&] {
      std::this_thread::sleep_for(20ms);
      rw.InterruptRead();
    });
    auto end = rw.Read(buf, sizeof buf);  // blocks until interrupted
    interrupter.join();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().Is(support::ErrEOF()));
  }
  // Still open after the stream is gone.
  EXPECT_EQ(::write(in[1], "c", 1), 1);
  EXPECT_EQ(::fcntl(out[1], F_GETFD), FD_CLOEXEC);
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace talvane::applicationsdk
