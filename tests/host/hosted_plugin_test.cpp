// The host library against the real talvane binary: handshake, load, overlapping calls, cancel, unload, and plugins that end or fall silent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/hosted_plugin.h"
#include "host/test_commands.h"

namespace talvane::host {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using pluginbus::Envelope;
using pluginbus::EnvelopeDirection;
using support::Context;
using support::Json;

const std::vector<std::string> kDefaultCaps = {"tool.register", "tool.unregister", "hook.register", "hook.unregister",
                                               "perception.emit", "perception.route", "system.log", "system.ping"};

// Every envelope that passed, in order, with its direction.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<EnvelopeDirection, Envelope>> seen;

  pluginbus::EnvelopeObserver Observer() {
    return [this](EnvelopeDirection d, const Envelope& e) {
      std::lock_guard<std::mutex> lock(mu);
      seen.emplace_back(d, e);
    };
  }
  std::vector<std::pair<EnvelopeDirection, Envelope>> Copy() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  // The first envelope of `kind` (and `method`, when given) sent in `direction`.
  std::optional<Envelope> Find(EnvelopeDirection direction, std::string_view kind, std::string_view method = {}) {
    for (const auto& [d, e] : Copy()) {
      if (d == direction && e.Kind == kind && (method.empty() || e.Method == method)) return e;
    }
    return std::nullopt;
  }
};

class HostedPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("talvane-host-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The real talvane with a private HOME and no desktop.
  PluginOptions Options() {
    return PluginOptions{.binary = TALVANE_BINARY,
                         .env = {{"HOME", dir_.string()},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt},
                                 {"XDG_SESSION_TYPE", std::nullopt},
                                 {"YARVEX_APPLICATION_INSTANCE_ID", std::nullopt}},
                         .observer = recorder_.Observer()};
  }

  std::unique_ptr<HostedPlugin> StartLoaded(PluginOptions options) {
    auto started = HostedPlugin::Start(Context::Background(), std::move(options));
    EXPECT_TRUE(started.ok()) << started.error().Message();
    if (!started.ok()) return nullptr;
    auto loaded = (*started)->Load(Context::Background(), {{"output_dir", Json(dir_.string() + "/shots")}});
    EXPECT_TRUE(loaded.ok()) << loaded.error().Message();
    return std::move(*started);
  }

  std::filesystem::path dir_;
  Recorder recorder_;
};

std::vector<std::string> names(const std::vector<pluginsdk::ToolDef>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

// The handshake grants exactly what talvane asks for, those capabilities ride on its later calls,
// and the load leaves the 22 registered tools in the host's record.
TEST_F(HostedPluginTest, HandshakeGrantsWhatIsAskedAndTheLoadRegistersTheTools) {
  auto started = HostedPlugin::Start(Context::Background(), Options());
  ASSERT_TRUE(started.ok()) << started.error().Message();
  HostedPlugin& plugin = **started;
  EXPECT_EQ(plugin.Hello().PluginID, "talvane");
  EXPECT_THAT(plugin.Hello().CapsWanted, ElementsAreArray(kDefaultCaps));
  EXPECT_THAT(plugin.Granted(), ElementsAreArray(kDefaultCaps));

  auto loaded = plugin.Load(Context::Background(), {{"output_dir", Json(dir_.string() + "/shots")}});
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ASSERT_EQ(loaded->tools.size(), 28u);
  EXPECT_THAT(names(plugin.Tools()), ElementsAreArray(names(loaded->tools)));
  auto wait = plugin.Tool("wait");
  ASSERT_TRUE(wait.has_value());
  ASSERT_EQ(wait->Parameters.size(), 1u);
  EXPECT_EQ(wait->Parameters[0].Name, "milliseconds");
  EXPECT_EQ(wait->Parameters[0].Type, "integer");
  EXPECT_TRUE(wait->Parameters[0].Required);

  auto reply = recorder_.Find(EnvelopeDirection::kOut, "RESPONSE");
  ASSERT_TRUE(reply.has_value());
  const Json* granted = reply->Result.Find("caps_granted");
  ASSERT_NE(granted, nullptr);
  EXPECT_EQ(granted->size(), kDefaultCaps.size());
  auto registration = recorder_.Find(EnvelopeDirection::kIn, "REQUEST", "tool.register");
  ASSERT_TRUE(registration.has_value());
  EXPECT_THAT(registration->Meta.Caps, ElementsAreArray(kDefaultCaps));

  auto config = plugin.Config(Context::Background());
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ((*config)["output_dir"], Json(dir_.string() + "/shots"));
}

// A capability the host did not grant is refused, and the plugin's load fails with that refusal.
TEST_F(HostedPluginTest, AnUngrantedRegistrationFailsTheLoad) {
  PluginOptions options = Options();
  options.grant = std::vector<std::string>{"tool.unregister"};
  auto started = HostedPlugin::Start(Context::Background(), options);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto loaded = (*started)->Load(Context::Background(), {});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Message(),
            "lifecycle.load: INTERNAL: register tools: FORBIDDEN: capability not granted: tool.register");
  EXPECT_TRUE((*started)->Tools().empty());
}

// Calls made at once from several threads each get their own result.
TEST_F(HostedPluginTest, OverlappingCallsGetTheirOwnResults) {
  auto plugin = StartLoaded(Options());
  ASSERT_NE(plugin, nullptr);
  const std::vector<int> waits = {120, 10, 60, 30};
  std::vector<support::Result<pluginsdk::ToolResult>> results(waits.size() + 1, support::Error::New("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < waits.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = plugin->Execute(Context::Background(), "wait", {{"milliseconds", Json(waits[i])}});
    });
  }
  threads.emplace_back([&] { results.back() = plugin->Execute(Context::Background(), "status", {}); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().Message();
    EXPECT_TRUE(results[i]->Success) << results[i]->Error;
    EXPECT_EQ(results[i]->Data["waited_ms"].AsDouble(), waits[i]);
  }
  ASSERT_TRUE(results.back().ok()) << results.back().error().Message();
  EXPECT_EQ(results.back()->Data["backend"], Json("xrobot"));
}

// Cancelling a call sends a CANCEL naming it and returns at once; the plugin stops the call and
// serves the next one (it would otherwise hold its action lock for the whole wait).
TEST_F(HostedPluginTest, CancellingACallStopsItInThePlugin) {
  auto plugin = StartLoaded(Options());
  ASSERT_NE(plugin, nullptr);
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto waited = plugin->Execute(ctx, "wait", {{"milliseconds", Json(30000)}});
  canceller.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(support::ErrCanceled())) << waited.error().Message();
  EXPECT_EQ(waited.error().Message(), "tool.execute: context canceled");

  auto request = recorder_.Find(EnvelopeDirection::kOut, "REQUEST", "tool.execute");
  auto cancelled = recorder_.Find(EnvelopeDirection::kOut, "CANCEL");
  ASSERT_TRUE(request && cancelled);
  EXPECT_EQ(cancelled->ID, request->ID);
  EXPECT_EQ(cancelled->ReplyTo, request->ID);

  auto status = plugin->Execute(Context::Background(), "status", {}, std::chrono::milliseconds(10000));
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_TRUE(status->Success);
}

// Unload returns once the plugin has withdrawn its tools and got its answer; afterwards tool
// calls fail as the plugin says, and closing its input ends it with status 0.
TEST_F(HostedPluginTest, UnloadWithdrawsTheToolsAndCloseEndsThePlugin) {
  auto plugin = StartLoaded(Options());
  ASSERT_NE(plugin, nullptr);
  ASSERT_FALSE(plugin->Tools().empty());
  ASSERT_EQ(plugin->Unload(Context::Background()), std::nullopt);
  EXPECT_TRUE(plugin->Tools().empty());
  auto withdrawal = recorder_.Find(EnvelopeDirection::kIn, "REQUEST", "tool.unregister");
  ASSERT_TRUE(withdrawal.has_value());
  bool answered = false;
  for (const auto& [d, e] : recorder_.Copy()) answered = answered || (d == EnvelopeDirection::kOut && e.ID == withdrawal->ID);
  EXPECT_TRUE(answered) << "Unload returned before the host answered tool.unregister";

  // The plugin drops its session just after its withdrawal is answered; calls then fail. A call
  // that arrives while the shutdown is still cancelling waiting requests is answered as cancelled.
  support::Result<pluginsdk::ToolResult> late = support::Error::New("not run");
  for (int attempt = 0; attempt < 100; ++attempt) {
    late = plugin->Execute(Context::Background(), "status", {});
    if (!late.ok() || (!late->Success && late->Error != "context canceled")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(late.ok()) << late.error().Message();
  EXPECT_FALSE(late->Success);
  EXPECT_EQ(late->Error, "talvane session is not loaded");

  auto ended = plugin->Close(Context::Background());
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->Success()) << ended->Describe();
  EXPECT_EQ(plugin->Close(Context::Background())->Describe(), "exited with status 0");
}

// A program that is missing, or that ends or stays silent instead of handshaking, fails Start with
// its standard error attached, and nothing of it is left running.
TEST_F(HostedPluginTest, PluginsThatNeverHandshake) {
  PluginOptions missing = Options();
  missing.binary = dir_.string() + "/no-such-plugin";
  auto none = HostedPlugin::Start(Context::Background(), missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), dir_.string() + "/no-such-plugin: No such file or directory");

  PluginOptions exits = Options();
  exits.binary = testing::WriteScript(dir_.string(), "broken", "echo 'broken: cannot open libfoo.so' >&2\nexit 3");
  auto ended = HostedPlugin::Start(Context::Background(), exits);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().Is(ErrPluginExited()));
  EXPECT_THAT(ended.error().Message(), HasSubstr("system.hello: broken exited with status 3"));
  EXPECT_THAT(ended.error().Message(), HasSubstr("broken: cannot open libfoo.so"));

  PluginOptions silent = Options();
  const std::string pidFile = dir_.string() + "/silent.pid";
  silent.binary =
      testing::WriteScript(dir_.string(), "silent", "echo $$ > " + pidFile + "\necho 'waiting for a licence server' >&2\nexec sleep 30");
  silent.helloTimeout = std::chrono::milliseconds(500);
  auto quiet = HostedPlugin::Start(Context::Background(), silent);
  ASSERT_FALSE(quiet.ok());
  EXPECT_TRUE(quiet.error().Is(ErrPluginNotAnswering()));
  EXPECT_THAT(quiet.error().Message(), HasSubstr("system.hello: silent did not answer within 500ms"));
  EXPECT_THAT(quiet.error().Message(), HasSubstr("waiting for a licence server"));
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1) << "the silent plugin is still running";
  EXPECT_EQ(errno, ESRCH);
}

// A plugin killed during a call fails that call (and later ones) with how it ended.
TEST_F(HostedPluginTest, APluginThatDiesDuringACall) {
  auto plugin = StartLoaded(Options());
  ASSERT_NE(plugin, nullptr);
  std::thread killer([pid = plugin->Pid()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGKILL);
  });
  auto waited = plugin->Execute(Context::Background(), "wait", {{"milliseconds", Json(20000)}});
  killer.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(ErrPluginExited()));
  EXPECT_THAT(waited.error().Message(), HasSubstr("tool.execute: talvane was killed by signal 9"));
  ASSERT_TRUE(plugin->Exited().has_value());

  auto after = plugin->Execute(Context::Background(), "status", {});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrPluginExited())) << after.error().Message();
}

// A plugin that stops answering fails the call when its limit passes, and Close still ends it.
TEST_F(HostedPluginTest, APluginThatStopsAnswering) {
  PluginOptions options = Options();
  options.closeTimeout = std::chrono::milliseconds(200);
  auto plugin = StartLoaded(options);
  ASSERT_NE(plugin, nullptr);
  ASSERT_EQ(::kill(plugin->Pid(), SIGSTOP), 0);
  auto status = plugin->Execute(Context::Background(), "status", {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(ErrPluginNotAnswering()));
  EXPECT_THAT(status.error().Message(), HasSubstr("tool.execute: talvane did not answer within 300ms"));
  auto ended = plugin->Close(Context::Background());
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->exited) << ended->Describe();
}

}  // namespace
}  // namespace talvane::host
